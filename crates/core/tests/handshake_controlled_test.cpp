// The controlled side's handshake against a scripted controller: every refusal and failure,
// what the controller is sent in each case, and the owner's approval around its edges.
// Checks run outside the coroutines (GCC 12 cannot compile gtest's comparison macros inside
// them).
#include "velm/core/session/handshake_controlled.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/handshake_fixture.hpp"
#include "support/manual_clock.hpp"
#include "support/scripted_peer.hpp"
#include "velm/net/async/sleep.hpp"
#include "velm/net/async/task.hpp"
#include "velm/proto/session_control.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using testing::CoreSetup;
using testing::kControllerDeviceId;
using testing::kSessionId;
using testing::ScriptedPeer;
using Kind = proto::ControlMessage::KindCase;
using Read = std::vector<proto::ControlMessage>;

constexpr auto kStep = 1s;

// What a script may use besides its peer.
struct Script {
  std::shared_ptr<CoreShared> core;
  SessionId session_id{};
};

// Everything the handshake still sends, until the test closes the connection.
asio::awaitable<Read> rest(ScriptedPeer& peer, Read read = {}) {
  for (auto& message : co_await peer.read_until_quiet(testing::kTestLimit)) {
    read.push_back(std::move(message));
  }
  co_return read;
}

// `n` messages, or as many as came before a read failed.
asio::awaitable<Read> read_n(ScriptedPeer& peer, size_t n) {
  Read read;
  for (size_t i = 0; i < n; ++i) {
    auto got = co_await peer.read(testing::kTestLimit);
    if (!got) break;
    read.push_back(std::move(got->message));
  }
  co_return read;
}

// GCC 12 mis-compiles braced lists inside co_await expressions; the scripts build theirs
// through these plain functions.
using Methods = std::vector<proto::AuthMethod::Value>;
Methods only(proto::AuthMethod::Value method) { return Methods{method}; }
Methods password_and_approval() {
  return Methods{proto::AuthMethod::Password, proto::AuthMethod::Approval};
}

asio::awaitable<void> begin(ScriptedPeer& peer, Methods methods) {
  (void)co_await peer.open();
  (void)co_await peer.send_header(1);
  (void)co_await peer.send(testing::hello_message(kControllerDeviceId, std::move(methods)));
}

proto::ControlMessage junk_pake_message(uint32_t slot) {
  proto::PakeMessage message;
  message.set_slot(slot);
  message.set_message(std::string(33, 'A'));
  return proto::make_control_message(message);
}

proto::ControlMessage junk_confirm(uint32_t slot) {
  proto::PakeConfirm confirm;
  confirm.set_slot(slot);
  confirm.set_mac(std::string(32, '\x11'));
  return proto::make_control_message(confirm);
}

// `pakes` junk PakeMessages and `confirms` junk PakeConfirms (slots 0, 1, ...), then `last`.
template <class Last = std::nullopt_t>
std::vector<proto::ControlMessage> messages(Last last, int pakes, int confirms) {
  std::vector<proto::ControlMessage> out;
  for (int i = 0; i < pakes; ++i) out.push_back(junk_pake_message(static_cast<uint32_t>(i)));
  for (int i = 0; i < confirms; ++i) out.push_back(junk_confirm(static_cast<uint32_t>(i)));
  if constexpr (!std::is_same_v<Last, std::nullopt_t>) {
    out.push_back(proto::make_control_message(std::move(last)));
  }
  return out;
}

// --- scripts -------------------------------------------------------------------------------

asio::awaitable<Read> no_stream(ScriptedPeer& peer, Script) {
  co_await peer.closed();
  co_return Read{};
}

asio::awaitable<Read> header_never_completes(ScriptedPeer& peer, Script) {
  (void)co_await peer.open();
  const uint8_t prefix_only[] = {0x05};
  (void)co_await peer.send_raw(prefix_only);
  co_return co_await rest(peer);
}

asio::awaitable<Read> header_then_silence(ScriptedPeer& peer, Script) {
  (void)co_await peer.open();
  (void)co_await peer.send_header(1);
  co_return co_await rest(peer);
}

asio::awaitable<Read> stream_ends_before_header(ScriptedPeer& peer, Script) {
  (void)co_await peer.open();
  peer.finish();
  co_return co_await rest(peer);
}

asio::awaitable<Read> media_control_header(ScriptedPeer& peer, Script) {
  (void)co_await peer.open();
  (void)co_await peer.send_header(2);
  co_return co_await rest(peer);
}

asio::awaitable<Read> oversized_header(ScriptedPeer& peer, Script) {
  (void)co_await peer.open();
  (void)co_await peer.send_frame(std::vector<uint8_t>(257, 0x08));
  co_return co_await rest(peer);
}

asio::awaitable<Read> undecodable_header(ScriptedPeer& peer, Script) {
  (void)co_await peer.open();
  const uint8_t body[] = {0xff};
  (void)co_await peer.send_frame(body);
  co_return co_await rest(peer);
}

asio::awaitable<Read> hello_ack_first(ScriptedPeer& peer, Script) {
  (void)co_await peer.open();
  (void)co_await peer.send_header(1);
  (void)co_await peer.send(testing::hello_ack_message(only(proto::AuthMethod::Approval)));
  co_return co_await rest(peer);
}

asio::awaitable<Read> empty_message(ScriptedPeer& peer, Script) {
  (void)co_await peer.open();
  (void)co_await peer.send_header(1);
  (void)co_await peer.send_frame({});
  co_return co_await rest(peer);
}

asio::awaitable<Read> hello_without_version(ScriptedPeer& peer, Script) {
  (void)co_await peer.open();
  (void)co_await peer.send_header(1);
  (void)co_await peer.send(
      testing::hello_message(kControllerDeviceId, only(proto::AuthMethod::Approval), false));
  co_return co_await rest(peer);
}

asio::awaitable<Read> hello_of_next_major_version(ScriptedPeer& peer, Script) {
  (void)co_await peer.open();
  (void)co_await peer.send_header(1);
  auto hello = testing::hello_message(kControllerDeviceId, only(proto::AuthMethod::Approval));
  hello.mutable_hello()->mutable_protocol_version()->set_major(2);
  (void)co_await peer.send(hello);
  co_return co_await rest(peer);
}

asio::awaitable<Read> hello_from_other_device(ScriptedPeer& peer, Script) {
  (void)co_await peer.open();
  (void)co_await peer.send_header(1);
  (void)co_await peer.send(
      testing::hello_message(kControllerDeviceId + 1, only(proto::AuthMethod::Approval)));
  co_return co_await rest(peer);
}

// After the header the control limit applies: a Hello far above 256 bytes is read.
proto::ControlMessage large_hello() {
  auto hello = testing::hello_message(kControllerDeviceId, only(proto::AuthMethod::Approval));
  hello.mutable_hello()->mutable_device_info()->set_locale(std::string(100'000, 'x'));
  return hello;
}

asio::awaitable<Read> hello_of_100_kilobytes(ScriptedPeer& peer, Script) {
  (void)co_await peer.open();
  (void)co_await peer.send_header(1);
  (void)co_await peer.send(large_hello());
  co_return co_await rest(peer);
}

asio::awaitable<Read> password_only(ScriptedPeer& peer, Script) {
  co_await begin(peer, only(proto::AuthMethod::Password));
  co_return co_await rest(peer);
}

asio::awaitable<Read> approval_only(ScriptedPeer& peer, Script) {
  co_await begin(peer, only(proto::AuthMethod::Approval));
  co_return co_await rest(peer);
}

asio::awaitable<Read> no_methods(ScriptedPeer& peer, Script) {
  co_await begin(peer, Methods());
  co_return co_await rest(peer);
}

asio::awaitable<Read> both_methods(ScriptedPeer& peer, Script) {
  co_await begin(peer, password_and_approval());
  co_return co_await rest(peer);
}

// HelloAck and the controlled side's two PakeMessages, then `next`.
asio::awaitable<Read> password_then(ScriptedPeer& peer, std::vector<proto::ControlMessage> next) {
  co_await begin(peer, only(proto::AuthMethod::Password));
  Read read = co_await read_n(peer, 3);
  for (const auto& message : next) (void)co_await peer.send(message);
  co_return co_await rest(peer, std::move(read));
}

asio::awaitable<Read> approval_instead_of_pake(ScriptedPeer& peer, Script) {
  co_return co_await password_then(peer, messages(proto::ApprovalPending(), 0, 0));
}

asio::awaitable<Read> hello_ack_instead_of_confirm(ScriptedPeer& peer, Script) {
  co_return co_await password_then(peer, messages(proto::HelloAck(), 2, 0));
}

asio::awaitable<Read> too_few_confirmations(ScriptedPeer& peer, Script) {
  co_return co_await password_then(peer, messages(std::nullopt, 2, 1));
}

asio::awaitable<Read> wrong_password(ScriptedPeer& peer, Script) {
  co_return co_await password_then(peer, messages(std::nullopt, 2, 2));
}

asio::awaitable<Read> close_while_owner_asked(ScriptedPeer& peer, Script s) {
  co_await begin(peer, only(proto::AuthMethod::Approval));
  Read read = co_await read_n(peer, 2);
  while (!s.core->pending_approvals.contains(s.session_id) && !peer.close_reason()) {
    co_await net::sleep_for(1ms);
  }
  peer.close(7, "changed my mind");
  co_return co_await rest(peer, std::move(read));
}

asio::awaitable<Read> request_cancelled(ScriptedPeer& peer, Script s) {
  co_await begin(peer, only(proto::AuthMethod::Approval));
  Read read = co_await read_n(peer, 2);
  // As a withdrawn offer does: the answer's sender is taken and dropped unanswered.
  while (!s.core->pending_approvals.take(s.session_id) && !peer.close_reason()) {
    co_await net::sleep_for(1ms);
  }
  co_return co_await rest(peer, std::move(read));
}

// --- set-ups -------------------------------------------------------------------------------

CoreSetup setup(bool one_time = true, bool permanent = true, bool allow_approval = true) {
  CoreSetup s;
  s.timings.handshake_step = kStep;
  s.timings.approval_wait = 300ms;
  s.one_time = one_time;
  s.permanent = permanent;
  s.allow_approval = allow_approval;
  return s;
}

const net::PublicKey kControllerKey = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                       7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
const asio::ip::address kControllerAddress = asio::ip::make_address_v4("127.0.0.2");

IncomingController scripted_controller() {
  return IncomingController{kControllerKey, kControllerDeviceId, proto::DevicePlatform::Linux,
                            kControllerAddress};
}

void set_global_lock(CoreShared& core) {
  auto limiter = core.limiter.lock();
  for (uint8_t i = 0; i < AttemptLimiter::kGlobalLockFailures; ++i) {
    net::PublicKey other{};
    other[0] = i;
    limiter->record_failed_attempt(other, asio::ip::make_address_v4("127.0.1.1"));
  }
}

// Five failures of this controller's key from other addresses, on a clock that stands still.
void lock_controller_key(CoreShared& core) {
  *core.limiter.lock() = AttemptLimiter(testing::ManualClock().function());
  auto limiter = core.limiter.lock();
  for (int i = 0; i < 5; ++i) {
    limiter->record_failed_attempt(kControllerKey, asio::ip::make_address_v4("127.0.2.1"));
  }
}

// Five failures of another key from this controller's address.
void lock_controller_address(CoreShared& core) {
  *core.limiter.lock() = AttemptLimiter(testing::ManualClock().function());
  auto limiter = core.limiter.lock();
  net::PublicKey other{};
  for (int i = 0; i < 5; ++i) limiter->record_failed_attempt(other, kControllerAddress);
}

SessionError protocol(const char* text) { return SessionError(SessionError::Protocol{text}); }
SessionError auth(proto::AuthFailureReason::Value reason, uint32_t retry, uint32_t attempts) {
  return SessionError(SessionError::Auth{testing::auth_result(false, reason, retry, attempts)});
}
SessionError refused(proto::AuthFailureReason::Value reason) {
  return SessionError(SessionError::Refused{reason});
}

struct Case {
  const char* name;
  CoreSetup setup;
  void (*prepare)(CoreShared&);
  asio::awaitable<Read> (*script)(ScriptedPeer&, Script);
  SessionError expected;
  std::vector<Kind> sent;         // what the controller received, in order
  bool any_decode_error = false;  // match Stream(Framing(Decode)) whatever its detail
};

std::vector<Case> cases() {
  using R = proto::AuthFailureReason;
  const auto timeout = SessionError(SessionError::Timeout{});
  const auto closed = SessionError(SessionError::Closed{});
  const auto too_large = SessionError(SessionError::Stream{net::FramedError(
      net::FramedError::Framing{proto::FrameError(proto::FrameError::TooLarge{257, 256})})});
  // Stands for any Stream(Framing(Decode)) error (matched by case only).
  const auto any_decode =
      SessionError(SessionError::Stream{net::FramedError(net::FramedError::Truncated{})});
  const std::vector<Kind> password_start = {Kind::kHelloAck, Kind::kPakeMessage,
                                            Kind::kPakeMessage};
  auto then = [](std::vector<Kind> kinds, std::vector<Kind> more) {
    kinds.insert(kinds.end(), more.begin(), more.end());
    return kinds;
  };
  return {
      {"NoStream", setup(), nullptr, no_stream, timeout, {}},
      {"HeaderNeverCompletes", setup(), nullptr, header_never_completes, timeout, {}},
      {"NoHelloAfterTheHeader", setup(), nullptr, header_then_silence, timeout, {}},
      {"StreamEndsBeforeHeader", setup(), nullptr, stream_ends_before_header, closed, {}},
      {"HeaderOfMediaControl",
       setup(),
       nullptr,
       media_control_header,
       protocol("the first stream must be CONTROL"),
       {}},
      {"Header257Bytes", setup(), nullptr, oversized_header, too_large, {}},
      {"HeaderDoesNotDecode", setup(), nullptr, undecodable_header, any_decode, {}, true},
      {"HelloAckInPlaceOfHello", setup(), nullptr, hello_ack_first, protocol("expected Hello"), {}},
      {"EmptyControlMessage",
       setup(),
       nullptr,
       empty_message,
       protocol("empty control message"),
       {}},
      {"HelloWithoutVersion",
       setup(),
       nullptr,
       hello_without_version,
       SessionError(SessionError::Version{}),
       {}},
      {"HelloOfTheNextMajorVersion",
       setup(),
       nullptr,
       hello_of_next_major_version,
       SessionError(SessionError::Version{}),
       {}},
      {"HelloFromAnotherDeviceId",
       setup(),
       nullptr,
       hello_from_other_device,
       protocol("Hello from another device ID"),
       {}},
      {"LargeHelloAfterTheHeader",
       setup(),
       nullptr,
       hello_of_100_kilobytes,
       auth(R::ApprovalTimeout, 0, 0),
       {Kind::kHelloAck, Kind::kApprovalPending, Kind::kAuthResult}},
      {"PasswordWithoutCredentialsOrApproval",
       setup(false, false, false),
       nullptr,
       password_only,
       refused(R::MethodNotAllowed),
       {Kind::kAuthResult}},
      {"PasswordWithoutCredentialsFallsToApproval",
       setup(false, false, true),
       nullptr,
       both_methods,
       auth(R::ApprovalTimeout, 0, 0),
       {Kind::kHelloAck, Kind::kApprovalPending, Kind::kAuthResult}},
      {"ApprovalNotAllowed",
       setup(true, true, false),
       nullptr,
       approval_only,
       refused(R::MethodNotAllowed),
       {Kind::kAuthResult}},
      {"NoMethods",
       setup(),
       nullptr,
       no_methods,
       refused(R::MethodNotAllowed),
       {Kind::kAuthResult}},
      {"PasswordUnderGlobalLock",
       setup(),
       set_global_lock,
       password_only,
       refused(R::LockedOut),
       {Kind::kAuthResult}},
      {"GlobalLockFallsBackToApproval",
       setup(),
       set_global_lock,
       both_methods,
       auth(R::ApprovalTimeout, 0, 0),
       {Kind::kHelloAck, Kind::kApprovalPending, Kind::kAuthResult}},
      {"ControllerKeyLockedOut",
       setup(),
       lock_controller_key,
       password_only,
       auth(R::LockedOut, 60'000, 0),
       {Kind::kAuthResult}},
      {"ControllerAddressLockedOut",
       setup(),
       lock_controller_address,
       both_methods,
       auth(R::LockedOut, 60'000, 0),
       {Kind::kAuthResult}},
      {"BothMethodsChoosePassword", setup(), nullptr, both_methods, timeout, password_start},
      {"OtherMessageInPlaceOfPakeMessage", setup(), nullptr, approval_instead_of_pake,
       protocol("expected PakeMessage"), password_start},
      {"OtherMessageInPlaceOfPakeConfirm", setup(), nullptr, hello_ack_instead_of_confirm,
       protocol("expected PakeConfirm"), password_start},
      {"TooFewConfirmations", setup(), nullptr, too_few_confirmations, timeout, password_start},
      {"PasswordNotProved", setup(), nullptr, wrong_password, auth(R::WrongPassword, 0, 4),
       then(password_start, {Kind::kAuthResult})},
      {"ConnectionClosedWhileOwnerAsked",
       setup(),
       nullptr,
       close_while_owner_asked,
       closed,
       {Kind::kHelloAck, Kind::kApprovalPending}},
      {"RequestCancelledWhileOwnerAsked",
       setup(),
       nullptr,
       request_cancelled,
       closed,
       {Kind::kHelloAck, Kind::kApprovalPending}},
  };
}

class ControlledHandshakeScript : public testing::HandshakeFixture {};

TEST_F(ControlledHandshakeScript, EveryFailureEndsWithItsErrorAndReply) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto controlled = make_core(c.setup);
    if (c.prepare) c.prepare(*controlled.shared);
    auto pair = connect();
    ScriptedPeer peer(pair.first);
    const auto started = std::chrono::steady_clock::now();
    auto handshake = spawn(
        handshake_controlled(controlled.shared, pair.second, scripted_controller(), kSessionId));
    auto script = spawn(c.script(peer, Script{controlled.shared, kSessionId}));
    auto result = wait(std::move(handshake));
    const auto took = std::chrono::steady_clock::now() - started;
    const bool closed_by_handshake =
        pair.second->close_reason().has_value() &&
        pair.second->close_reason()->kind() == net::ConnectionError::Kind::LocallyClosed;
    pair.second->close(0, "test over");
    const Read read = wait(std::move(script));

    EXPECT_FALSE(closed_by_handshake) << "the handshake closed the connection itself";
    ASSERT_FALSE(result.has_value());
    if (c.any_decode_error) {
      const auto* stream = result.error().get_if<SessionError::Stream>();
      ASSERT_NE(stream, nullptr) << result.error().debug();
      const auto* framing = stream->error.get_if<net::FramedError::Framing>();
      ASSERT_NE(framing, nullptr) << result.error().debug();
      EXPECT_NE(framing->error.get_if<proto::FrameError::Decode>(), nullptr);
    } else {
      EXPECT_EQ(result.error(), c.expected) << result.error().debug();
    }
    if (c.expected == SessionError(SessionError::Timeout{})) {
      EXPECT_GE(took, kStep);
    }

    std::vector<Kind> kinds;
    for (const auto& message : read) kinds.push_back(message.kind_case());
    EXPECT_EQ(kinds, c.sent);
    // Every refusal announces itself with exactly the AuthResult the error carries.
    if (const auto* sent_auth = result.error().get_if<SessionError::Auth>();
        sent_auth != nullptr && !read.empty()) {
      EXPECT_EQ(read.back().authresult().SerializeAsString(),
                sent_auth->result.SerializeAsString());
    }
    if (const auto* refusal = result.error().get_if<SessionError::Refused>();
        refusal != nullptr && !read.empty()) {
      EXPECT_EQ(read.back().authresult().SerializeAsString(),
                testing::auth_result(false, refusal->reason).SerializeAsString());
    }
    for (const auto& message : read) {
      if (message.has_helloack()) {
        EXPECT_EQ(message.helloack().offered_auth_methods_size(), 1);
        const bool password =
            message.helloack().offered_auth_methods(0) == proto::AuthMethod::Password;
        EXPECT_EQ(message.helloack().password_slots_size(), password ? 2 : 0);
      }
    }
  }
}

// The events each approval ending leaves for the UI.
TEST_F(ControlledHandshakeScript, ApprovalEndingsWithdrawTheRequestOnlyWhileItWasTheirs) {
  struct EventCase {
    const char* name;
    asio::awaitable<Read> (*script)(ScriptedPeer&, Script);
    bool withdrawn;
  };
  const EventCase event_cases[] = {
      {"TimedOut", approval_only, true},
      {"ConnectionClosed", close_while_owner_asked, true},
      {"CancelledElsewhere", request_cancelled, false},
  };
  for (const EventCase& c : event_cases) {
    SCOPED_TRACE(c.name);
    auto controlled = make_core(setup());
    auto pair = connect();
    ScriptedPeer peer(pair.first);
    auto handshake = spawn(
        handshake_controlled(controlled.shared, pair.second, scripted_controller(), kSessionId));
    auto script = spawn(c.script(peer, Script{controlled.shared, kSessionId}));
    auto result = wait(std::move(handshake));
    pair.second->close(0, "test over");
    (void)wait(std::move(script));
    ASSERT_FALSE(result.has_value());

    auto events = queued_events(controlled.events);
    ASSERT_GE(events.size(), 1u);
    const auto* request = std::get_if<EngineEvent::IncomingRequest>(&events[0].value);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->session_id, kSessionId);
    EXPECT_EQ(request->controller_id, kControllerDeviceId);
    EXPECT_EQ(request->controller_name, "scripted controller");
    EXPECT_EQ(request->platform, proto::DevicePlatform::Linux);
    EXPECT_TRUE(request->requested.view());
    EXPECT_TRUE(request->requested.control());
    EXPECT_EQ(request->expires_in, controlled.shared->timings.approval_expires_in);
    EXPECT_EQ(request->sas.size(), 7u);
    ASSERT_EQ(events.size(), c.withdrawn ? 2u : 1u);
    if (c.withdrawn) {
      const auto* withdrawn = std::get_if<EngineEvent::IncomingWithdrawn>(&events[1].value);
      ASSERT_NE(withdrawn, nullptr);
      EXPECT_EQ(withdrawn->session_id, kSessionId);
    }
    EXPECT_EQ(controlled.shared->pending_approvals.size(), 0u);
    EXPECT_FALSE(answer_incoming_request(*controlled.shared, kSessionId, true, std::nullopt));
  }
}

// A handshake runs until the owner answers, then reports what it read.
struct Answered {
  velm::expected<ControlledHandshake, SessionError> result;
  Read read;
};

TEST_F(ControlledHandshakeScript, StaleHandshakeLeavesTheNewerRequestInPlace) {
  CoreSetup long_wait = setup();
  long_wait.timings.approval_wait = 20s;
  auto controlled = make_core(long_wait);
  auto first_pair = connect();
  auto second_pair = connect();
  ScriptedPeer first_peer(first_pair.first);
  ScriptedPeer second_peer(second_pair.first);

  auto first = spawn(handshake_controlled(controlled.shared, first_pair.second,
                                          scripted_controller(), kSessionId));
  auto first_script = spawn(approval_only(first_peer, Script{controlled.shared, kSessionId}));
  auto first_request = next_event(controlled.events);
  ASSERT_TRUE(first_request.has_value());

  // The same session ID again (the controller came back): its entry replaces the first one,
  // whose handshake sees its answer channel go away.
  auto second = spawn(handshake_controlled(controlled.shared, second_pair.second,
                                           scripted_controller(), kSessionId));
  auto second_script = spawn(approval_only(second_peer, Script{controlled.shared, kSessionId}));
  auto first_result = wait(std::move(first));
  auto second_request = next_event(controlled.events);
  ASSERT_TRUE(second_request.has_value());
  EXPECT_TRUE(std::holds_alternative<EngineEvent::IncomingRequest>(second_request->value));

  ASSERT_FALSE(first_result.has_value());
  EXPECT_EQ(first_result.error(), SessionError(SessionError::Closed{}))
      << first_result.error().debug();
  EXPECT_EQ(controlled.shared->pending_approvals.size(), 1u);
  EXPECT_TRUE(answer_incoming_request(*controlled.shared, kSessionId, true, std::nullopt));
  auto second_result = wait(std::move(second));
  ASSERT_TRUE(second_result.has_value()) << second_result.error().debug();
  EXPECT_FALSE(second_result->by_password);

  first_pair.second->close(0, "test over");
  second_pair.second->close(0, "test over");
  (void)wait(std::move(first_script));
  const Read second_read = wait(std::move(second_script));
  std::vector<Kind> kinds;
  for (const auto& message : second_read) kinds.push_back(message.kind_case());
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::kHelloAck, Kind::kApprovalPending, Kind::kAuthResult,
                                      Kind::kSessionStart}));
  // The first handshake's entry was gone when it ended: it withdrew nothing.
  EXPECT_TRUE(queued_events(controlled.events).empty());
}

asio::awaitable<void> run_and_drop(std::shared_ptr<CoreShared> core,
                                   SharedSessionConnection connection) {
  (void)co_await handshake_controlled(std::move(core), std::move(connection), scripted_controller(),
                                      kSessionId);
}

TEST_F(ControlledHandshakeScript, AbortedHandshakeWithdrawsItsRequest) {
  CoreSetup long_wait = setup();
  long_wait.timings.approval_wait = 20s;
  auto controlled = make_core(long_wait);
  auto pair = connect();
  ScriptedPeer peer(pair.first);
  auto task = net::spawn_task(runtime.get_executor(), run_and_drop(controlled.shared, pair.second));
  auto script = spawn(approval_only(peer, Script{controlled.shared, kSessionId}));
  auto request = next_event(controlled.events);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(controlled.shared->pending_approvals.size(), 1u);

  task.abort();
  EXPECT_EQ(run(task.join()), net::TaskOutcome::Aborted);
  EXPECT_EQ(controlled.shared->pending_approvals.size(), 0u);
  auto withdrawn = next_event(controlled.events, 1s);
  ASSERT_TRUE(withdrawn.has_value());
  EXPECT_TRUE(std::holds_alternative<EngineEvent::IncomingWithdrawn>(withdrawn->value));
  EXPECT_FALSE(answer_incoming_request(*controlled.shared, kSessionId, true, std::nullopt));

  pair.second->close(0, "test over");
  (void)wait(std::move(script));
}

TEST_F(ControlledHandshakeScript, AnswerHandedOverAsTheWaitEndsIsHonoured) {
  CoreSetup short_wait = setup();
  short_wait.timings.approval_wait = 100ms;
  auto controlled = make_core(short_wait);
  auto pair = connect();
  ScriptedPeer peer(pair.first);
  auto handshake = spawn(
      handshake_controlled(controlled.shared, pair.second, scripted_controller(), kSessionId));
  auto script = spawn(approval_only(peer, Script{controlled.shared, kSessionId}));
  ASSERT_TRUE(next_event(controlled.events).has_value());

  // Hold the map across the expiry and answer inside it: the handshake's time has run out,
  // but it cannot look at its entry before the answer is in its channel.
  bool delivered = false;
  const bool found = controlled.shared->pending_approvals.with(
      kSessionId, [&](net::OneshotSender<ApprovalAnswer>& sender) {
        std::this_thread::sleep_for(short_wait.timings.approval_wait + 300ms);
        delivered = sender.send(ApprovalAnswer{false, std::nullopt});
      });
  auto result = wait(std::move(handshake));
  pair.second->close(0, "test over");
  const Read read = wait(std::move(script));

  ASSERT_TRUE(found);
  ASSERT_TRUE(delivered);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), auth(proto::AuthFailureReason::RejectedByOwner, 0, 0))
      << result.error().debug();
  ASSERT_FALSE(read.empty());
  EXPECT_EQ(read.back().authresult().failure_reason(), proto::AuthFailureReason::RejectedByOwner);
  auto events = queued_events(controlled.events);
  EXPECT_TRUE(events.empty()) << "an answered request is not withdrawn";
}

// Answers given around the moment the wait expires: whenever the answer reached the handshake
// (answer_incoming_request returned true) the controller gets that answer, otherwise the
// time-out.
TEST_F(ControlledHandshakeScript, AnswerRacingTheExpiryIsNeverLost) {
  constexpr auto kWait = 30ms;
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    CoreSetup short_wait = setup();
    short_wait.timings.approval_wait = kWait;
    auto controlled = make_core(short_wait);
    auto pair = connect();
    ScriptedPeer peer(pair.first);
    auto handshake = spawn(
        handshake_controlled(controlled.shared, pair.second, scripted_controller(), kSessionId));
    auto script = spawn(approval_only(peer, Script{controlled.shared, kSessionId}));
    ASSERT_TRUE(next_event(controlled.events).has_value());
    std::this_thread::sleep_for(kWait - 6ms + std::chrono::milliseconds(i / 2));
    const bool delivered =
        answer_incoming_request(*controlled.shared, kSessionId, true, std::nullopt);
    auto result = wait(std::move(handshake));
    pair.second->close(0, "test over");
    const Read read = wait(std::move(script));

    ASSERT_FALSE(read.empty());
    if (delivered) {
      EXPECT_TRUE(result.has_value()) << result.error().debug();
      EXPECT_EQ(read.back().kind_case(), Kind::kSessionStart);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), auth(proto::AuthFailureReason::ApprovalTimeout, 0, 0))
          << result.error().debug();
      EXPECT_EQ(read.back().authresult().failure_reason(),
                proto::AuthFailureReason::ApprovalTimeout);
    }
  }
}

}  // namespace
}  // namespace velm::core
