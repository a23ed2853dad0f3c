// The session control stream's envelope and the checks a receiver applies to the handshake
// messages it reads.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "velm/base/expected.hpp"
#include "velm/proto/session_control.pb.h"

namespace velm::proto {

// A ControlMessage holding exactly `variant`.
ControlMessage make_control_message(Hello variant);
ControlMessage make_control_message(HelloAck variant);
ControlMessage make_control_message(PakeMessage variant);
ControlMessage make_control_message(PakeConfirm variant);
ControlMessage make_control_message(ApprovalPending variant);
ControlMessage make_control_message(TotpRequired variant);
ControlMessage make_control_message(TotpResponse variant);
ControlMessage make_control_message(AuthResult variant);
ControlMessage make_control_message(SessionStart variant);
ControlMessage make_control_message(PermissionsChanged variant);
ControlMessage make_control_message(DisplayList variant);
ControlMessage make_control_message(SelectDisplay variant);
ControlMessage make_control_message(SetQuality variant);
ControlMessage make_control_message(KeyboardConfig variant);
ControlMessage make_control_message(KeyboardLayoutChanged variant);
ControlMessage make_control_message(CursorShape variant);
ControlMessage make_control_message(ChatMessage variant);
ControlMessage make_control_message(ChatTyping variant);
ControlMessage make_control_message(RemoteAction variant);
ControlMessage make_control_message(RemoteActionResult variant);
ControlMessage make_control_message(SessionNotice variant);
ControlMessage make_control_message(ReconnectTicket variant);
ControlMessage make_control_message(SessionEnd variant);

// Bounds of an advertised PasswordSlot that a controller can stretch a password with (all
// inclusive).
inline constexpr size_t kPasswordSaltLen = 16;
inline constexpr uint32_t kMinArgon2MemoryKib = 8'192;
inline constexpr uint32_t kMaxArgon2MemoryKib = 262'144;
inline constexpr uint32_t kMinArgon2Iterations = 1;
inline constexpr uint32_t kMaxArgon2Iterations = 10;
inline constexpr uint32_t kMinArgon2Parallelism = 1;
inline constexpr uint32_t kMaxArgon2Parallelism = 8;
// A HelloAck for the password way carries 1 to this many slots.
inline constexpr int kMaxPasswordSlots = 4;

// The longest a controller waits for the AuthResult after ApprovalPending, before the 10 s
// allowance for the network is added.
inline constexpr uint32_t kMaxApprovalTimeoutMs = 300'000;
inline constexpr uint32_t kApprovalGraceMs = 10'000;

// A handshake message a receiver refuses; message() is the protocol error's text.
struct ControlCheckError {
  enum class Kind {
    EmptyControlMessage,             // "empty control message"
    BadPasswordSlots,                // "bad password slots"
    UnacceptablePasswordParameters,  // "unacceptable password parameters"
    SessionStartForAnotherSession,   // "SessionStart for another session"
    HelloFromAnotherDeviceId,        // "Hello from another device ID"
  };
  Kind kind;

  std::string_view message() const;
  friend bool operator==(const ControlCheckError&, const ControlCheckError&) = default;
};

// A decoded envelope without a variant (an empty body, or only unknown fields) is refused.
velm::expected<void, ControlCheckError> require_variant(const ControlMessage& message);

// One slot's parameters against the bounds above.
velm::expected<void, ControlCheckError> check_password_slot(const PasswordSlot& slot);

// The password way's HelloAck: 1 to 4 slots (else BadPasswordSlots, checked first), each
// within the bounds (else UnacceptablePasswordParameters).
velm::expected<void, ControlCheckError> check_password_slots(const HelloAck& ack);

// The SessionStart must carry exactly the 16-byte session ID of the connection.
velm::expected<void, ControlCheckError> check_session_start(const SessionStart& start,
                                                            std::span<const uint8_t> session_id);

// The controlled side requires Hello.device_id to be the ID of the pending offer.
velm::expected<void, ControlCheckError> check_hello_device_id(const Hello& hello,
                                                              uint64_t expected_device_id);

// How long a controller waits for the AuthResult after `pending`, in ms: the lesser of
// timeout_ms and 300,000, plus 10,000.
uint32_t approval_wait_ms(const ApprovalPending& pending);

}  // namespace velm::proto
