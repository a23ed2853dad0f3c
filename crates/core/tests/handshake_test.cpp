// Both handshakes against each other over an in-memory connection: the password ways, the
// owner's approval, the attempt limiter, and the one-time password's single use. Checks run
// outside the coroutines (GCC 12 cannot compile gtest's comparison macros inside them).
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/handshake_fixture.hpp"
#include "support/manual_clock.hpp"
#include "support/scripted_peer.hpp"
#include "velm/core/auth/pake.hpp"
#include "velm/core/session/handshake_controlled.hpp"
#include "velm/core/session/handshake_controller.hpp"
#include "velm/core/session/session_connection_binding.hpp"
#include "velm/net/async/watch.hpp"
#include "velm/proto/session_control.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using testing::CoreSetup;
using testing::kControllerDeviceId;
using testing::kSessionId;
using testing::permissions_of;
using testing::ScriptedPeer;
using Kind = proto::ControlMessage::KindCase;
using Read = std::vector<proto::ControlMessage>;

using ControlledResult = velm::expected<ControlledHandshake, SessionError>;
using ControllerResult = velm::expected<ControllerHandshake, SessionError>;

SessionError auth(proto::AuthFailureReason::Value reason, uint32_t retry, uint32_t attempts) {
  return SessionError(SessionError::Auth{testing::auth_result(false, reason, retry, attempts)});
}

std::string text(const proto::Permissions& p) { return p.ShortDebugString(); }

// A message written on one side's control stream after the handshake, read on the other.
asio::awaitable<std::optional<std::string>> pass_message(ControlStream& from, ControlStream& to) {
  proto::ChatMessage chat;
  chat.set_text("after the handshake");
  if (!co_await send_control_message(from.writer, proto::make_control_message(chat))) {
    co_return std::nullopt;
  }
  auto got = co_await read_control_message(to.reader, 5s);
  if (!got || !got->message.has_chatmessage()) co_return std::nullopt;
  co_return got->message.chatmessage().text();
}

class Handshake : public testing::HandshakeFixture {
 protected:
  struct Both {
    ControlledResult controlled;
    ControllerResult controller;
  };

  // Runs both handshakes to their end over one new connection.
  Both run_both(const CoreWithChannels& controlled, const CoreWithChannels& controller,
                std::optional<std::string> password, proto::Permissions requested = {}) {
    auto pair = connect();
    auto controlled_side = spawn(handshake_controlled(
        controlled.shared, pair.second, controller_of(*controller.shared), kSessionId));
    auto controller_side = spawn(handshake_controller(
        controller.shared, pair.first,
        session_to(*controlled.shared, std::move(password), std::move(requested))));
    return Both{wait(std::move(controlled_side)), wait(std::move(controller_side))};
  }

  static proto::Permissions requested() {
    return permissions_of(false, true, false, false, false, true, false);
  }
};

TEST_F(Handshake, PasswordOpensTheSession) {
  const auto& passwords = testing::test_passwords();
  struct Case {
    const char* name;
    bool one_time;
    bool permanent;
    std::string typed;
    bool uses_one_time;
  };
  const Case cases[] = {
      {"OneTimeOnly", true, false, passwords.one_time_text, true},
      {"PermanentOnly", false, true, passwords.permanent_text, false},
      {"BothTypedPermanent", true, true, passwords.permanent_text, false},
      {"BothTypedOneTime", true, true, passwords.one_time_text, true},
  };
  // The controller stretches the slots side by side or one after the other; either way the
  // instances must pair with the controlled side's slot by slot.
  for (const bool parallel : {true, false})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(parallel ? "slots stretched side by side" : "slots stretched one by one");
      CoreSetup setup;
      setup.one_time = c.one_time;
      setup.permanent = c.permanent;
      auto controlled = make_core(setup);
      CoreSetup controller_setup;
      controller_setup.parallel_stretching = parallel;
      auto controller = make_core(controller_setup);
      const net::PublicKey controller_key = controller.shared->identity->public_key();
      {
        auto limiter = controlled.shared->limiter.lock();
        limiter->record_failed_attempt(controller_key, controller_of(*controller.shared).address);
        limiter->record_failed_attempt(controller_key, controller_of(*controller.shared).address);
      }

      auto pair = connect();
      auto controlled_side = spawn(handshake_controlled(
          controlled.shared, pair.second, controller_of(*controller.shared), kSessionId));
      auto controller_side = spawn(handshake_controller(
          controller.shared, pair.first, session_to(*controlled.shared, c.typed, requested())));
      auto admitted = wait(std::move(controlled_side));
      auto admitting = wait(std::move(controller_side));
      ASSERT_TRUE(admitted.has_value()) << admitted.error().debug();
      ASSERT_TRUE(admitting.has_value()) << admitting.error().debug();

      const auto granted = permissions_of(true, true, false, false, false, false, false);
      EXPECT_TRUE(admitted->by_password);
      EXPECT_EQ(text(admitted->permissions), text(granted));
      EXPECT_EQ(text(admitting->permissions), text(granted));
      EXPECT_EQ(admitted->peer_info.device_name(), "test device");
      EXPECT_EQ(admitting->peer_info.device_name(), "test device");
      EXPECT_EQ(admitting->sas, run(compute_sas_text(*pair.second)).value());
      EXPECT_EQ(run(pass_message(admitting->control, admitted->control)), "after the handshake");
      EXPECT_EQ(run(pass_message(admitted->control, admitting->control)), "after the handshake");
      EXPECT_EQ(controlled.shared->limiter.lock()->count_remaining_attempts(controller_key), 5u);
      EXPECT_FALSE(pair.first->close_reason().has_value());
      EXPECT_TRUE(queued_events(controller.events).empty());

      if (c.uses_one_time) {
        // Used up at once, then renewed in the background and announced.
        auto changed = next_event(controlled.events);
        ASSERT_TRUE(changed.has_value());
        const auto* renewed = std::get_if<EngineEvent::OneTimePasswordChanged>(&changed->value);
        ASSERT_NE(renewed, nullptr);
        EXPECT_NE(renewed->text, passwords.one_time_text);
        EXPECT_EQ(one_time_password_text(*controlled.shared), renewed->text);
      } else {
        EXPECT_EQ(one_time_password_text(*controlled.shared),
                  c.one_time ? std::optional<std::string>(passwords.one_time_text) : std::nullopt);
      }
      EXPECT_TRUE(queued_events(controlled.events).empty());
    }
}

TEST_F(Handshake, FiveWrongPasswordsLockTheControllerOut) {
  CoreSetup setup;
  setup.one_time = false;
  auto controlled = make_core(setup);
  auto controller = make_core();
  *controlled.shared->limiter.lock() = AttemptLimiter(testing::ManualClock().function());

  using R = proto::AuthFailureReason;
  for (uint32_t attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    auto both = run_both(controlled, controller, "not the password");
    const uint32_t retry = attempt == 5 ? 60'000 : 0;
    ASSERT_FALSE(both.controlled.has_value());
    ASSERT_FALSE(both.controller.has_value());
    EXPECT_EQ(both.controlled.error(), auth(R::WrongPassword, retry, 5 - attempt))
        << both.controlled.error().debug();
    EXPECT_EQ(both.controller.error(), auth(R::WrongPassword, retry, 5 - attempt))
        << both.controller.error().debug();
  }
  // Even the right password is refused now, before any exchange.
  auto locked = run_both(controlled, controller, testing::test_passwords().permanent_text);
  ASSERT_FALSE(locked.controlled.has_value());
  ASSERT_FALSE(locked.controller.has_value());
  EXPECT_EQ(locked.controlled.error(), auth(R::LockedOut, 60'000, 0))
      << locked.controlled.error().debug();
  EXPECT_EQ(locked.controller.error(), auth(R::LockedOut, 60'000, 0))
      << locked.controller.error().debug();
}

TEST_F(Handshake, OwnerDecides) {
  using R = proto::AuthFailureReason;
  struct Case {
    const char* name;
    std::optional<ApprovalAnswer> answer;  // none: nobody answers
    velm::expected<proto::Permissions, SessionError> expected;
  };
  const Case cases[] = {
      {"Accepted", ApprovalAnswer{true, std::nullopt},
       permissions_of(true, true, false, false, false, false, false)},
      {"AcceptedWithGrantedSet",
       ApprovalAnswer{true, permissions_of(false, false, false, false, false, true, true)},
       permissions_of(true, false, false, false, false, false, false)},
      {"Declined", ApprovalAnswer{false, std::nullopt},
       velm::unexpected(auth(R::RejectedByOwner, 0, 0))},
      {"NoAnswer", std::nullopt, velm::unexpected(auth(R::ApprovalTimeout, 0, 0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreSetup setup;
    // Long enough for the test to answer even on a loaded machine; short where nobody does.
    setup.timings.approval_wait = c.answer ? 20s : 300ms;
    auto controlled = make_core(setup);
    auto controller = make_core();

    auto pair = connect();
    auto controlled_side = spawn(handshake_controlled(
        controlled.shared, pair.second, controller_of(*controller.shared), kSessionId));
    auto controller_side = spawn(handshake_controller(
        controller.shared, pair.first, session_to(*controlled.shared, std::nullopt, requested())));

    auto request_event = next_event(controlled.events);
    ASSERT_TRUE(request_event.has_value());
    const auto* request = std::get_if<EngineEvent::IncomingRequest>(&request_event->value);
    ASSERT_NE(request, nullptr);
    if (c.answer) {
      EXPECT_TRUE(answer_incoming_request(*controlled.shared, request->session_id, c.answer->accept,
                                          c.answer->granted));
    }
    auto admitted = wait(std::move(controlled_side));
    auto admitting = wait(std::move(controller_side));

    EXPECT_EQ(request->controller_id, kControllerDeviceId);
    EXPECT_EQ(request->controller_name, "test device");
    EXPECT_EQ(text(request->requested),
              text(permissions_of(true, true, false, false, false, true, false)));
    auto awaiting_event = next_event(controller.events, 1s);
    ASSERT_TRUE(awaiting_event.has_value());
    const auto* awaiting = std::get_if<EngineEvent::AwaitingApproval>(&awaiting_event->value);
    ASSERT_NE(awaiting, nullptr);
    EXPECT_EQ(awaiting->session_id, kSessionId);
    EXPECT_EQ(awaiting->sas, request->sas) << "both users must see the same code";

    if (c.expected) {
      ASSERT_TRUE(admitted.has_value()) << admitted.error().debug();
      ASSERT_TRUE(admitting.has_value()) << admitting.error().debug();
      EXPECT_FALSE(admitted->by_password);
      EXPECT_EQ(text(admitted->permissions), text(*c.expected));
      EXPECT_EQ(text(admitting->permissions), text(*c.expected));
      EXPECT_EQ(admitting->sas, request->sas);
    } else {
      ASSERT_FALSE(admitted.has_value());
      ASSERT_FALSE(admitting.has_value());
      EXPECT_EQ(admitted.error(), c.expected.error()) << admitted.error().debug();
      EXPECT_EQ(admitting.error(), c.expected.error()) << admitting.error().debug();
    }
    auto later = queued_events(controlled.events);
    if (!c.answer) {
      ASSERT_EQ(later.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<EngineEvent::IncomingWithdrawn>(later[0].value));
    } else {
      EXPECT_TRUE(later.empty());
    }
    // Answered or expired, the request is gone.
    EXPECT_FALSE(answer_incoming_request(*controlled.shared, kSessionId, true, std::nullopt));
    EXPECT_EQ(one_time_password_text(*controlled.shared), testing::test_passwords().one_time_text);
  }
}

// Holds every credential being made until released, so that a test sees the time between a
// one-time password's use and its renewal.
struct GatedMaker {
  std::shared_future<void> gate;
  velm::expected<PasswordCredential, AuthError> operator()(std::string_view password,
                                                           uint32_t slot) const {
    gate.wait();
    return make_password_credential(password, slot);
  }
};

asio::awaitable<Read> ask_for_password_slots(ScriptedPeer& peer) {
  (void)co_await peer.open();
  (void)co_await peer.send_header(1);
  std::vector<proto::AuthMethod::Value> methods(1, proto::AuthMethod::Password);
  (void)co_await peer.send(testing::hello_message(kControllerDeviceId, std::move(methods)));
  auto ack = co_await peer.read(testing::kTestLimit);
  Read read;
  if (ack) read.push_back(std::move(ack->message));
  co_return read;
}

std::vector<uint32_t> advertised_slots(const Read& read) {
  std::vector<uint32_t> slots;
  if (read.empty() || !read[0].has_helloack()) return slots;
  for (const auto& slot : read[0].helloack().password_slots()) slots.push_back(slot.slot());
  return slots;
}

TEST_F(Handshake, UsedOneTimePasswordIsNotOfferedUntilItsRenewalIsStored) {
  const auto& passwords = testing::test_passwords();
  auto controlled = make_core();
  auto controller = make_core();
  std::promise<void> release;
  controlled.shared->make_credential = GatedMaker{release.get_future().share()};

  auto used = run_both(controlled, controller, passwords.one_time_text);
  ASSERT_TRUE(used.controlled.has_value()) << used.controlled.error().debug();
  ASSERT_TRUE(used.controller.has_value()) << used.controller.error().debug();
  EXPECT_FALSE(one_time_password_text(*controlled.shared).has_value());

  // While the renewal waits, a handshake offers the permanent slot only...
  {
    auto pair = connect();
    ScriptedPeer peer(pair.first);
    auto handshake = spawn(handshake_controlled(controlled.shared, pair.second,
                                                controller_of(*controller.shared), kSessionId));
    const Read read = run(ask_for_password_slots(peer));
    pair.first->close(0, "test over");
    (void)wait(std::move(handshake));
    EXPECT_EQ(advertised_slots(read), (std::vector<uint32_t>{kPermanentSlot}));
  }
  // ...and the used password opens nothing.
  auto again = run_both(controlled, controller, passwords.one_time_text);
  ASSERT_FALSE(again.controlled.has_value());
  EXPECT_EQ(again.controlled.error(), auth(proto::AuthFailureReason::WrongPassword, 0, 4))
      << again.controlled.error().debug();

  release.set_value();
  auto changed = next_event(controlled.events);
  ASSERT_TRUE(changed.has_value());
  const auto* renewed = std::get_if<EngineEvent::OneTimePasswordChanged>(&changed->value);
  ASSERT_NE(renewed, nullptr);
  EXPECT_NE(renewed->text, passwords.one_time_text);
  {
    auto pair = connect();
    ScriptedPeer peer(pair.first);
    auto handshake = spawn(handshake_controlled(controlled.shared, pair.second,
                                                controller_of(*controller.shared), kSessionId));
    const Read read = run(ask_for_password_slots(peer));
    pair.first->close(0, "test over");
    (void)wait(std::move(handshake));
    EXPECT_EQ(advertised_slots(read), (std::vector<uint32_t>{kOneTimeSlot, kPermanentSlot}));
  }
  auto renewed_session = run_both(controlled, controller, renewed->text);
  EXPECT_TRUE(renewed_session.controlled.has_value()) << renewed_session.controlled.error().debug();
}

// Two tasks wait for each other here.
class Barrier {
 public:
  explicit Barrier(const asio::any_io_executor& executor) : watch_(net::make_watch(executor, 0)) {}

  asio::awaitable<void> arrive_and_wait(int parties) {
    watch_.first.send_if_modified([](int& arrived) {
      ++arrived;
      return true;
    });
    net::WatchReceiver<int> receiver = watch_.second;
    co_await receiver.wait_for([parties](int arrived) { return arrived >= parties; });
  }

 private:
  std::pair<net::WatchSender<int>, net::WatchReceiver<int>> watch_;
};

// A controller that proves `password` by hand, waiting at `barrier` after it has seen the
// device's PakeMessages (so the device has taken its credentials) and before it answers.
asio::awaitable<Read> prove_at_barrier(ScriptedPeer& peer, std::string password,
                                       net::PublicKey own_key, net::PublicKey device_key,
                                       Barrier& barrier) {
  std::vector<FrameBody> transcript;
  Read read;
  (void)co_await peer.open();
  (void)co_await peer.send_header(1);
  std::vector<proto::AuthMethod::Value> methods(1, proto::AuthMethod::Password);
  auto hello = co_await peer.send(testing::hello_message(kControllerDeviceId, std::move(methods)));
  if (!hello) co_return read;
  transcript.push_back(*hello);
  auto ack = co_await peer.read(testing::kTestLimit);
  if (!ack || !ack->message.has_helloack()) co_return read;
  transcript.push_back(ack->body);
  const std::vector<proto::PasswordSlot> slots(ack->message.helloack().password_slots().begin(),
                                               ack->message.helloack().password_slots().end());
  std::vector<proto::PakeMessage> received;
  for (size_t i = 0; i < slots.size(); ++i) {
    auto got = co_await peer.read(testing::kTestLimit);
    if (!got || !got->message.has_pakemessage()) co_return read;
    received.push_back(got->message.pakemessage());
    transcript.push_back(got->body);
  }
  co_await barrier.arrive_and_wait(2);

  auto started = start_pake_controller(password, slots, own_key, device_key);
  if (!started) co_return read;
  for (const auto& message : started->messages) {
    auto body = co_await peer.send(proto::make_control_message(message));
    if (!body) co_return read;
    transcript.push_back(*body);
  }
  auto binding = co_await export_session_binding(peer.connection());
  if (!binding) co_return read;
  auto finished = finish_pake_controller(std::move(started->instances), received, *binding,
                                         hash_transcript(transcript));
  if (!finished) co_return read;
  for (const auto& confirm : finished->confirms) {
    (void)co_await peer.send(proto::make_control_message(confirm));
  }
  co_return co_await peer.read_until_quiet(testing::kTestLimit);
}

TEST_F(Handshake, OneTimePasswordOpensOneSessionWhenTwoProveItAtOnce) {
  CoreSetup setup;
  setup.permanent = false;
  auto controlled = make_core(setup);
  const net::PublicKey device_key = controlled.shared->identity->public_key();
  Barrier barrier(runtime.get_executor());

  struct Side {
    net::IdentityKey identity = net::generate_identity().value();
    testing::MemoryConnectionPair pair;
    std::unique_ptr<ScriptedPeer> peer;
    std::future<std::optional<ControlledResult>> handshake;
    std::future<std::optional<Read>> script;
  };
  Side sides[2];
  for (Side& side : sides) {
    side.pair = connect();
    side.peer = std::make_unique<ScriptedPeer>(side.pair.first);
    IncomingController controller{side.identity.public_key(), kControllerDeviceId,
                                  proto::DevicePlatform::Linux,
                                  asio::ip::make_address_v4("127.0.0.2")};
    side.handshake =
        spawn(handshake_controlled(controlled.shared, side.pair.second, controller, kSessionId));
    side.script = spawn(prove_at_barrier(*side.peer, testing::test_passwords().one_time_text,
                                         side.identity.public_key(), device_key, barrier));
  }
  std::vector<ControlledResult> results;
  for (Side& side : sides) results.push_back(wait(std::move(side.handshake)));
  std::vector<Read> reads;
  for (Side& side : sides) {
    side.pair.second->close(0, "test over");
    reads.push_back(wait(std::move(side.script)));
  }

  int sessions = 0;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::vector<Kind> kinds;
    for (const auto& m : reads[i]) kinds.push_back(m.kind_case());
    if (results[i]) {
      ++sessions;
      EXPECT_EQ(kinds,
                (std::vector<Kind>{Kind::kPakeConfirm, Kind::kAuthResult, Kind::kSessionStart}));
    } else {
      // The loser sees an ordinary wrong password.
      EXPECT_EQ(results[i].error(), auth(proto::AuthFailureReason::WrongPassword, 0, 4))
          << results[i].error().debug();
      EXPECT_EQ(kinds, (std::vector<Kind>{Kind::kAuthResult}));
    }
  }
  EXPECT_EQ(sessions, 1);
  auto changed = next_event(controlled.events);
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(std::holds_alternative<EngineEvent::OneTimePasswordChanged>(changed->value));
  EXPECT_TRUE(queued_events(controlled.events).empty());
}

}  // namespace
}  // namespace velm::core
