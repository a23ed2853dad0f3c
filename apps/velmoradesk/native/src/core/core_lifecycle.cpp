#include "core_lifecycle.hpp"

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>

#include "bridge_texts.hpp"
#include "velm/core/lib/start_core.hpp"
#include "velm/net/crypto/crypto.hpp"
#include "velm/proto/unicode_space.hpp"

namespace velm::bridge {

velm::expected<velm::net::PublicKey, std::string> server_key(std::string_view text) {
  auto key = velm::net::parse_hex_key(velm::proto::trim_unicode_space(text));
  if (!key) return velm::unexpected(std::string(kBadServerKey));
  velm::net::PublicKey out{};
  std::copy(key->begin(), key->end(), out.begin());
  return out;
}

velm::core::CoreConfig core_config(const wire::BridgeConfig& config,
                                   const velm::net::PublicKey& key) {
  velm::core::CoreConfig out;
  const std::string& dir = config.data_dir();
  out.data_dir = std::filesystem::path(std::u8string(dir.begin(), dir.end()));
  out.server = config.server();
  out.server_key = key;
  auto& info = out.device_info;
  info.set_platform(velm::proto::DevicePlatform::Windows);
  info.set_architecture(velm::proto::Architecture::Unspecified);
  info.set_os_version("windows");
  const AppVersion version = app_version(kLibraryVersion);
  info.mutable_app_version()->set_major(version.major);
  info.mutable_app_version()->set_minor(version.minor);
  info.mutable_app_version()->set_patch(version.patch);
  info.set_device_name(config.device_name());
  info.set_locale(config.locale());
  out.bind_address = velm::net::UdpEndpoint(asio::ip::address_v4::any(), 0);
  out.accept_incoming = config.accept_incoming();
  out.allow_approval = config.allow_approval();
  out.relay_only = config.relay_only();
  out.allowed_permissions = velm::core::default_allowed_permissions();
  return out;
}

Outcome<Op::start> start_body(CoreSlot& slot, const wire::StartArgs& args, EventSink sink,
                              const PumpStarter& start_pump) {
  const std::lock_guard starting(slot.start_lock());
  if (slot.get() != nullptr) return velm::unexpected(std::string(kCoreAlreadyRunning));

  auto key = server_key(args.config().server_key());
  if (!key) return velm::unexpected(std::move(key.error()));

  auto core = std::make_unique<Core>();
  try {
    core->runtime = std::make_unique<velm::core::CoreRuntime>();
  } catch (const std::system_error& e) {
    return velm::unexpected(std::string(e.what()));
  }

  auto started = velm::core::start_core_blocking(*core->runtime, core_config(args.config(), *key));
  if (!started) {
    // Stops the threads; the tasks the engine had spawned are dropped with the runtime.
    core->runtime.reset();
    return velm::unexpected(std::move(started.error().text));
  }
  core->shared = std::move(started->shared);
  *core->event_sink.lock() = sink;
  if (start_pump) start_pump(*core, std::move(started->events), std::move(sink));
  // Lives as long as the process: the slot is never cleared.
  slot.set(*core.release());
  return wire::StartResult{};
}

void shutdown_body(Core& core, velm::core::ShutdownTimings timings, std::function<void()> done) {
  struct Done {
    std::function<void()> call;
    void operator()(const std::exception_ptr&, const velm::core::ShutdownReport&) const {
      call();
    }
  };
  asio::co_spawn(core.runtime->executor(), velm::core::shutdown_core(core.shared, timings),
                 Done{std::move(done)});
}

}  // namespace velm::bridge
