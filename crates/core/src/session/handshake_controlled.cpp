#include "velm/core/session/handshake_controlled.hpp"
#include "velm/core/state/one_time_password.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "session/handshake_support.hpp"
#include "velm/core/auth/attempt_limiter.hpp"
#include "velm/core/auth/pake.hpp"
#include "velm/core/auth/password.hpp"
#include "velm/core/session/session_connection_binding.hpp"
#include "velm/net/async/oneshot.hpp"
#include "velm/net/async/select.hpp"
#include "velm/net/async/sleep.hpp"
#include "velm/proto/session_control.hpp"
#include "velm/proto/stream_header.hpp"
#include "velm/proto/version.hpp"

namespace velm::core {

namespace {

using Result = velm::expected<ControlledHandshake, SessionError>;
using Sent = velm::expected<void, SessionError>;
using detail::protocol_error;

proto::AuthResult refusal(proto::AuthFailureReason::Value reason, uint32_t retry_after_ms,
                          uint32_t attempts_remaining) {
  proto::AuthResult result;
  result.set_success(false);
  result.set_failure_reason(reason);
  result.set_retry_after_ms(retry_after_ms);
  result.set_attempts_remaining(attempts_remaining);
  result.set_trusted(false);
  return result;
}

asio::awaitable<Sent> send(ControlStream& control, const proto::ControlMessage& message) {
  auto body = co_await send_control_message(control.writer, message);
  if (!body) co_return velm::unexpected(std::move(body.error()));
  co_return Sent();
}

// Announces the refusal to the controller, then ends with Auth carrying it.
asio::awaitable<Result> refuse_with(ControlStream& control, proto::AuthResult result) {
  if (auto sent = co_await send(control, proto::make_control_message(result)); !sent) {
    co_return velm::unexpected(std::move(sent.error()));
  }
  co_return velm::unexpected(SessionError(SessionError::Auth{std::move(result)}));
}

bool offers(const proto::Hello& hello, proto::AuthMethod::Value method) {
  const auto& methods = hello.supported_auth_methods();
  return std::find(methods.begin(), methods.end(), method) != methods.end();
}

uint32_t saturated_ms(std::chrono::milliseconds duration) {
  const int64_t ms = std::max<int64_t>(duration.count(), 0);
  return static_cast<uint32_t>(std::min<int64_t>(ms, std::numeric_limits<uint32_t>::max()));
}

// Takes the controller's first stream and its header: the control stream, framed with the
// control limit from here on.
asio::awaitable<velm::expected<ControlStream, SessionError>> accept_control_stream(
    SessionConnection& connection, std::chrono::nanoseconds step) {
  auto accepted = co_await net::with_timeout(connection.accept_stream(), step);
  if (!accepted) co_return velm::unexpected(SessionError(SessionError::Timeout{}));
  auto& stream = *accepted;
  if (!stream) co_return velm::unexpected(SessionError(SessionError::Closed{}));

  net::FramedReader reader(std::move(stream->receive), proto::kStreamHeaderMaxFrameLen);
  auto read = co_await net::with_timeout(reader.read_message<proto::StreamHeader>(), step);
  if (!read) co_return velm::unexpected(SessionError(SessionError::Timeout{}));
  auto& header = *read;
  if (!header) co_return velm::unexpected(SessionError(SessionError::Stream{header.error()}));
  if (!*header) co_return velm::unexpected(SessionError(SessionError::Closed{}));
  if (auto kind = proto::check_stream_header(**header, proto::StreamKind::Control); !kind) {
    co_return velm::unexpected(protocol_error(kind.error().message()));
  }

  reader.set_max_frame_len(kControlFrameLimit);
  co_return ControlStream{std::move(reader),
                          net::FramedWriter(std::move(stream->send), kControlFrameLimit)};
}

// Everything the two ways of admission need from the opening.
struct Admission {
  std::shared_ptr<CoreShared> core;
  SharedSessionConnection connection;
  IncomingController controller;
  SessionId session_id{};
  ControlStream control;
  std::vector<FrameBody> transcript;
  proto::DeviceInfo peer_info;
  proto::Permissions requested;
};

// Counts the failure and tells the controller how long it must wait and how many tries it
// has left.
asio::awaitable<Result> refuse_wrong_password(Admission& a) {
  uint32_t retry_after_ms = 0;
  uint32_t attempts_remaining = 0;
  {
    auto limiter = a.core->limiter.lock();
    limiter->record_failed_attempt(a.controller.key, a.controller.address);
    if (auto lock = limiter->lockout_remaining(a.controller.key, a.controller.address)) {
      retry_after_ms = lock->retry_after_ms();
    }
    attempts_remaining = limiter->count_remaining_attempts(a.controller.key);
  }
  co_return co_await refuse_with(a.control, refusal(proto::AuthFailureReason::WrongPassword,
                                                    retry_after_ms, attempts_remaining));
}

asio::awaitable<Result> admit_by_password(Admission a,
                                          std::vector<PasswordCredential> credentials) {
  const std::chrono::nanoseconds step = a.core->timings.handshake_step;
  auto binding = co_await export_session_binding(*a.connection);
  if (!binding) co_return velm::unexpected(std::move(binding.error()));

  auto started =
      start_pake_controlled(credentials, a.controller.key, a.core->identity->public_key());
  if (!started) {
    co_return velm::unexpected(SessionError(SessionError::Internal{started.error().message()}));
  }
  for (const proto::PakeMessage& message : started->messages) {
    auto body =
        co_await send_control_message(a.control.writer, proto::make_control_message(message));
    if (!body) co_return velm::unexpected(std::move(body.error()));
    a.transcript.push_back(std::move(*body));
  }

  std::vector<proto::PakeMessage> messages;
  for (size_t i = 0; i < credentials.size(); ++i) {
    auto got = co_await read_control_message(a.control.reader, step);
    if (!got) co_return velm::unexpected(std::move(got.error()));
    if (!got->message.has_pakemessage())
      co_return velm::unexpected(protocol_error("expected PakeMessage"));
    messages.push_back(got->message.pakemessage());
    a.transcript.push_back(std::move(got->body));
  }
  std::vector<proto::PakeConfirm> confirms;
  for (size_t i = 0; i < credentials.size(); ++i) {
    auto got = co_await read_control_message(a.control.reader, step);
    if (!got) co_return velm::unexpected(std::move(got.error()));
    if (!got->message.has_pakeconfirm())
      co_return velm::unexpected(protocol_error("expected PakeConfirm"));
    confirms.push_back(got->message.pakeconfirm());
  }

  const net::Digest transcript_hash = hash_transcript(a.transcript);
  auto winner = finish_pake_controlled(std::move(started->instances), messages, confirms, *binding,
                                       transcript_hash);
  if (!winner) {
    if (!winner.error().is<AuthError::WrongPassword>()) {
      co_return velm::unexpected(SessionError(SessionError::Internal{winner.error().message()}));
    }
    co_return co_await refuse_wrong_password(a);
  }

  // A one-time password opens one session: a proof of it counts only while it is still the
  // current one-time password, and proving it uses it up in the same step, so of two
  // controllers racing with it only the first gets in.
  if (winner->slot == kOneTimeSlot) {
    auto proved =
        std::find_if(credentials.begin(), credentials.end(),
                     [](const PasswordCredential& c) { return c.slot() == kOneTimeSlot; });
    if (proved == credentials.end() || !consume_one_time_password(*a.core, *proved)) {
      co_return co_await refuse_wrong_password(a);
    }
  }

  a.core->limiter.lock()->clear_failed_attempts(a.controller.key, a.controller.address);
  if (auto sent = co_await send(a.control, proto::make_control_message(winner->reply)); !sent) {
    co_return velm::unexpected(std::move(sent.error()));
  }
  proto::Permissions granted = merge_permissions(a.requested, a.core->config.allowed_permissions);
  co_return co_await send_auth_success(std::move(a.control), a.session_id, std::move(granted),
                                       std::move(a.peer_info), true);
}

// The pending approval of one handshake. Only this handshake's own entry is ever removed (a
// newer handshake of the same session ID keeps its entry), on every way out, cancellation
// included; an entry removed here after the owner was asked is reported as withdrawn.
class ApprovalRequest {
 public:
  ApprovalRequest(std::shared_ptr<CoreShared> core, const SessionId& session_id,
                  net::OneshotSender<ApprovalAnswer> sender)
      : core_(std::move(core)),
        session_id_(session_id),
        owner_(core_->pending_approvals.insert(session_id, std::move(sender))) {}
  ApprovalRequest(const ApprovalRequest&) = delete;
  ApprovalRequest& operator=(const ApprovalRequest&) = delete;
  ~ApprovalRequest() {
    if (withdraw() && announced_) emit_event(*core_, {EngineEvent::IncomingWithdrawn{session_id_}});
  }

  // The owner has been shown the request.
  void announced() { announced_ = true; }

  // Removes the entry if it is still this handshake's: true when it was, false when an answer,
  // a cancellation or a newer handshake took it first.
  bool withdraw() { return owner_.take().has_value(); }

 private:
  std::shared_ptr<CoreShared> core_;
  SessionId session_id_;
  OwnedMap<SessionId, net::OneshotSender<ApprovalAnswer>, SessionIdHash>::Owner owner_;
  bool announced_ = false;
};

asio::awaitable<Result> admit_by_approval(Admission a) {
  const CoreTimings& timings = a.core->timings;
  proto::ApprovalPending pending;
  pending.set_timeout_ms(saturated_ms(timings.approval_wait));
  if (auto sent = co_await send(a.control, proto::make_control_message(pending)); !sent) {
    co_return velm::unexpected(std::move(sent.error()));
  }

  auto [sender, answers] = net::make_oneshot<ApprovalAnswer>(a.core->executor);
  ApprovalRequest request(a.core, a.session_id, std::move(sender));

  auto sas = co_await compute_sas_text(*a.connection);
  if (!sas) co_return velm::unexpected(std::move(sas.error()));

  emit_event(*a.core, {EngineEvent::IncomingRequest{a.session_id, a.controller.device_id,
                                                    a.peer_info.device_name(),
                                                    a.controller.platform, a.requested,
                                                    std::move(*sas), timings.approval_expires_in}});
  request.announced();

  auto waited = co_await net::select(a.connection->closed(), answers.receive(),
                                     net::sleep_for(timings.approval_wait));
  const bool still_registered = request.withdraw();

  std::optional<ApprovalAnswer> answer;
  bool timed_out = false;
  switch (waited.index()) {
    case 0:  // the connection closed
      break;
    case 1:  // an answer, or the sender went away without one
      answer = std::move(std::get<1>(waited));
      break;
    case 2:
      // An answer handed over while the time ran out still counts, so that a true from
      // answer_incoming_request always means the controller gets that answer. Once the
      // entry has left the map nothing new can arrive; whoever took it answers or drops it
      // without waiting, so the one-shot settles within moments.
      if (still_registered) {
        answer = answers.try_receive();
        timed_out = !answer;
      } else {
        auto settled = co_await net::with_timeout(answers.receive(), timings.handshake_step);
        if (settled) answer = std::move(*settled);
      }
      break;
  }

  if (answer) {
    if (!answer->accept) {
      co_return co_await refuse_with(a.control,
                                     refusal(proto::AuthFailureReason::RejectedByOwner, 0, 0));
    }
    const proto::Permissions& allowed = a.core->config.allowed_permissions;
    proto::Permissions granted = merge_permissions(merge_permissions(a.requested, allowed),
                                                   answer->granted.value_or(allowed));
    co_return co_await send_auth_success(std::move(a.control), a.session_id, std::move(granted),
                                         std::move(a.peer_info), false);
  }
  if (timed_out) {
    emit_event(*a.core, {EngineEvent::IncomingWithdrawn{a.session_id}});
    co_return co_await refuse_with(a.control,
                                   refusal(proto::AuthFailureReason::ApprovalTimeout, 0, 0));
  }
  if (still_registered) emit_event(*a.core, {EngineEvent::IncomingWithdrawn{a.session_id}});
  co_return velm::unexpected(SessionError(SessionError::Closed{}));
}

}  // namespace

proto::Version session_protocol_version() {
  proto::Version version;
  version.set_major(1);
  version.set_minor(0);
  version.set_patch(0);
  return version;
}

IncomingController incoming_controller(const PendingOffer& offer,
                                       const asio::ip::address& address) {
  return IncomingController{offer.controller_key, offer.controller_device_id,
                            offer.controller_platform, address};
}

asio::awaitable<Result> handshake_controlled(std::shared_ptr<CoreShared> core,
                                             SharedSessionConnection connection,
                                             IncomingController controller, SessionId session_id) {
  if (!core->identity) {
    co_return velm::unexpected(SessionError(SessionError::Internal{"no device identity"}));
  }
  const std::chrono::nanoseconds step = core->timings.handshake_step;
  auto opened = co_await accept_control_stream(*connection, step);
  if (!opened) co_return velm::unexpected(std::move(opened.error()));
  ControlStream control = std::move(*opened);

  auto first = co_await read_control_message(control.reader, step);
  if (!first) co_return velm::unexpected(std::move(first.error()));
  if (!first->message.has_hello()) co_return velm::unexpected(protocol_error("expected Hello"));
  const proto::Hello& hello = first->message.hello();

  const auto version = proto::negotiate_version(
      session_protocol_version(),
      hello.has_protocol_version() ? hello.protocol_version() : proto::Version());
  if (!version) co_return velm::unexpected(SessionError(SessionError::Version{}));
  if (auto id = proto::check_hello_device_id(hello, controller.device_id); !id) {
    co_return velm::unexpected(protocol_error(id.error().message()));
  }

  std::vector<PasswordCredential> credentials = collect_password_slots(*core->credentials.lock());
  std::optional<LockoutRemaining> lockout;
  bool global_lock = false;
  {
    auto limiter = core->limiter.lock();
    lockout = limiter->lockout_remaining(controller.key, controller.address);
    global_lock = limiter->global_lock();
  }

  const bool wants_password = offers(hello, proto::AuthMethod::Password);
  const bool wants_approval = offers(hello, proto::AuthMethod::Approval);
  proto::AuthMethod::Value method = proto::AuthMethod::Unspecified;
  if (wants_password && !credentials.empty() && !global_lock) {
    if (lockout) {
      co_return co_await refuse_with(
          control, refusal(proto::AuthFailureReason::LockedOut, lockout->retry_after_ms(), 0));
    }
    method = proto::AuthMethod::Password;
  } else if (wants_approval && core->config.allow_approval) {
    method = proto::AuthMethod::Approval;
  } else {
    const auto reason = wants_password && global_lock ? proto::AuthFailureReason::LockedOut
                                                      : proto::AuthFailureReason::MethodNotAllowed;
    if (auto sent = co_await send(control, proto::make_control_message(refusal(reason, 0, 0)));
        !sent) {
      co_return velm::unexpected(std::move(sent.error()));
    }
    co_return velm::unexpected(SessionError(SessionError::Refused{reason}));
  }

  Admission admission{
      core,
      std::move(connection),
      controller,
      session_id,
      std::move(control),
      {first->body},
      hello.has_device_info() ? clone_device_info(hello.device_info()) : proto::DeviceInfo(),
      hello.requested_permissions()};

  proto::HelloAck ack;
  *ack.mutable_protocol_version() = *version;
  *ack.mutable_device_info() = clone_device_info(core->config.device_info);
  ack.add_offered_auth_methods(method);
  if (method == proto::AuthMethod::Password) {
    for (proto::PasswordSlot& slot : to_password_slots(credentials)) {
      *ack.add_password_slots() = std::move(slot);
    }
  }
  auto ack_body =
      co_await send_control_message(admission.control.writer, proto::make_control_message(ack));
  if (!ack_body) co_return velm::unexpected(std::move(ack_body.error()));
  admission.transcript.push_back(std::move(*ack_body));

  if (method == proto::AuthMethod::Password) {
    co_return co_await admit_by_password(std::move(admission), std::move(credentials));
  }
  co_return co_await admit_by_approval(std::move(admission));
}

asio::awaitable<Result> send_auth_success(ControlStream control, SessionId session_id,
                                          proto::Permissions granted, proto::DeviceInfo peer_info,
                                          bool by_password) {
  proto::AuthResult result;
  result.set_success(true);
  result.set_failure_reason(proto::AuthFailureReason::Unspecified);
  result.set_retry_after_ms(0);
  result.set_attempts_remaining(0);
  *result.mutable_granted_permissions() = granted;
  result.set_trusted(false);
  if (auto sent = co_await send(control, proto::make_control_message(result)); !sent) {
    co_return velm::unexpected(std::move(sent.error()));
  }

  proto::SessionStart start;
  start.set_session_id(std::string(session_id.begin(), session_id.end()));
  *start.mutable_permissions() = granted;
  start.set_keyboard_layout("");
  start.set_unattended(false);
  if (auto sent = co_await send(control, proto::make_control_message(start)); !sent) {
    co_return velm::unexpected(std::move(sent.error()));
  }
  co_return ControlledHandshake{std::move(control), std::move(peer_info), std::move(granted),
                                by_password};
}

}  // namespace velm::core
