// The error of the handshakes, the session set-up and control-stream message I/O.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "velm/base/error_variant.hpp"
#include "velm/net/framing/framing.hpp"
#include "velm/proto/common.pb.h"
#include "velm/proto/session_control.pb.h"

namespace velm::core {

// The cases of SessionError.
struct SessionErrorCases {
  // A step did not finish within its time limit.
  struct Timeout {
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  // The stream or the connection closed before the step finished.
  struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  // Reading or writing a control frame failed.
  struct Stream {
    net::FramedError error;
    friend bool operator==(const Stream&, const Stream&) = default;
  };
  // The peer sent what the protocol does not allow here; the text says what was expected.
  struct Protocol {
    std::string text;
    friend bool operator==(const Protocol&, const Protocol&) = default;
  };
  // No protocol version in common.
  struct Version {
    friend bool operator==(const Version&, const Version&) = default;
  };
  // The failing AuthResult, whole: the peer's (controller side) or the one sent (controlled).
  struct Auth {
    proto::AuthResult result;
    friend bool operator==(const Auth& a, const Auth& b) {
      return a.result.SerializeAsString() == b.result.SerializeAsString();
    }
  };
  // Refused before any attempt (for instance MethodNotAllowed).
  struct Refused {
    proto::AuthFailureReason::Value reason;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  // A local failure or an unsupported request; the text describes it.
  struct Internal {
    std::string text;
    friend bool operator==(const Internal&, const Internal&) = default;
  };
  using Case = std::variant<Timeout, Closed, Stream, Protocol, Version, Auth, Refused, Internal>;
};

class SessionError : public velm::ErrorVariant<SessionErrorCases> {
 public:
  using ErrorVariant::ErrorVariant;

  // For log fields: the case name, then the payload in parentheses: Protocol("empty control
  // message"), Stream(Framing(TooLarge { ... })), Stream(Io(...)), Stream(Truncated),
  // Auth(AuthResult { ... }), Refused(MethodNotAllowed).
  std::string debug() const;
};

}  // namespace velm::core
