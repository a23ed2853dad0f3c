// How an outgoing connection fails, and the small rules that both set-up directions share: the
// close code of a failed handshake and the checks of the service's offer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "velm/base/error_variant.hpp"
#include "velm/base/expected.hpp"
#include "velm/core/session/session_error.hpp"
#include "velm/core/state/session_id.hpp"
#include "velm/net/crypto/identity.hpp"
#include "velm/proto/common.pb.h"

namespace velm::core {

// The cases of OutgoingConnectError.
struct OutgoingConnectErrorCases {
  // No registration with the rendezvous service, or its answer was let go unanswered.
  struct NotRegistered {
    friend bool operator==(const NotRegistered&, const NotRegistered&) = default;
  };
  // The service answered ConnectError.
  struct Refused {
    proto::ConnectErrorReason::Value reason = proto::ConnectErrorReason::Unspecified;
    std::chrono::milliseconds retry_after{0};
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  // The service's answer, the QUIC connection or a handshake step ran out of time.
  struct Timeout {
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  // Neither a direct path nor the relay was found.
  struct NoPath {
    friend bool operator==(const NoPath&, const NoPath&) = default;
  };
  // The peer refused the authentication, or this side refused the method it offered.
  struct AuthFailed {
    proto::AuthFailureReason::Value reason = proto::AuthFailureReason::Unspecified;
    std::chrono::milliseconds retry_after{0};
    uint32_t attempts_remaining = 0;
    friend bool operator==(const AuthFailed&, const AuthFailed&) = default;
  };
  // The two ends share no protocol version.
  struct VersionIncompatible {
    friend bool operator==(const VersionIncompatible&, const VersionIncompatible&) = default;
  };
  // Anything else; the text says what failed.
  struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  using Case = std::variant<NotRegistered, Refused, Timeout, NoPath, AuthFailed,
                            VersionIncompatible, Failed>;
};

class OutgoingConnectError : public velm::ErrorVariant<OutgoingConnectErrorCases> {
 public:
  using ErrorVariant::ErrorVariant;

  // The case name, fields named in braces or the text quoted in parentheses:
  // NotRegistered, Refused { reason: TargetOffline, retry_after: 2.5s }, Failed("bad session ID").
  // The text is quoted with escapes (proto::quoted_debug_text).
  std::string debug() const;
};

// A duration as a log reads it: "0ns", "150ms", "2.5s".
std::string duration_debug(std::chrono::milliseconds duration);

// The handshake's failure as the connect's: Timeout, Failed for Closed/Stream/Protocol/Internal
// with the texts "the remote device closed the connection", the framing error's text,
// "protocol violation: {text}" and the text; VersionIncompatible; AuthFailed for Auth (a reason
// outside the enumeration reads as Unspecified) and for Refused (no retry, no attempts). Pure.
OutgoingConnectError to_outgoing_connect_error(const SessionError& error);

// The QUIC application close code of a connection whose set-up failed with `error`: Timeout 4,
// Closed 0, Stream 3, Protocol 3, Version 6, Auth 1, Refused 1, Internal 0. Pure.
uint64_t close_code_for_error(const SessionError& error);

// The offer's session ID; Failed "bad session ID" unless it holds exactly 16 bytes.
velm::expected<SessionId, OutgoingConnectError> require_session_id(const std::string& bytes);

// The offer's peer key; Failed "offer without a peer key" when `key` is null, is not the
// Ed25519 member or does not hold exactly 32 bytes.
velm::expected<net::PublicKey, OutgoingConnectError> require_peer_key(const proto::PublicKey* key);

}  // namespace velm::core
