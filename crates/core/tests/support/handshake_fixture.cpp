#include "support/handshake_fixture.hpp"

#include <thread>
#include <variant>

#include <asio/ip/address.hpp>

#include "velm/proto/session_control.hpp"

namespace velm::core::testing {

const TestPasswords& test_passwords() {
  static const TestPasswords passwords = [] {
    const std::string one_time = "K7QM-2XPA";
    const std::string permanent = "correct horse battery";
    return TestPasswords{one_time, make_password_credential(one_time, kOneTimeSlot).value(),
                         permanent, make_password_credential(permanent, kPermanentSlot).value()};
  }();
  return passwords;
}

HandshakeFixture::~HandshakeFixture() {
  // Tasks a test left behind (a renewal retrying, a long timer) are dropped, not waited for.
  for (const auto& core : cores_) core->stop_flag->send(true);
  cores_.clear();
  runtime.stop();
  blocking.stop();
  runtime.join();
  blocking.join();
}

CoreWithChannels HandshakeFixture::make_core(const CoreSetup& setup) {
  CoreConfig config;
  config.allowed_permissions = default_allowed_permissions();
  config.allow_approval = setup.allow_approval;
  config.parallel_stretching = setup.parallel_stretching;
  config.device_info.set_device_name("test device");
  config.device_info.set_platform(proto::DevicePlatform::Linux);
  auto core = make_test_core_shared(runtime.get_executor(), blocking.get_executor(),
                                    std::move(config), setup.timings);
  core.shared->identity =
      std::make_shared<const net::IdentityKey>(net::generate_identity().value());
  const TestPasswords& passwords = test_passwords();
  {
    auto credentials = core.shared->credentials.lock();
    if (setup.one_time) {
      credentials->one_time = OneTimePassword{passwords.one_time_text, passwords.one_time};
    }
    if (setup.permanent) credentials->permanent = passwords.permanent;
  }
  cores_.push_back(core.shared);
  return core;
}

MemoryConnectionPair HandshakeFixture::connect() {
  MemoryEndOptions controller_end{net::UdpEndpoint(asio::ip::make_address_v4("127.0.0.2"), 40'001),
                                  std::nullopt};
  MemoryEndOptions controlled_end{net::UdpEndpoint(asio::ip::make_address_v4("127.0.0.3"), 40'002),
                                  std::nullopt};
  return make_memory_connection_pair(runtime.get_executor(), std::move(controller_end),
                                     std::move(controlled_end));
}

IncomingController HandshakeFixture::controller_of(const CoreShared& controller_core) {
  return IncomingController{controller_core.identity->public_key(), kControllerDeviceId,
                            proto::DevicePlatform::Linux, asio::ip::make_address_v4("127.0.0.2")};
}

OutgoingSession HandshakeFixture::session_to(const CoreShared& controlled_core,
                                             std::optional<std::string> password,
                                             proto::Permissions requested) {
  return OutgoingSession{kSessionId, controlled_core.identity->public_key(), kControllerDeviceId,
                         std::move(password), std::move(requested)};
}

std::optional<EngineEvent> HandshakeFixture::next_event(net::UnboundedReceiver<EngineEvent>& events,
                                                        std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto event = events.try_receive()) return event;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<EngineEvent> HandshakeFixture::queued_events(
    net::UnboundedReceiver<EngineEvent>& events) {
  std::vector<EngineEvent> queued;
  while (auto event = events.try_receive()) queued.push_back(std::move(*event));
  return queued;
}

proto::ControlMessage hello_message(uint64_t device_id,
                                    std::vector<proto::AuthMethod::Value> methods,
                                    bool with_version) {
  proto::Hello hello;
  if (with_version) {
    hello.mutable_protocol_version()->set_major(1);
  }
  hello.set_device_id(device_id);
  hello.mutable_device_info()->set_device_name("scripted controller");
  hello.mutable_requested_permissions()->set_view(true);
  hello.mutable_requested_permissions()->set_control(true);
  for (auto method : methods) hello.add_supported_auth_methods(method);
  return proto::make_control_message(hello);
}

proto::ControlMessage hello_ack_message(std::vector<proto::AuthMethod::Value> methods,
                                        std::vector<proto::PasswordSlot> slots, bool with_version) {
  proto::HelloAck ack;
  if (with_version) ack.mutable_protocol_version()->set_major(1);
  ack.mutable_device_info()->set_device_name("scripted device");
  for (auto method : methods) ack.add_offered_auth_methods(method);
  for (auto& slot : slots) *ack.add_password_slots() = std::move(slot);
  return proto::make_control_message(ack);
}

proto::AuthResult auth_result(bool success, proto::AuthFailureReason::Value reason,
                              uint32_t retry_after_ms, uint32_t attempts_remaining) {
  proto::AuthResult result;
  result.set_success(success);
  result.set_failure_reason(reason);
  result.set_retry_after_ms(retry_after_ms);
  result.set_attempts_remaining(attempts_remaining);
  return result;
}

proto::ControlMessage session_start_message(const std::string& session_id,
                                            std::optional<proto::Permissions> permissions) {
  proto::SessionStart start;
  start.set_session_id(session_id);
  if (permissions) *start.mutable_permissions() = *permissions;
  return proto::make_control_message(start);
}

proto::Permissions permissions_of(bool view, bool control, bool clipboard, bool files, bool audio,
                                  bool restart, bool chat) {
  proto::Permissions p;
  p.set_view(view);
  p.set_control(control);
  p.set_clipboard(clipboard);
  p.set_files(files);
  p.set_audio(audio);
  p.set_restart(restart);
  p.set_chat(chat);
  return p;
}

}  // namespace velm::core::testing
