// start_core with real sockets. The core reads every interface for its candidates, so these
// run only in a network namespace of their own (run_in_netns.sh); the rendezvous service is a
// loopback port where nothing answers.
#include "velm/core/lib/shutdown_core.hpp"
#include "velm/core/lib/start_core.hpp"
#include "velm/core/session/session_handle.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>

#include "netns/netns_guard.hpp"
#include "support/temp_dir.hpp"
#include "velm/core/rendezvous/device_id_file.hpp"
#include "velm/core/state/state_files.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using testing::in_own_network_namespace;

const UdpEndpoint kLoopbackAnyPort(asio::ip::make_address_v4("127.0.0.1"), 0);

class StartCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_own_network_namespace()) GTEST_SKIP() << "runs only through run_in_netns.sh";
    // A loopback UDP port that the test holds: nothing answers there, and nobody else binds it.
    held.open(asio::ip::udp::v4());
    held.bind(asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  }

  void TearDown() override {
    if (started) stop(std::move(*started));
  }

  CoreConfig config_in(const std::filesystem::path& data_dir) {
    CoreConfig config;
    config.data_dir = data_dir;
    config.server = "127.0.0.1:" + std::to_string(held.local_endpoint().port());
    config.bind_address = kLoopbackAnyPort;
    config.device_info.set_device_name("netns device");
    config.allowed_permissions = default_allowed_permissions();
    return config;
  }

  CoreTimings short_timings() {
    CoreTimings timings;
    timings.rendezvous.resolve_time = 500ms;
    timings.rendezvous.handshake_time = 500ms;
    timings.rendezvous.initial_backoff = 50ms;
    timings.rendezvous.max_backoff = 100ms;
    timings.rendezvous.min_retry = 50ms;
    return timings;
  }

  velm::expected<StartedCore, StartError> start(CoreConfig config) {
    return start_core_blocking(runtime, std::move(config), short_timings());
  }

  // The core's shutdown without its waits (sessions ended, the client stopped, the endpoint
  // closed), then the endpoint stopped before its socket closes.
  void stop(StartedCore core) {
    auto shared = std::move(core.shared);
    asio::co_spawn(runtime.executor(),
                   shutdown_core(shared, ShutdownTimings{.linger = 0ms, .idle_limit = 0ms}),
                   asio::use_future)
        .get();
    auto endpoint = *shared->endpoint;
    asio::co_spawn(runtime.executor(), endpoint.stop(), asio::use_future).get();
    shared->socket->close();
  }

  // The next event within the limit.
  static std::optional<EngineEvent> next_event(net::UnboundedReceiver<EngineEvent>& events,
                                               std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto event = events.try_receive()) return event;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(1ms);
    }
  }

  CoreRuntime runtime;
  asio::io_context held_context;
  asio::ip::udp::socket held{held_context};
  net::testing::TempDir dir;
  std::optional<StartedCore> started;
};

TEST_F(StartCoreTest, CreatesItsStateAndAnnouncesTheFirstPassword) {
  const auto data_dir = dir.path() / "support" / "core";
  auto result = start(config_in(data_dir));
  ASSERT_TRUE(result) << result.error().message();
  started.emplace(std::move(*result));
  auto& core = *started->shared;

  EXPECT_TRUE(std::filesystem::is_directory(data_dir));
  const auto key_file = data_dir / kIdentityKeyFile;
  ASSERT_TRUE(std::filesystem::exists(key_file));
  EXPECT_EQ(std::filesystem::file_size(key_file), 32u);
  struct stat info {};
  ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(core.identity->public_key(), load_identity(data_dir)->public_key());

  const auto text = one_time_password_text(core);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), kOneTimePasswordLen);
  auto first = next_event(started->events);
  ASSERT_TRUE(first);
  const auto* changed = std::get_if<EngineEvent::OneTimePasswordChanged>(&first->value);
  ASSERT_TRUE(changed) << "the first event is the first password";
  EXPECT_EQ(changed->text, *text);

  // The rendezvous client runs and reports through the core's events.
  auto status = next_event(started->events);
  ASSERT_TRUE(status);
  const auto* reported = std::get_if<EngineEvent::Status>(&status->value);
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->status.kind, RendezvousStatus::Kind::Connecting);

  EXPECT_FALSE(has_permanent_credential(core));
  EXPECT_FALSE(registered_device_id(core));
  EXPECT_EQ(current_nat_mapping(core), proto::NatMapping::Unspecified);
  EXPECT_EQ(end_all_sessions(core, proto::SessionEndCode::LocalDisconnect), 0u);
  auto local = core.socket->demux_local_addr();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->address().to_string(), "127.0.0.1");
  EXPECT_NE(local->port(), 0);
}

TEST_F(StartCoreTest, KeepsItsIdentityAndLoadsThePermanentPassword) {
  const auto data_dir = dir.path() / "core";
  ASSERT_TRUE(ensure_state_dir(data_dir));
  const auto permanent = make_password_credential("correct horse", kPermanentSlot);
  ASSERT_TRUE(permanent);
  ASSERT_TRUE(save_permanent_password(data_dir, *permanent));

  auto result = start(config_in(data_dir));
  ASSERT_TRUE(result) << result.error().message();
  const auto key = result->shared->identity->public_key();
  EXPECT_TRUE(has_permanent_credential(*result->shared));
  stop(std::move(*result));

  auto again = start(config_in(data_dir));
  ASSERT_TRUE(again) << again.error().message();
  started.emplace(std::move(*again));
  EXPECT_EQ(started->shared->identity->public_key(), key) << "the identity was made anew";
}

TEST_F(StartCoreTest, FailsAtTheFirstFailingStep) {
  // A file where a folder must be: the state folder cannot be created.
  const auto blocker = dir.path() / "blocker";
  std::ofstream(blocker) << "x";
  // A malformed identity key.
  const auto bad_key_dir = dir.path() / "bad-key";
  ASSERT_TRUE(ensure_state_dir(bad_key_dir));
  std::ofstream(bad_key_dir / kIdentityKeyFile) << "short";
  // The port the test holds: binding the core's socket there fails.
  const UdpEndpoint taken(asio::ip::make_address_v4("127.0.0.1"), held.local_endpoint().port());

  struct Case {
    const char* name;
    std::filesystem::path data_dir;
    StartError::Step step;
    std::string text;
  };
  const Case cases[] = {
      // The socket would fail too: the folder's error shows no socket was tried first.
      {"uncreatable folder", blocker / "core", StartError::Step::StateFolder,
       ensure_state_dir(blocker / "core").error().message()},
      {"malformed identity", bad_key_dir, StartError::Step::Identity,
       load_identity(bad_key_dir).error().message()},
      {"socket in use", dir.path() / "fine", StartError::Step::Socket,
       std::make_error_code(std::errc::address_in_use).message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = config_in(c.data_dir);
    config.bind_address = taken;
    auto result = start(std::move(config));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().step, c.step);
    EXPECT_EQ(result.error().message(), c.text);
  }
  EXPECT_EQ(std::filesystem::file_size(bad_key_dir / kIdentityKeyFile), 5u)
      << "a malformed key is left as it is";
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "fine" / kIdentityKeyFile))
      << "the identity comes before the socket";
}

}  // namespace
}  // namespace velm::core
