// How the device fills and reads the rendezvous messages: the envelope constructors, the
// checks on a connect answer, clamping of open enumerations that the core acts on, and the
// session-report and operator-command-result rules.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "velm/base/expected.hpp"
#include "velm/proto/rendezvous.pb.h"

namespace velm::proto {

// Body limit of the rendezvous stream, both directions.
inline constexpr uint64_t kRendezvousMaxFrameLen = 65'536;
// A PresenceQuery carries at most this many device IDs.
inline constexpr size_t kMaxPresenceQueryIds = 256;
inline constexpr size_t kSessionIdLen = 16;
inline constexpr size_t kEd25519KeyLen = 32;

// A ClientMessage holding exactly `member`.
ClientMessage make_client_message(ClientHello member);
ClientMessage make_client_message(Register member);
ClientMessage make_client_message(ReachabilityUpdate member);
ClientMessage make_client_message(DeviceInfoUpdate member);
ClientMessage make_client_message(ConnectRequest member);
ClientMessage make_client_message(IncomingAnswer member);
ClientMessage make_client_message(ConnectFinished member);
ClientMessage make_client_message(SessionReport member);
ClientMessage make_client_message(ClientReport member);
ClientMessage make_client_message(PresenceQuery member);
ClientMessage make_client_message(OperatorCommandResult member);

// A Register with `flags` always present (a zero-length field when both are false) and no
// candidates when the device is relay-only.
Register make_register(uint64_t device_id, DeviceInfo device_info,
                       std::span<const Candidate> candidates, bool relay_only, bool accept_incoming,
                       std::string signature);

// RemoteControl when `requested` includes control, otherwise ViewOnly.
SessionPurpose::Value connect_purpose(const Permissions& requested);

// A ConnectRequest for `requested` permissions; candidates are left out when relay-only.
ConnectRequest make_connect_request(uint64_t request_id, uint64_t target_device_id,
                                    std::span<const Candidate> candidates,
                                    NatMapping::Value nat_mapping, bool relay_only,
                                    const Permissions& requested);

// A PresenceQuery for the first kMaxPresenceQueryIds of `device_ids`.
PresenceQuery make_presence_query(uint64_t query_id, std::span<const uint64_t> device_ids);

// Open enumerations as the core acts on them: any number without a member (negative too)
// reads as Unspecified. The raw number is range-checked, never used as an index.
ConnectErrorReason::Value read_connect_error_reason(int32_t raw);
PresenceState::Value read_presence_state(const DevicePresence& presence);
DevicePlatform::Value read_platform(int32_t raw);

// Why a ConnectResponse does not let the connect go on.
struct ConnectAnswerError {
  enum class Kind {
    Refused,       // an Error member: reason (clamped) and retry_after_ms apply
    BadSessionId,  // "bad session ID"
    NoPeerKey,     // "offer without a peer key"
    EmptyAnswer,   // "empty answer from the service"
  };
  Kind kind;
  ConnectErrorReason::Value reason = ConnectErrorReason::Unspecified;
  uint32_t retry_after_ms = 0;

  // Refused reads "refused by the service: {reason member name}".
  std::string message() const;
  friend bool operator==(const ConnectAnswerError&, const ConnectAnswerError&) = default;
};

// A PeerOffer that passed the checks; `offer` points into the response it was read from.
struct CheckedOffer {
  std::span<const uint8_t, kSessionIdLen> session_id;
  std::span<const uint8_t, kEd25519KeyLen> peer_key;
  DevicePlatform::Value peer_platform;  // clamped
  const PeerOffer* offer;               // candidates, relay, check_key
};

// Reads the answer to a ConnectRequest: an Error member refuses (reason above 8 or negative
// read as Unspecified); an Offer needs a 16-byte session_id and a 32-byte Ed25519 peer_key;
// no member at all is EmptyAnswer.
velm::expected<CheckedOffer, ConnectAnswerError> read_connect_response(
    const ConnectResponse& response);

// SessionReport.event: what the report marks.
enum class SessionReportEvent : int32_t {
  PathChosen = 1,
  Started = 2,
  AuthFailed = 3,
  PathChanged = 4,
  Periodic = 5,
  Ended = 6,
};

// Figures of the session's QUIC connection, unsaturated.
struct ConnectionFigures {
  uint64_t elapsed_ms;
  uint64_t bytes_sent;
  uint64_t bytes_received;
  uint64_t rtt_us;  // written saturated at 2^32 - 1
};

// A SessionReport by the rules of its event: connection figures only for Periodic and Ended
// (and only when `figures` is given), end_reason AuthFailed for AuthFailed, `end_reason` for
// Ended, 0 otherwise. `role` is written with PeerRole's numbers.
SessionReport make_session_report(std::span<const uint8_t> session_id, PeerRole::Value role,
                                  SessionReportEvent event, PathKind::Value path,
                                  const Permissions& permissions,
                                  std::optional<ConnectionFigures> figures,
                                  SessionEndCode::Value end_reason);

// Answers to an OperatorCommand. TerminateSession: success with an empty detail when an
// offer or session was found, else failure "no such session".
OperatorCommandResult terminate_session_result(uint64_t command_id, bool found);
// TerminateAllSessions and DeviceBlocked: success, "{count} sessions ended".
OperatorCommandResult sessions_ended_result(uint64_t command_id, uint64_t count);
// No action, or one this version does not know: failure "unknown command".
OperatorCommandResult unknown_command_result(uint64_t command_id);

}  // namespace velm::proto
