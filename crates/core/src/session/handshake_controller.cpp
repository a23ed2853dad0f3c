#include "velm/core/session/handshake_controller.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/password_copy.hpp"
#include "session/handshake_support.hpp"
#include "velm/core/auth/pake.hpp"
#include "velm/core/session/handshake_controlled.hpp"
#include "velm/core/session/session_connection_binding.hpp"
#include "velm/net/async/blocking_job.hpp"
#include "velm/net/crypto/crypto.hpp"
#include "velm/proto/session_control.hpp"
#include "velm/proto/stream_header.hpp"
#include "velm/proto/version.hpp"

namespace velm::core {

namespace {

using Result = velm::expected<ControllerHandshake, SessionError>;
using detail::protocol_error;

// The typed password's copy for the stretching job; wiped when the job is done with it.
using detail::PasswordCopy;

using StretchOutcome = net::JobOutcome<velm::expected<PakeStart, AuthError>>;

// Stretches the typed password for every slot and starts the slot's SPAKE2 instance, on the
// blocking pool: all slots in one job when the core stretches one slot at a time, otherwise
// each slot in a job of its own, the rounds plan_stretch_rounds makes running side by side.
// The first jobs start with the object, so the stretch runs while the handshake reads on; the
// rest start as outcome() reaches their round. The instances and messages come in slot order,
// and the error is that of the first failing slot in slot order, whichever finished first.
// Every job owns its slot and shares the typed password, which the last job to finish wipes;
// a cancelled or failed handshake leaves them nothing of its own to touch.
class SlotStretching {
 public:
  SlotStretching(const CoreShared& core, PasswordCopy typed, std::vector<proto::PasswordSlot> slots,
                 const net::PublicKey& peer)
      : executor_(core.executor), blocking_(core.blocking) {
    const net::PublicKey own = core.identity->public_key();
    if (!core.config.parallel_stretching) {
      auto all = [typed = std::move(typed), slots = std::move(slots), own, peer] {
        return start_pake_controller(typed.text(), slots, own, peer);
      };
      whole_.emplace(net::start_blocking(executor_, blocking_, std::move(all)));
      return;
    }
    // Checked before any stretch starts, as the one-job order does for its first slot: a bad
    // slot costs nothing.
    for (const proto::PasswordSlot& slot : slots) {
      if (!stretch_parameters_acceptable(stretch_parameters_of(slot))) {
        refused_ = true;
        return;
      }
    }
    password_ = std::make_shared<const PasswordCopy>(std::move(typed));
    ids_ = std::make_shared<const PakeIdentities>(make_pake_identities(own, peer));
    rounds_ = plan_stretch_rounds(slots);
    slots_ = std::move(slots);
    if (!rounds_.empty()) start_round(0);
  }

  // The stretched slots, once every job has finished. Called once.
  asio::awaitable<StretchOutcome> outcome() {
    if (refused_) {
      co_return velm::expected<PakeStart, AuthError>(
          velm::unexpected(AuthError(AuthError::BadParameters{})));
    }
    if (whole_) co_return co_await net::job_outcome(*whole_);
    PakeStart out;
    for (size_t round = 0; round < rounds_.size(); ++round) {
      if (round > 0) start_round(round);
      // Every job of the round runs already; waiting in slot order costs no time.
      for (auto& job : running_) {
        auto outcome = co_await net::job_outcome(job);
        if (!outcome || !*outcome) co_return outcome;
        append_pake_start(out, std::move(**outcome));
      }
    }
    co_return velm::expected<PakeStart, AuthError>(std::move(out));
  }

 private:
  void start_round(size_t round) {
    running_.clear();
    running_.reserve(rounds_[round].size());
    for (const size_t index : rounds_[round]) {
      auto one = [password = password_, ids = ids_, slot = slots_[index]] {
        return start_pake_controller_slot(password->text(), slot, *ids);
      };
      running_.push_back(net::start_blocking(executor_, blocking_, std::move(one)));
    }
  }

  asio::any_io_executor executor_;
  asio::any_io_executor blocking_;
  bool refused_ = false;  // a slot's parameters are unacceptable; nothing was started
  std::optional<net::OneshotReceiver<StretchOutcome>> whole_;  // the one job of the serial order
  std::shared_ptr<const PasswordCopy> password_;
  std::shared_ptr<const PakeIdentities> ids_;
  std::vector<proto::PasswordSlot> slots_;
  std::vector<std::vector<size_t>> rounds_;
  std::vector<net::OneshotReceiver<StretchOutcome>> running_;  // the current round's jobs
};

SessionError refused_by_peer(const proto::AuthResult& result) {
  return SessionError(SessionError::Auth{result});
}

// The end of the exchange: a refusal ends with Auth; success must be followed by SessionStart
// of this very session.
asio::awaitable<Result> finish(ControlStream control, const proto::AuthResult& result,
                               std::chrono::nanoseconds step, SessionId session_id,
                               proto::DeviceInfo peer_info, std::string sas) {
  if (!result.success()) co_return velm::unexpected(refused_by_peer(result));
  auto got = co_await read_control_message(control.reader, step);
  if (!got) co_return velm::unexpected(std::move(got.error()));
  if (!got->message.has_sessionstart()) {
    co_return velm::unexpected(protocol_error("expected SessionStart"));
  }
  const proto::SessionStart& start = got->message.sessionstart();
  if (auto checked = proto::check_session_start(start, session_id); !checked) {
    co_return velm::unexpected(protocol_error(checked.error().message()));
  }
  proto::Permissions permissions;
  if (start.has_permissions()) {
    permissions = start.permissions();
  } else if (result.has_granted_permissions()) {
    permissions = result.granted_permissions();
  }
  co_return ControllerHandshake{std::move(control), std::move(peer_info), std::move(sas),
                                std::move(permissions)};
}

struct Exchange {
  std::shared_ptr<CoreShared> core;
  SessionId session_id{};
  net::PublicKey peer_key{};
  ControlStream control;
  std::vector<FrameBody> transcript;
  SessionBinding binding{};
  std::string sas;
  proto::DeviceInfo peer_info;
};

asio::awaitable<Result> prove_password(Exchange x, const proto::HelloAck& ack,
                                       std::string& password) {
  const std::chrono::nanoseconds step = x.core->timings.handshake_step;
  PasswordCopy typed(password);
  if (ack.password_slots_size() < 1 || ack.password_slots_size() > proto::kMaxPasswordSlots) {
    co_return velm::unexpected(protocol_error("bad password slots"));
  }
  std::vector<proto::PasswordSlot> slots(ack.password_slots().begin(), ack.password_slots().end());
  // The slots are all the stretch needs: it runs while the device's PakeMessages come in.
  SlotStretching stretching(*x.core, std::move(typed), std::move(slots), x.peer_key);

  std::vector<proto::PakeMessage> received;
  for (int i = 0; i < ack.password_slots_size(); ++i) {
    auto got = co_await read_control_message(x.control.reader, step);
    if (!got) co_return velm::unexpected(std::move(got.error()));
    if (got->message.has_authresult()) {
      co_return velm::unexpected(refused_by_peer(got->message.authresult()));
    }
    if (!got->message.has_pakemessage()) {
      co_return velm::unexpected(protocol_error("expected PakeMessage"));
    }
    received.push_back(got->message.pakemessage());
    x.transcript.push_back(std::move(got->body));
  }

  auto started = co_await stretching.outcome();
  if (!started) co_return velm::unexpected(SessionError(SessionError::Internal{started.error()}));
  if (!*started) co_return velm::unexpected(protocol_error("unacceptable password parameters"));
  PakeStart& pake = **started;

  for (const proto::PakeMessage& message : pake.messages) {
    auto body =
        co_await send_control_message(x.control.writer, proto::make_control_message(message));
    if (!body) co_return velm::unexpected(std::move(body.error()));
    x.transcript.push_back(std::move(*body));
  }

  const net::Digest transcript_hash = hash_transcript(x.transcript);
  auto finished =
      finish_pake_controller(std::move(pake.instances), received, x.binding, transcript_hash);
  if (!finished) co_return velm::unexpected(protocol_error("bad PakeMessage"));
  for (const proto::PakeConfirm& confirm : finished->confirms) {
    auto body =
        co_await send_control_message(x.control.writer, proto::make_control_message(confirm));
    if (!body) co_return velm::unexpected(std::move(body.error()));
  }

  bool confirmed = false;
  for (;;) {
    auto got = co_await read_control_message(x.control.reader, step);
    if (!got) co_return velm::unexpected(std::move(got.error()));
    const proto::ControlMessage& message = got->message;
    if (message.has_pakeconfirm()) {
      if (!verify_controlled_confirm(finished->kept, message.pakeconfirm(), transcript_hash)) {
        co_return velm::unexpected(
            protocol_error("the remote device failed password confirmation"));
      }
      confirmed = true;
    } else if (message.has_totprequired()) {
      co_return velm::unexpected(SessionError(
          SessionError::Internal{"two-factor authentication is not supported by this version"}));
    } else if (message.has_authresult()) {
      if (message.authresult().success() && !confirmed) {
        co_return velm::unexpected(protocol_error("success without password confirmation"));
      }
      co_return co_await finish(std::move(x.control), message.authresult(), step, x.session_id,
                                std::move(x.peer_info), std::move(x.sas));
    } else {
      co_return velm::unexpected(protocol_error("unexpected message during authentication"));
    }
  }
}

asio::awaitable<Result> await_approval(Exchange x) {
  const std::chrono::nanoseconds step = x.core->timings.handshake_step;
  auto got = co_await read_control_message(x.control.reader, step);
  if (!got) co_return velm::unexpected(std::move(got.error()));
  if (got->message.has_approvalpending()) {
    emit_event(*x.core, {EngineEvent::AwaitingApproval{x.session_id, x.sas}});
    const uint32_t timeout_ms =
        std::min(got->message.approvalpending().timeout_ms(), proto::kMaxApprovalTimeoutMs);
    got = co_await read_control_message(x.control.reader,
                                        std::chrono::milliseconds(timeout_ms) + step);
    if (!got) co_return velm::unexpected(std::move(got.error()));
    if (!got->message.has_authresult()) {
      co_return velm::unexpected(protocol_error("expected AuthResult"));
    }
  } else if (!got->message.has_authresult()) {
    co_return velm::unexpected(protocol_error("expected ApprovalPending"));
  }
  co_return co_await finish(std::move(x.control), got->message.authresult(), step, x.session_id,
                            std::move(x.peer_info), std::move(x.sas));
}

}  // namespace

asio::awaitable<Result> handshake_controller(std::shared_ptr<CoreShared> core,
                                             SharedSessionConnection connection,
                                             OutgoingSession session) {
  if (!core->identity) {
    co_return velm::unexpected(SessionError(SessionError::Internal{"no device identity"}));
  }
  const std::chrono::nanoseconds step = core->timings.handshake_step;

  auto stream = co_await connection->open_stream();
  if (!stream) co_return velm::unexpected(SessionError(SessionError::Closed{}));
  net::FramedWriter writer(std::move(stream->send), kControlFrameLimit);
  if (auto header =
          co_await writer.write_message(proto::make_stream_header(proto::StreamKind::Control));
      !header) {
    co_return velm::unexpected(SessionError(SessionError::Stream{std::move(header.error())}));
  }
  Exchange x{core,
             session.session_id,
             session.peer_key,
             ControlStream{net::FramedReader(std::move(stream->receive), kControlFrameLimit),
                           std::move(writer)},
             {},
             {},
             {},
             {}};

  auto binding = co_await export_session_binding(*connection);
  if (!binding) co_return velm::unexpected(std::move(binding.error()));
  x.binding = *binding;
  auto sas = sas_text_for(x.binding);
  if (!sas) co_return velm::unexpected(std::move(sas.error()));
  x.sas = std::move(*sas);

  const bool with_password = session.password.has_value();
  const auto method = with_password ? proto::AuthMethod::Password : proto::AuthMethod::Approval;
  proto::Hello hello;
  *hello.mutable_protocol_version() = session_protocol_version();
  hello.set_device_id(session.device_id);
  *hello.mutable_device_info() = clone_device_info(core->config.device_info);
  *hello.mutable_requested_permissions() = session.requested;
  hello.mutable_requested_permissions()->set_view(true);
  hello.add_supported_auth_methods(method);
  auto hello_body =
      co_await send_control_message(x.control.writer, proto::make_control_message(hello));
  if (!hello_body) co_return velm::unexpected(std::move(hello_body.error()));
  x.transcript.push_back(std::move(*hello_body));

  auto got = co_await read_control_message(x.control.reader, step);
  if (!got) co_return velm::unexpected(std::move(got.error()));
  if (got->message.has_authresult()) {
    co_return velm::unexpected(refused_by_peer(got->message.authresult()));
  }
  if (!got->message.has_helloack()) co_return velm::unexpected(protocol_error("expected HelloAck"));
  const proto::HelloAck ack = got->message.helloack();
  x.transcript.push_back(std::move(got->body));

  if (!proto::negotiate_version(session_protocol_version(), ack.has_protocol_version()
                                                                ? ack.protocol_version()
                                                                : proto::Version())) {
    co_return velm::unexpected(SessionError(SessionError::Version{}));
  }
  const auto offered = ack.offered_auth_methods_size() > 0 ? ack.offered_auth_methods(0)
                                                           : proto::AuthMethod::Unspecified;
  if (offered != method) {
    co_return velm::unexpected(
        SessionError(SessionError::Refused{proto::AuthFailureReason::MethodNotAllowed}));
  }
  x.peer_info = ack.has_device_info() ? clone_device_info(ack.device_info()) : proto::DeviceInfo();

  if (with_password) {
    co_return co_await prove_password(std::move(x), ack, *session.password);
  }
  co_return co_await await_approval(std::move(x));
}

}  // namespace velm::core
