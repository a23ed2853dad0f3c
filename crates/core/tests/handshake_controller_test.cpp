// The controller side's handshake against a scripted controlled device: what it announces,
// every failure it reports, and the permissions it takes from a successful ending. Checks run
// outside the coroutines (GCC 12 cannot compile gtest's comparison macros inside them).
#include "velm/core/session/handshake_controller.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "support/handshake_fixture.hpp"
#include "support/scripted_peer.hpp"
#include "velm/core/auth/pake.hpp"
#include "velm/core/session/session_connection_binding.hpp"
#include "velm/net/async/sleep.hpp"
#include "velm/proto/session_control.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using testing::CoreSetup;
using testing::kSessionId;
using testing::ScriptedPeer;
using Kind = proto::ControlMessage::KindCase;
using Read = std::vector<proto::ControlMessage>;
using Methods = std::vector<proto::AuthMethod::Value>;

constexpr auto kStep = 1s;
constexpr auto kScriptLimit = 10s;

// What a scripted controlled device knows.
struct Device {
  net::PublicKey controller_key{};
  net::PublicKey own_key{};
};

// What the script saw of the controller: its Hello and everything it sent afterwards until
// the test closed the connection.
struct Seen {
  std::optional<proto::Hello> hello;
  Read after_hello;
};

std::string session_id_bytes(const SessionId& id) { return std::string(id.begin(), id.end()); }

// GCC 12 mis-compiles braced lists inside co_await expressions; scripts build theirs through
// these plain functions.
Methods only(proto::AuthMethod::Value method) { return Methods{method}; }
std::vector<proto::PasswordSlot> slots_of(size_t n) {
  const auto& p = testing::test_passwords();
  std::vector<PasswordCredential> credentials(n, p.permanent);
  return to_password_slots(credentials);
}
std::vector<proto::PasswordSlot> slot_below_memory_bound() {
  auto slots = slots_of(1);
  slots[0].set_argon2_memory_kib(4096);
  return slots;
}
proto::ControlMessage message(proto::AuthResult result) {
  return proto::make_control_message(std::move(result));
}
proto::ControlMessage approval_pending(uint32_t timeout_ms) {
  proto::ApprovalPending pending;
  pending.set_timeout_ms(timeout_ms);
  return proto::make_control_message(pending);
}
proto::ControlMessage pake_message(uint32_t slot, std::string payload) {
  proto::PakeMessage m;
  m.set_slot(slot);
  m.set_message(std::move(payload));
  return proto::make_control_message(m);
}
proto::ControlMessage pake_confirm(uint32_t slot) {
  proto::PakeConfirm c;
  c.set_slot(slot);
  c.set_mac(std::string(32, '\x22'));
  return proto::make_control_message(c);
}
// A well-formed PakeMessage of the controlled side for the permanent slot.
proto::ControlMessage valid_pake_message(const Device& device) {
  const PasswordCredential credentials[] = {testing::test_passwords().permanent};
  auto started = start_pake_controlled(credentials, device.controller_key, device.own_key).value();
  return proto::make_control_message(started.messages[0]);
}
proto::AuthResult success(std::optional<proto::Permissions> granted) {
  proto::AuthResult result = testing::auth_result(true, proto::AuthFailureReason::Unspecified);
  if (granted) *result.mutable_granted_permissions() = *granted;
  return result;
}
proto::Permissions view_and_chat() {
  return testing::permissions_of(true, false, false, false, false, false, true);
}
proto::Permissions view_and_control() {
  return testing::permissions_of(true, true, false, false, false, false, false);
}

asio::awaitable<Seen> expect_hello(ScriptedPeer& peer) {
  Seen seen;
  if (!co_await peer.accept(kScriptLimit)) co_return seen;
  if (!co_await peer.read_header(kScriptLimit)) co_return seen;
  auto hello = co_await peer.read(kScriptLimit);
  if (hello && hello->message.has_hello()) seen.hello = hello->message.hello();
  co_return seen;
}

asio::awaitable<Seen> rest(ScriptedPeer& peer, Seen seen) {
  for (auto& m : co_await peer.read_until_quiet(testing::kTestLimit)) {
    seen.after_hello.push_back(std::move(m));
  }
  co_return seen;
}

// Answers Hello with `replies`, in order, then reads the rest.
asio::awaitable<Seen> answer(ScriptedPeer& peer, std::vector<proto::ControlMessage> replies) {
  Seen seen = co_await expect_hello(peer);
  for (const auto& reply : replies) (void)co_await peer.send(reply);
  co_return co_await rest(peer, std::move(seen));
}

// Answers Hello with a one-slot HelloAck and a valid PakeMessage, reads the controller's
// PakeMessage and PakeConfirm, then sends `replies`.
asio::awaitable<Seen> after_exchange(ScriptedPeer& peer, Device device,
                                     std::vector<proto::ControlMessage> replies) {
  Seen seen = co_await expect_hello(peer);
  (void)co_await peer.send(
      testing::hello_ack_message(only(proto::AuthMethod::Password), slots_of(1)));
  (void)co_await peer.send(valid_pake_message(device));
  for (int i = 0; i < 2; ++i) {
    auto got = co_await peer.read(kScriptLimit);
    if (got) seen.after_hello.push_back(std::move(got->message));
  }
  for (const auto& reply : replies) (void)co_await peer.send(reply);
  co_return co_await rest(peer, std::move(seen));
}

std::vector<proto::ControlMessage> list(proto::ControlMessage a) { return {std::move(a)}; }
std::vector<proto::ControlMessage> list(proto::ControlMessage a, proto::ControlMessage b) {
  return {std::move(a), std::move(b)};
}
std::vector<proto::ControlMessage> list(proto::ControlMessage a, proto::ControlMessage b,
                                        proto::ControlMessage c) {
  return {std::move(a), std::move(b), std::move(c)};
}
proto::ControlMessage ack(proto::AuthMethod::Value method,
                          std::vector<proto::PasswordSlot> slots = {}) {
  return testing::hello_ack_message(only(method), std::move(slots));
}

// --- scripts -------------------------------------------------------------------------------

asio::awaitable<Seen> silent(ScriptedPeer& peer, Device) {
  co_return co_await rest(peer, co_await expect_hello(peer));
}
asio::awaitable<Seen> locked_out_at_once(ScriptedPeer& peer, Device) {
  co_return co_await answer(
      peer,
      list(message(testing::auth_result(false, proto::AuthFailureReason::LockedOut, 60'000, 0))));
}
asio::awaitable<Seen> approval_pending_first(ScriptedPeer& peer, Device) {
  co_return co_await answer(peer, list(approval_pending(60'000)));
}
asio::awaitable<Seen> ack_without_version(ScriptedPeer& peer, Device) {
  co_return co_await answer(
      peer, list(testing::hello_ack_message(only(proto::AuthMethod::Approval), {}, false)));
}
asio::awaitable<Seen> ack_of_next_major_version(ScriptedPeer& peer, Device) {
  auto hello_ack = testing::hello_ack_message(only(proto::AuthMethod::Approval));
  hello_ack.mutable_helloack()->mutable_protocol_version()->set_major(2);
  co_return co_await answer(peer, list(std::move(hello_ack)));
}
asio::awaitable<Seen> ack_password(ScriptedPeer& peer, Device) {
  co_return co_await answer(peer, list(ack(proto::AuthMethod::Password, slots_of(1))));
}
asio::awaitable<Seen> ack_approval(ScriptedPeer& peer, Device) {
  co_return co_await answer(peer, list(ack(proto::AuthMethod::Approval)));
}
asio::awaitable<Seen> ack_no_method(ScriptedPeer& peer, Device) {
  co_return co_await answer(peer, list(testing::hello_ack_message(Methods(), slots_of(1))));
}
asio::awaitable<Seen> ack_zero_slots(ScriptedPeer& peer, Device) {
  co_return co_await answer(peer, list(ack(proto::AuthMethod::Password)));
}
asio::awaitable<Seen> ack_five_slots(ScriptedPeer& peer, Device) {
  co_return co_await answer(peer, list(ack(proto::AuthMethod::Password, slots_of(5))));
}
asio::awaitable<Seen> low_memory_slot(ScriptedPeer& peer, Device d) {
  co_return co_await answer(peer, list(ack(proto::AuthMethod::Password, slot_below_memory_bound()),
                                       valid_pake_message(d)));
}
asio::awaitable<Seen> low_memory_slot_no_pake(ScriptedPeer& peer, Device) {
  co_return co_await answer(peer,
                            list(ack(proto::AuthMethod::Password, slot_below_memory_bound())));
}
asio::awaitable<Seen> refused_in_place_of_pake(ScriptedPeer& peer, Device) {
  co_return co_await answer(
      peer,
      list(ack(proto::AuthMethod::Password, slots_of(1)),
           message(testing::auth_result(false, proto::AuthFailureReason::LockedOut, 1'000, 0))));
}
asio::awaitable<Seen> other_in_place_of_pake(ScriptedPeer& peer, Device) {
  co_return co_await answer(
      peer, list(ack(proto::AuthMethod::Password, slots_of(1)), approval_pending(1'000)));
}
asio::awaitable<Seen> short_pake_payload(ScriptedPeer& peer, Device) {
  co_return co_await answer(peer, list(ack(proto::AuthMethod::Password, slots_of(1)),
                                       pake_message(1, std::string(32, 'B'))));
}
asio::awaitable<Seen> pake_from_side_a(ScriptedPeer& peer, Device d) {
  auto reply = valid_pake_message(d);
  reply.mutable_pakemessage()->mutable_message()->at(0) = 'A';
  co_return co_await answer(peer, list(ack(proto::AuthMethod::Password, slots_of(1)), reply));
}
asio::awaitable<Seen> bad_confirmation(ScriptedPeer& peer, Device d) {
  co_return co_await after_exchange(peer, d, list(pake_confirm(1)));
}
asio::awaitable<Seen> confirmation_for_unknown_slot(ScriptedPeer& peer, Device d) {
  co_return co_await after_exchange(peer, d, list(pake_confirm(0)));
}
asio::awaitable<Seen> two_factor(ScriptedPeer& peer, Device d) {
  co_return co_await after_exchange(peer, d,
                                    list(proto::make_control_message(proto::TotpRequired())));
}
asio::awaitable<Seen> success_unconfirmed(ScriptedPeer& peer, Device d) {
  co_return co_await after_exchange(peer, d, list(message(success(std::nullopt))));
}
asio::awaitable<Seen> other_during_exchange(ScriptedPeer& peer, Device d) {
  co_return co_await after_exchange(peer, d, list(approval_pending(1'000)));
}
asio::awaitable<Seen> wrong_password_after_exchange(ScriptedPeer& peer, Device d) {
  co_return co_await after_exchange(
      peer, d,
      list(message(testing::auth_result(false, proto::AuthFailureReason::WrongPassword, 0, 3))));
}
asio::awaitable<Seen> approval_other_in_place_of_pending(ScriptedPeer& peer, Device) {
  co_return co_await answer(
      peer, list(ack(proto::AuthMethod::Approval), ack(proto::AuthMethod::Approval)));
}
asio::awaitable<Seen> approval_declined_at_once(ScriptedPeer& peer, Device) {
  co_return co_await answer(
      peer, list(ack(proto::AuthMethod::Approval),
                 message(testing::auth_result(false, proto::AuthFailureReason::RejectedByOwner))));
}
asio::awaitable<Seen> approval_then_other(ScriptedPeer& peer, Device) {
  co_return co_await answer(
      peer, list(ack(proto::AuthMethod::Approval), approval_pending(60'000), pake_message(0, "x")));
}
asio::awaitable<Seen> approval_zero_timeout(ScriptedPeer& peer, Device) {
  co_return co_await answer(peer, list(ack(proto::AuthMethod::Approval), approval_pending(0)));
}
asio::awaitable<Seen> success_then_other(ScriptedPeer& peer, Device) {
  co_return co_await answer(peer, list(ack(proto::AuthMethod::Approval),
                                       message(success(std::nullopt)), approval_pending(1'000)));
}
asio::awaitable<Seen> start_of_another_session(ScriptedPeer& peer, Device) {
  SessionId other = kSessionId;
  other[15] ^= 1;
  co_return co_await answer(peer,
                            list(ack(proto::AuthMethod::Approval), message(success(std::nullopt)),
                                 testing::session_start_message(session_id_bytes(other))));
}
asio::awaitable<Seen> start_with_short_id(ScriptedPeer& peer, Device) {
  co_return co_await answer(
      peer, list(ack(proto::AuthMethod::Approval), message(success(std::nullopt)),
                 testing::session_start_message(session_id_bytes(kSessionId).substr(0, 15))));
}
asio::awaitable<Seen> start_with_permissions(ScriptedPeer& peer, Device) {
  co_return co_await answer(
      peer, list(ack(proto::AuthMethod::Approval), message(success(view_and_chat())),
                 testing::session_start_message(session_id_bytes(kSessionId), view_and_control())));
}
asio::awaitable<Seen> granted_in_result_only(ScriptedPeer& peer, Device) {
  co_return co_await answer(
      peer, list(ack(proto::AuthMethod::Approval), message(success(view_and_chat())),
                 testing::session_start_message(session_id_bytes(kSessionId))));
}
asio::awaitable<Seen> granted_nowhere(ScriptedPeer& peer, Device) {
  co_return co_await answer(peer,
                            list(ack(proto::AuthMethod::Approval), message(success(std::nullopt)),
                                 testing::session_start_message(session_id_bytes(kSessionId))));
}

struct Case {
  const char* name;
  std::optional<std::string> password;
  asio::awaitable<Seen> (*script)(ScriptedPeer&, Device);
  velm::expected<proto::Permissions, SessionError> expected;
  std::optional<std::vector<Kind>> after_hello;  // what the controller sent after Hello
};

std::vector<Case> cases() {
  using R = proto::AuthFailureReason;
  const std::optional<std::string> typed = "correct horse battery";
  const std::optional<std::string> none;
  auto fails = [](SessionError e) {
    return velm::expected<proto::Permissions, SessionError>(velm::unexpected(std::move(e)));
  };
  auto protocol = [&](const char* text) {
    return fails(SessionError(SessionError::Protocol{text}));
  };
  auto auth = [&](R::Value reason, uint32_t retry, uint32_t attempts) {
    return fails(
        SessionError(SessionError::Auth{testing::auth_result(false, reason, retry, attempts)}));
  };
  const auto timeout = fails(SessionError(SessionError::Timeout{}));
  const auto method_not_allowed = fails(SessionError(SessionError::Refused{R::MethodNotAllowed}));
  const std::vector<Kind> nothing;
  const std::vector<Kind> exchange = {Kind::kPakeMessage, Kind::kPakeConfirm};
  return {
      {"SilenceAfterHello", typed, silent, timeout, nothing},
      {"LockedOutInPlaceOfHelloAck", typed, locked_out_at_once, auth(R::LockedOut, 60'000, 0),
       nothing},
      {"OtherInPlaceOfHelloAck", typed, approval_pending_first, protocol("expected HelloAck"),
       nothing},
      {"HelloAckWithoutVersion", none, ack_without_version,
       fails(SessionError(SessionError::Version{})), nothing},
      {"HelloAckOfTheNextMajorVersion", none, ack_of_next_major_version,
       fails(SessionError(SessionError::Version{})), nothing},
      {"PasswordOfferedWithoutPassword", none, ack_password, method_not_allowed, nothing},
      {"ApprovalOfferedWithPassword", typed, ack_approval, method_not_allowed, nothing},
      {"NoMethodOffered", typed, ack_no_method, method_not_allowed, nothing},
      {"ZeroSlots", typed, ack_zero_slots, protocol("bad password slots"), nothing},
      {"FiveSlots", typed, ack_five_slots, protocol("bad password slots"), nothing},
      {"SlotBelowMemoryBound", typed, low_memory_slot, protocol("unacceptable password parameters"),
       nothing},
      {"SlotBelowMemoryBoundWaitsForPakeMessageFirst", typed, low_memory_slot_no_pake, timeout,
       nothing},
      {"RefusalInPlaceOfPakeMessage", typed, refused_in_place_of_pake, auth(R::LockedOut, 1'000, 0),
       nothing},
      {"OtherInPlaceOfPakeMessage", typed, other_in_place_of_pake, protocol("expected PakeMessage"),
       nothing},
      {"PakePayloadOf32Bytes", typed, short_pake_payload, protocol("bad PakeMessage"),
       std::vector<Kind>{Kind::kPakeMessage}},
      {"PakePayloadOfSideA", typed, pake_from_side_a, protocol("bad PakeMessage"),
       std::vector<Kind>{Kind::kPakeMessage}},
      {"ConfirmationDoesNotVerify", typed, bad_confirmation,
       protocol("the remote device failed password confirmation"), exchange},
      {"ConfirmationForSlotWithoutKey", typed, confirmation_for_unknown_slot,
       protocol("the remote device failed password confirmation"), exchange},
      {"TwoFactorRequired", typed, two_factor,
       fails(SessionError(
           SessionError::Internal{"two-factor authentication is not supported by this version"})),
       exchange},
      {"SuccessWithoutConfirmation", typed, success_unconfirmed,
       protocol("success without password confirmation"), exchange},
      {"OtherDuringExchange", typed, other_during_exchange,
       protocol("unexpected message during authentication"), exchange},
      {"RefusedAfterExchange", typed, wrong_password_after_exchange, auth(R::WrongPassword, 0, 3),
       exchange},
      {"OtherInPlaceOfApprovalPending", none, approval_other_in_place_of_pending,
       protocol("expected ApprovalPending"), nothing},
      {"DeclinedWithoutPending", none, approval_declined_at_once, auth(R::RejectedByOwner, 0, 0),
       nothing},
      {"OtherInPlaceOfAuthResult", none, approval_then_other, protocol("expected AuthResult"),
       nothing},
      {"ZeroApprovalTimeoutWaitsOneStep", none, approval_zero_timeout, timeout, nothing},
      {"OtherInPlaceOfSessionStart", none, success_then_other, protocol("expected SessionStart"),
       nothing},
      {"SessionStartForAnotherId", none, start_of_another_session,
       protocol("SessionStart for another session"), nothing},
      {"SessionStartWith15ByteId", none, start_with_short_id,
       protocol("SessionStart for another session"), nothing},
      {"PermissionsOfSessionStart", none, start_with_permissions, view_and_control(), nothing},
      {"PermissionsOfAuthResult", none, granted_in_result_only, view_and_chat(), nothing},
      {"NoPermissionsAnywhere", none, granted_nowhere, proto::Permissions(), nothing},
  };
}

class ControllerHandshakeScript : public testing::HandshakeFixture {
 protected:
  CoreSetup short_steps() {
    CoreSetup s;
    s.timings.handshake_step = kStep;
    return s;
  }
};

TEST_F(ControllerHandshakeScript, EveryEndingAsTheDeviceAnswers) {
  auto controller = make_core(short_steps());
  const net::PublicKey device_key = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                     9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto pair = connect();
    ScriptedPeer peer(pair.second);
    OutgoingSession session{
        kSessionId, device_key, testing::kControllerDeviceId, c.password,
        testing::permissions_of(false, true, false, false, false, false, false)};
    const auto started = std::chrono::steady_clock::now();
    auto handshake = spawn(handshake_controller(controller.shared, pair.first, session));
    auto script =
        spawn(c.script(peer, Device{controller.shared->identity->public_key(), device_key}));
    auto result = wait(std::move(handshake));
    const auto took = std::chrono::steady_clock::now() - started;
    const bool closed_by_handshake = pair.first->close_reason().has_value();
    const std::string sas = run(compute_sas_text(*pair.second)).value();
    pair.first->close(0, "test over");
    const Seen seen = wait(std::move(script));

    EXPECT_FALSE(closed_by_handshake) << "the handshake closed the connection itself";
    ASSERT_TRUE(seen.hello.has_value());
    EXPECT_EQ(seen.hello->supported_auth_methods_size(), 1);
    EXPECT_EQ(seen.hello->supported_auth_methods(0),
              c.password ? proto::AuthMethod::Password : proto::AuthMethod::Approval);
    if (c.after_hello) {
      std::vector<Kind> kinds;
      for (const auto& m : seen.after_hello) kinds.push_back(m.kind_case());
      EXPECT_EQ(kinds, *c.after_hello);
    }
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << result.error().debug();
      EXPECT_EQ(result->permissions.SerializeAsString(), c.expected->SerializeAsString());
      EXPECT_EQ(result->peer_info.device_name(), "scripted device");
      EXPECT_EQ(result->sas, sas);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.expected.error()) << result.error().debug();
      if (c.expected.error() == SessionError(SessionError::Timeout{})) {
        EXPECT_GE(took, kStep);
      }
    }
  }
}

TEST_F(ControllerHandshakeScript, HelloAnnouncesThisDeviceAndAlwaysAsksForView) {
  auto controller = make_core();
  auto pair = connect();
  ScriptedPeer peer(pair.second);
  OutgoingSession session{kSessionId, {}, testing::kControllerDeviceId, std::nullopt, {}};
  auto handshake = spawn(handshake_controller(controller.shared, pair.first, session));
  auto script = spawn(approval_declined_at_once(peer, Device{}));
  (void)wait(std::move(handshake));
  pair.first->close(0, "test over");
  const Seen seen = wait(std::move(script));

  ASSERT_TRUE(seen.hello.has_value());
  const proto::Hello& hello = *seen.hello;
  EXPECT_EQ(hello.protocol_version().SerializeAsString(),
            session_protocol_version().SerializeAsString());
  EXPECT_EQ(hello.device_id(), testing::kControllerDeviceId);
  EXPECT_EQ(hello.device_info().device_name(), "test device");
  EXPECT_EQ(
      hello.requested_permissions().SerializeAsString(),
      testing::permissions_of(true, false, false, false, false, false, false).SerializeAsString());
  EXPECT_TRUE(hello.reconnect_ticket().empty());
}

asio::awaitable<Seen> answers_late(ScriptedPeer& peer, std::chrono::milliseconds delay) {
  Seen seen = co_await expect_hello(peer);
  (void)co_await peer.send(ack(proto::AuthMethod::Approval));
  (void)co_await peer.send(approval_pending(10'000'000));
  co_await net::sleep_for(delay);
  (void)co_await peer.send(message(success(view_and_chat())));
  (void)co_await peer.send(testing::session_start_message(session_id_bytes(kSessionId)));
  co_return co_await rest(peer, std::move(seen));
}

// The owner's answer may take longer than a step; while waiting the controller reports the
// code it shows.
TEST_F(ControllerHandshakeScript, WaitsForTheOwnerBeyondOneStepAndReportsTheCode) {
  auto controller = make_core(short_steps());
  auto pair = connect();
  ScriptedPeer peer(pair.second);
  OutgoingSession session{kSessionId, {}, testing::kControllerDeviceId, std::nullopt, {}};
  auto handshake = spawn(handshake_controller(controller.shared, pair.first, session));
  auto script = spawn(answers_late(peer, 3 * kStep));
  auto result = wait(std::move(handshake));
  pair.first->close(0, "test over");
  (void)wait(std::move(script));

  ASSERT_TRUE(result.has_value()) << result.error().debug();
  auto event = next_event(controller.events, 1s);
  ASSERT_TRUE(event.has_value());
  const auto* awaiting = std::get_if<EngineEvent::AwaitingApproval>(&event->value);
  ASSERT_NE(awaiting, nullptr);
  EXPECT_EQ(awaiting->session_id, kSessionId);
  EXPECT_EQ(awaiting->sas, result->sas);
}

TEST_F(ControllerHandshakeScript, ConnectionFailuresBeforeHello) {
  auto controller = make_core();
  {
    SCOPED_TRACE("connection already closed");
    auto pair = connect();
    pair.second->close(3, "gone");
    auto result = run(handshake_controller(controller.shared, pair.first,
                                           session_to(*controller.shared, std::nullopt)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), SessionError(SessionError::Closed{})) << result.error().debug();
  }
  {
    SCOPED_TRACE("no exporter");
    auto pair = connect();
    pair.first->fail_exporter();
    auto result = run(handshake_controller(controller.shared, pair.first,
                                           session_to(*controller.shared, std::nullopt)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), SessionError(SessionError::Internal{"TLS exporter unavailable"}))
        << result.error().debug();
  }
}

std::vector<proto::PasswordSlot> two_slots_one_below_memory_bound(size_t bad) {
  auto slots = slots_of(2);
  slots[bad].set_argon2_memory_kib(4096);
  return slots;
}

// Answers Hello with a HelloAck of `slots` and one valid PakeMessage per slot, then reads the
// rest.
asio::awaitable<Seen> offer_slots(ScriptedPeer& peer, Device d,
                                  std::vector<proto::PasswordSlot> slots) {
  Seen seen = co_await expect_hello(peer);
  const size_t count = slots.size();
  (void)co_await peer.send(ack(proto::AuthMethod::Password, std::move(slots)));
  for (size_t i = 0; i < count; ++i) (void)co_await peer.send(valid_pake_message(d));
  co_return co_await rest(peer, std::move(seen));
}

// A failing stretch ends the handshake with the same error whether the slots are stretched
// side by side or one after the other, and the controller sends nothing of the exchange.
TEST_F(ControllerHandshakeScript, StretchFailuresAreTheSameInEitherOrder) {
  struct Case {
    const char* name;
    std::string typed;
    std::vector<proto::PasswordSlot> slots;
  };
  const Case cases[] = {
      {"FirstOfTwoSlotsBelowMemoryBound", "correct horse battery",
       two_slots_one_below_memory_bound(0)},
      {"SecondOfTwoSlotsBelowMemoryBound", "correct horse battery",
       two_slots_one_below_memory_bound(1)},
      {"PasswordThatIsNotUtf8", "caf\xc3", slots_of(2)},
  };
  const SessionError unacceptable(SessionError::Protocol{"unacceptable password parameters"});
  for (const bool parallel : {true, false}) {
    CoreSetup setup = short_steps();
    setup.parallel_stretching = parallel;
    auto controller = make_core(setup);
    const net::PublicKey device_key{7};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(parallel ? "side by side" : "one by one");
      auto pair = connect();
      ScriptedPeer peer(pair.second);
      OutgoingSession session{kSessionId, device_key, testing::kControllerDeviceId, c.typed, {}};
      auto handshake = spawn(handshake_controller(controller.shared, pair.first, session));
      auto script = spawn(offer_slots(
          peer, Device{controller.shared->identity->public_key(), device_key}, c.slots));
      auto result = wait(std::move(handshake));
      pair.first->close(0, "test over");
      const Seen seen = wait(std::move(script));

      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), unacceptable) << result.error().debug();
      EXPECT_TRUE(seen.after_hello.empty());
    }
  }
}

// Sends a HelloAck of two costly slots with their PakeMessages and returns at once, so that
// the controller is stretching when the test cancels it.
asio::awaitable<Seen> offer_costly_slots(ScriptedPeer& peer, Device d) {
  Seen seen = co_await expect_hello(peer);
  auto slots = slots_of(2);
  for (auto& slot : slots) {
    slot.set_argon2_memory_kib(65'536);
    slot.set_argon2_iterations(4);
  }
  (void)co_await peer.send(ack(proto::AuthMethod::Password, std::move(slots)));
  for (int i = 0; i < 2; ++i) (void)co_await peer.send(valid_pake_message(d));
  co_return seen;
}

// co_spawn needs a result it can make empty.
asio::awaitable<std::optional<velm::expected<ControllerHandshake, SessionError>>> optional_of(
    asio::awaitable<velm::expected<ControllerHandshake, SessionError>> task) {
  co_return co_await std::move(task);
}

// A handshake cancelled while its slots are stretched ends by the cancellation; the jobs own
// everything they touch and run out after the handshake and its core are gone (the sanitizer
// build catches a job that reaches freed state).
TEST_F(ControllerHandshakeScript, CancelledWhileStretchingLeavesTheJobsTheirOwnState) {
  for (const bool parallel : {true, false}) {
    SCOPED_TRACE(parallel ? "side by side" : "one by one");
    CoreSetup setup = short_steps();
    setup.parallel_stretching = parallel;
    auto controller = make_core(setup);
    const net::PublicKey device_key{7};
    auto pair = connect();
    ScriptedPeer peer(pair.second);
    OutgoingSession session{kSessionId,
                            device_key,
                            testing::kControllerDeviceId,
                            std::string("correct horse battery"),
                            {}};
    auto strand = asio::make_strand(runtime);
    asio::cancellation_signal cancel;
    auto handshake = asio::co_spawn(
        strand, optional_of(handshake_controller(controller.shared, pair.first, session)),
        asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    (void)wait(spawn(
        offer_costly_slots(peer, Device{controller.shared->identity->public_key(), device_key})));
    // The controller has both PakeMessages once they are sent; a moment later it stretches.
    std::this_thread::sleep_for(20ms);
    asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });

    ASSERT_EQ(handshake.wait_for(kScriptLimit), std::future_status::ready);
    bool aborted = false;
    try {
      (void)handshake.get();
    } catch (const asio::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
    EXPECT_TRUE(aborted);
    pair.first->close(0, "test over");
  }
}

}  // namespace
}  // namespace velm::core
