#include "velm/proto/rendezvous_messages.hpp"

#include <algorithm>
#include <limits>

namespace velm::proto {

#define VELM_CLIENT_MEMBER(Type, accessor)             \
  ClientMessage make_client_message(Type member) {     \
    ClientMessage message;                             \
    *message.mutable_##accessor() = std::move(member); \
    return message;                                    \
  }

VELM_CLIENT_MEMBER(ClientHello, clienthello)
VELM_CLIENT_MEMBER(Register, register_)
VELM_CLIENT_MEMBER(ReachabilityUpdate, reachabilityupdate)
VELM_CLIENT_MEMBER(DeviceInfoUpdate, deviceinfoupdate)
VELM_CLIENT_MEMBER(ConnectRequest, connectrequest)
VELM_CLIENT_MEMBER(IncomingAnswer, incominganswer)
VELM_CLIENT_MEMBER(ConnectFinished, connectfinished)
VELM_CLIENT_MEMBER(SessionReport, sessionreport)
VELM_CLIENT_MEMBER(ClientReport, clientreport)
VELM_CLIENT_MEMBER(PresenceQuery, presencequery)
VELM_CLIENT_MEMBER(OperatorCommandResult, operatorcommandresult)

#undef VELM_CLIENT_MEMBER

namespace {

// `raw` when it is a member number of an enumeration whose members run 0..max, else 0
// (Unspecified).
template <class Enum>
Enum member_or_unspecified(int32_t raw, Enum max) {
  if (raw < 0 || raw > static_cast<int32_t>(max)) return static_cast<Enum>(0);
  return static_cast<Enum>(raw);
}

velm::unexpected<ConnectAnswerError> answer_error(ConnectAnswerError::Kind kind) {
  return velm::unexpected(ConnectAnswerError{kind});
}

const uint8_t* bytes_of(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

}  // namespace

Register make_register(uint64_t device_id, DeviceInfo device_info,
                       std::span<const Candidate> candidates, bool relay_only, bool accept_incoming,
                       std::string signature) {
  Register message;
  message.set_device_id(device_id);
  *message.mutable_device_info() = std::move(device_info);
  if (!relay_only) message.mutable_candidates()->Add(candidates.begin(), candidates.end());
  RegisterFlags* flags = message.mutable_flags();
  flags->set_relay_only(relay_only);
  flags->set_accept_incoming(accept_incoming);
  message.set_signature(std::move(signature));
  return message;
}

SessionPurpose::Value connect_purpose(const Permissions& requested) {
  return requested.control() ? SessionPurpose::RemoteControl : SessionPurpose::ViewOnly;
}

ConnectRequest make_connect_request(uint64_t request_id, uint64_t target_device_id,
                                    std::span<const Candidate> candidates,
                                    NatMapping::Value nat_mapping, bool relay_only,
                                    const Permissions& requested) {
  ConnectRequest message;
  message.set_request_id(request_id);
  message.set_target_device_id(target_device_id);
  if (!relay_only) message.mutable_candidates()->Add(candidates.begin(), candidates.end());
  message.set_nat_mapping(nat_mapping);
  message.set_relay_only(relay_only);
  message.set_purpose(connect_purpose(requested));
  return message;
}

PresenceQuery make_presence_query(uint64_t query_id, std::span<const uint64_t> device_ids) {
  PresenceQuery message;
  message.set_query_id(query_id);
  const auto kept = device_ids.first(std::min(device_ids.size(), kMaxPresenceQueryIds));
  message.mutable_device_ids()->Add(kept.begin(), kept.end());
  return message;
}

ConnectErrorReason::Value read_connect_error_reason(int32_t raw) {
  return member_or_unspecified(raw, ConnectErrorReason::Value_MAX);
}

PresenceState::Value read_presence_state(const DevicePresence& presence) {
  return member_or_unspecified(presence.state(), PresenceState::Value_MAX);
}

DevicePlatform::Value read_platform(int32_t raw) {
  return member_or_unspecified(raw, DevicePlatform::Value_MAX);
}

std::string ConnectAnswerError::message() const {
  switch (kind) {
    case Kind::Refused:
      // Named only after the range check: the field is public and may hold any number.
      return "refused by the service: " +
             ConnectErrorReason::Value_Name(read_connect_error_reason(reason));
    case Kind::BadSessionId:
      return "bad session ID";
    case Kind::NoPeerKey:
      return "offer without a peer key";
    case Kind::EmptyAnswer:
      return "empty answer from the service";
  }
  __builtin_unreachable();
}

velm::expected<CheckedOffer, ConnectAnswerError> read_connect_response(
    const ConnectResponse& response) {
  switch (response.result_case()) {
    case ConnectResponse::kError: {
      const ConnectError& error = response.error();
      return velm::unexpected(ConnectAnswerError{ConnectAnswerError::Kind::Refused,
                                                 read_connect_error_reason(error.reason()),
                                                 error.retry_after_ms()});
    }
    case ConnectResponse::kOffer:
      break;
    case ConnectResponse::RESULT_NOT_SET:
      return answer_error(ConnectAnswerError::Kind::EmptyAnswer);
  }
  const PeerOffer& offer = response.offer();
  if (offer.session_id().size() != kSessionIdLen) {
    return answer_error(ConnectAnswerError::Kind::BadSessionId);
  }
  const PublicKey& key = offer.peer_key();
  if (!offer.has_peer_key() || key.key_case() != PublicKey::kEd25519 ||
      key.ed25519().size() != kEd25519KeyLen) {
    return answer_error(ConnectAnswerError::Kind::NoPeerKey);
  }
  return CheckedOffer{
      std::span<const uint8_t, kSessionIdLen>(bytes_of(offer.session_id()), kSessionIdLen),
      std::span<const uint8_t, kEd25519KeyLen>(bytes_of(key.ed25519()), kEd25519KeyLen),
      read_platform(offer.peer_platform()), &offer};
}

SessionReport make_session_report(std::span<const uint8_t> session_id, PeerRole::Value role,
                                  SessionReportEvent event, PathKind::Value path,
                                  const Permissions& permissions,
                                  std::optional<ConnectionFigures> figures,
                                  SessionEndCode::Value end_reason) {
  SessionReport report;
  report.set_session_id(session_id.data(), session_id.size());
  report.set_role(role);
  report.set_event(static_cast<int32_t>(event));
  report.set_path(path);
  *report.mutable_permissions() = permissions;
  bool with_figures = false;
  switch (event) {
    case SessionReportEvent::PathChosen:
    case SessionReportEvent::Started:
    case SessionReportEvent::PathChanged:
      break;
    case SessionReportEvent::AuthFailed:
      report.set_end_reason(SessionEndCode::AuthFailed);
      break;
    case SessionReportEvent::Periodic:
      with_figures = true;
      break;
    case SessionReportEvent::Ended:
      with_figures = true;
      report.set_end_reason(end_reason);
      break;
  }
  if (with_figures && figures) {
    report.set_elapsed_ms(figures->elapsed_ms);
    report.set_bytes_sent(figures->bytes_sent);
    report.set_bytes_received(figures->bytes_received);
    report.set_rtt_us(static_cast<uint32_t>(
        std::min<uint64_t>(figures->rtt_us, std::numeric_limits<uint32_t>::max())));
  }
  return report;
}

OperatorCommandResult terminate_session_result(uint64_t command_id, bool found) {
  OperatorCommandResult result;
  result.set_command_id(command_id);
  result.set_success(found);
  if (!found) result.set_detail("no such session");
  return result;
}

OperatorCommandResult sessions_ended_result(uint64_t command_id, uint64_t count) {
  OperatorCommandResult result;
  result.set_command_id(command_id);
  result.set_success(true);
  result.set_detail(std::to_string(count) + " sessions ended");
  return result;
}

OperatorCommandResult unknown_command_result(uint64_t command_id) {
  OperatorCommandResult result;
  result.set_command_id(command_id);
  result.set_success(false);
  result.set_detail("unknown command");
  return result;
}

}  // namespace velm::proto
