// connect and cancel_connect with a scripted connector in place of the engine's: the pending
// slot, cancellation, the mapping of every failure and the task's own failure.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <future>
#include <optional>
#include <string>

#include "connect_operations.hpp"
#include "core_lifecycle.hpp"
#include "support/session_fixture.hpp"
#include "support/test_core.hpp"
#include "to_bridge_connect_error.hpp"
#include "velm/core/session/session_handle.hpp"

namespace velm::bridge {
namespace {

using namespace std::chrono_literals;
using velm::core::OutgoingConnectError;
using Cases = velm::core::OutgoingConnectErrorCases;

// What one connector call was given.
struct Call {
  uint64_t target = 0;
  std::optional<std::string> password;
  velm::proto::Permissions requested;
  bool relay_only = false;
};

class ConnectOperations : public velm::core::testing::TestCore {
 protected:
  // A connector that records its call and ends after `delay` with `outcome`, or throws `thrown`.
  Connector scripted(std::chrono::milliseconds delay, std::optional<OutgoingConnectError> outcome,
                     std::optional<std::string> thrown = std::nullopt) {
    return [this, delay, outcome, thrown](std::shared_ptr<velm::core::CoreShared>, uint64_t target,
                                          std::optional<std::string> password,
                                          velm::proto::Permissions requested,
                                          bool relay_only) -> asio::awaitable<ConnectOutcome> {
      {
        std::lock_guard guard(lock);
        calls.push_back(Call{target, password, requested, relay_only});
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
      if (thrown) throw std::runtime_error(*thrown);
      co_return velm::unexpected(*outcome);
    };
  }

  // Calls connect and gives the future of its reply.
  std::future<Outcome<Op::connect>> start_connect(wire::ConnectArgs args, const Connector& connector) {
    auto promise = std::make_shared<std::promise<Outcome<Op::connect>>>();
    auto future = promise->get_future();
    Completion<Op::connect> completion([promise](std::string reply) {
      wire::Reply decoded;
      decoded.ParseFromString(reply);
      if (decoded.has_connect_error()) {
        promise->set_value(velm::unexpected(decoded.connect_error()));
      } else if (decoded.has_value()) {
        wire::ConnectResult result;
        result.ParseFromString(decoded.value());
        promise->set_value(result);
      } else {
        wire::BridgeConnectError fault;
        fault.mutable_failed()->set_message("fault: " + decoded.fault().message());
        promise->set_value(velm::unexpected(fault));
      }
    });
    connect(core.shared, pending, std::move(args), completion, connector);
    return future;
  }

  static wire::ConnectArgs args(std::string id, std::optional<std::string> password = {}) {
    wire::ConnectArgs a;
    a.set_device_id(std::move(id));
    if (password) a.set_password(*password);
    return a;
  }

  std::mutex lock;
  std::vector<Call> calls;
  PendingConnect pending;
};

TEST_F(ConnectOperations, UnreadableIdsAreRefusedWithoutStartingATask) {
  for (const char* id : {"12345", "100000007", "", "abcdefghi"}) {
    auto future = start_connect(args(id), scripted(0ms, Cases::Timeout{}));
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready) << id;
    auto outcome = future.get();
    ASSERT_FALSE(outcome.has_value()) << id;
    EXPECT_EQ(outcome.error().refused().reason(), "targetNotFound") << id;
    EXPECT_FALSE(pending.held().has_value()) << id;
  }
  std::lock_guard guard(lock);
  EXPECT_TRUE(calls.empty());
}

TEST_F(ConnectOperations, AnEmptyPasswordIsNoneAndViewIsAlwaysRequested) {
  auto a = args("100 000 006", "");
  a.mutable_requested()->set_chat(true);
  a.set_relay_only(true);
  auto future = start_connect(std::move(a), scripted(0ms, Cases::NoPath{}));
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(future.get().error().has_no_path());
  auto b = args("100000006", "secret");
  EXPECT_EQ(start_connect(std::move(b), scripted(0ms, Cases::Timeout{})).wait_for(5s),
            std::future_status::ready);
  std::lock_guard guard(lock);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].target, 100000006u);
  EXPECT_FALSE(calls[0].password.has_value());
  EXPECT_TRUE(calls[0].requested.view());
  EXPECT_TRUE(calls[0].requested.chat());
  EXPECT_FALSE(calls[0].requested.control());
  EXPECT_TRUE(calls[0].relay_only);
  EXPECT_EQ(calls[1].password, std::optional<std::string>("secret"));
  EXPECT_TRUE(calls[1].requested.view());
}

TEST_F(ConnectOperations, CancelRightAfterConnectCancelsIt) {
  auto future = start_connect(args("100000006"), scripted(10s, Cases::Timeout{}));
  // The slot is filled before connect returns.
  EXPECT_TRUE(pending.cancel());
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(future.get().error().has_cancelled());
  EXPECT_FALSE(pending.cancel());  // a second cancel finds nothing
}

TEST_F(ConnectOperations, OnlyTheLatestConnectCanBeCancelled) {
  auto a = start_connect(args("100000006"), scripted(300ms, Cases::Timeout{}));
  auto b = start_connect(args("100000006"), scripted(10s, Cases::Timeout{}));
  // A ends first and empties the slot, so B can no longer be cancelled.
  ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(a.get().error().has_timeout());
  EXPECT_FALSE(pending.held().has_value());
  EXPECT_FALSE(pending.cancel());
  EXPECT_EQ(b.wait_for(200ms), std::future_status::timeout);

  auto c = start_connect(args("100000006"), scripted(10s, Cases::Timeout{}));
  auto d = start_connect(args("100000006"), scripted(10s, Cases::Timeout{}));
  EXPECT_TRUE(pending.cancel());
  ASSERT_EQ(d.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(d.get().error().has_cancelled());
  EXPECT_EQ(c.wait_for(200ms), std::future_status::timeout);
  // The timers of B and C end with the fixture's pools.
}

TEST_F(ConnectOperations, ATaskThatThrowsIsReportedWithItsNumber) {
  auto future = start_connect(args("100000006"), scripted(0ms, std::nullopt, "boom"));
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto outcome = future.get();
  ASSERT_TRUE(outcome.error().has_failed());
  const std::string& text = outcome.error().failed().message();
  EXPECT_EQ(text.rfind("task ", 0), 0u) << text;
  EXPECT_NE(text.find(" panicked with message \"boom\""), std::string::npos) << text;
}

TEST(ConnectErrorMapping, EveryCaseAsTheUiReadsIt) {
  struct Case {
    OutgoingConnectError error;
    std::string expected;  // text form of the BridgeConnectError
  };
  const auto text = [](const std::function<void(wire::BridgeConnectError&)>& fill) {
    wire::BridgeConnectError e;
    fill(e);
    return e.SerializeAsString();
  };
  const Case cases[] = {
      {Cases::NotRegistered{}, text([](auto& e) { e.mutable_not_registered(); })},
      {Cases::Refused{velm::proto::ConnectErrorReason::SelfConnect, 2s},
       text([](auto& e) { e.mutable_refused()->set_reason("selfConnect"); })},
      {Cases::Timeout{}, text([](auto& e) { e.mutable_timeout(); })},
      {Cases::NoPath{}, text([](auto& e) { e.mutable_no_path(); })},
      {Cases::AuthFailed{velm::proto::AuthFailureReason::MethodNotAllowed, 1500ms, 3},
       text([](auto& e) {
         e.mutable_auth_failed()->set_reason("passwordRequired");
         e.mutable_auth_failed()->set_retry_after_ms(1500);
         e.mutable_auth_failed()->set_attempts_remaining(3);
       })},
      {Cases::AuthFailed{velm::proto::AuthFailureReason::WrongPassword, -5ms, 0},
       text([](auto& e) { e.mutable_auth_failed()->set_reason("wrongPassword"); })},
      {Cases::VersionIncompatible{}, text([](auto& e) { e.mutable_version_incompatible(); })},
      {Cases::Failed{"the \"path\" broke"},
       text([](auto& e) { e.mutable_failed()->set_message("the \"path\" broke"); })},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_bridge_connect_error(c.error).SerializeAsString(), c.expected) << c.error.debug();
  }
}

TEST(CoreConfigOfStart, TheUisSettingsAndTheFixedDescription) {
  wire::BridgeConfig given;
  given.set_data_dir("/tmp/d\xC3\xA9j\xC3\xA0");
  given.set_server("127.0.0.1:7000");
  given.set_device_name("desk");
  given.set_locale("ar");
  given.set_accept_incoming(true);
  given.set_allow_approval(false);
  given.set_relay_only(true);
  velm::net::PublicKey key{};
  key[0] = 7;
  const auto config = core_config(given, key);
  // The bytes of the UTF-8 text, whatever the narrow encoding of the process.
  EXPECT_TRUE(config.data_dir.u8string() == u8"/tmp/d\u00e9j\u00e0");
  EXPECT_EQ(config.server, "127.0.0.1:7000");
  EXPECT_EQ(config.server_key, key);
  EXPECT_EQ(config.device_info.platform(), velm::proto::DevicePlatform::Windows);
  EXPECT_EQ(config.device_info.architecture(), velm::proto::Architecture::Unspecified);
  EXPECT_EQ(config.device_info.os_version(), "windows");
  EXPECT_EQ(config.device_info.app_version().major(), 0u);
  EXPECT_EQ(config.device_info.app_version().minor(), 1u);
  EXPECT_EQ(config.device_info.app_version().patch(), 0u);
  EXPECT_EQ(config.device_info.device_name(), "desk");
  EXPECT_EQ(config.device_info.locale(), "ar");
  EXPECT_FALSE(config.device_info.has_capabilities());
  EXPECT_EQ(config.bind_address, velm::net::UdpEndpoint(asio::ip::address_v4::any(), 0));
  EXPECT_TRUE(config.accept_incoming);
  EXPECT_FALSE(config.allow_approval);
  EXPECT_TRUE(config.relay_only);
  const auto& p = config.allowed_permissions;
  EXPECT_EQ(std::vector<bool>({p.view(), p.control(), p.clipboard(), p.files(), p.audio(),
                               p.restart(), p.chat()}),
            std::vector<bool>({true, true, true, true, true, false, true}));
}

TEST(ServerKeyOfStart, TrimmedHexadecimalOnly) {
  const std::string digits(64, 'a');
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {digits, true},
      {" " + digits + "\n", true},
      {"\xE2\x80\x83" + std::string(64, 'F') + "\t", true},  // an em space
      {digits.substr(1), false},
      {digits + "a", false},
      {digits.substr(2) + "\xC3\xA9", false},
      {"+" + digits.substr(1), false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto key = server_key(c.text);
    EXPECT_EQ(key.has_value(), c.accepted) << c.text;
    if (!key) {
      EXPECT_EQ(key.error(), "the server key must be 64 hexadecimal characters");
    }
  }
}

}  // namespace
}  // namespace velm::bridge
