#include "velm/proto/session_control.hpp"

#include <algorithm>
#include <cstring>

namespace velm::proto {

#define VELM_CONTROL_VARIANT(Type, accessor)            \
  ControlMessage make_control_message(Type variant) {   \
    ControlMessage message;                             \
    *message.mutable_##accessor() = std::move(variant); \
    return message;                                     \
  }

VELM_CONTROL_VARIANT(Hello, hello)
VELM_CONTROL_VARIANT(HelloAck, helloack)
VELM_CONTROL_VARIANT(PakeMessage, pakemessage)
VELM_CONTROL_VARIANT(PakeConfirm, pakeconfirm)
VELM_CONTROL_VARIANT(ApprovalPending, approvalpending)
VELM_CONTROL_VARIANT(TotpRequired, totprequired)
VELM_CONTROL_VARIANT(TotpResponse, totpresponse)
VELM_CONTROL_VARIANT(AuthResult, authresult)
VELM_CONTROL_VARIANT(SessionStart, sessionstart)
VELM_CONTROL_VARIANT(PermissionsChanged, permissionschanged)
VELM_CONTROL_VARIANT(DisplayList, displaylist)
VELM_CONTROL_VARIANT(SelectDisplay, selectdisplay)
VELM_CONTROL_VARIANT(SetQuality, setquality)
VELM_CONTROL_VARIANT(KeyboardConfig, keyboardconfig)
VELM_CONTROL_VARIANT(KeyboardLayoutChanged, keyboardlayoutchanged)
VELM_CONTROL_VARIANT(CursorShape, cursorshape)
VELM_CONTROL_VARIANT(ChatMessage, chatmessage)
VELM_CONTROL_VARIANT(ChatTyping, chattyping)
VELM_CONTROL_VARIANT(RemoteAction, remoteaction)
VELM_CONTROL_VARIANT(RemoteActionResult, remoteactionresult)
VELM_CONTROL_VARIANT(SessionNotice, sessionnotice)
VELM_CONTROL_VARIANT(ReconnectTicket, reconnectticket)
VELM_CONTROL_VARIANT(SessionEnd, sessionend)

#undef VELM_CONTROL_VARIANT

namespace {

velm::unexpected<ControlCheckError> refuse(ControlCheckError::Kind kind) {
  return velm::unexpected(ControlCheckError{kind});
}

}  // namespace

std::string_view ControlCheckError::message() const {
  switch (kind) {
    case Kind::EmptyControlMessage:
      return "empty control message";
    case Kind::BadPasswordSlots:
      return "bad password slots";
    case Kind::UnacceptablePasswordParameters:
      return "unacceptable password parameters";
    case Kind::SessionStartForAnotherSession:
      return "SessionStart for another session";
    case Kind::HelloFromAnotherDeviceId:
      return "Hello from another device ID";
  }
  __builtin_unreachable();
}

velm::expected<void, ControlCheckError> require_variant(const ControlMessage& message) {
  if (message.kind_case() == ControlMessage::KIND_NOT_SET) {
    return refuse(ControlCheckError::Kind::EmptyControlMessage);
  }
  return {};
}

velm::expected<void, ControlCheckError> check_password_slot(const PasswordSlot& slot) {
  const bool usable = slot.salt().size() == kPasswordSaltLen &&
                      slot.argon2_memory_kib() >= kMinArgon2MemoryKib &&
                      slot.argon2_memory_kib() <= kMaxArgon2MemoryKib &&
                      slot.argon2_iterations() >= kMinArgon2Iterations &&
                      slot.argon2_iterations() <= kMaxArgon2Iterations &&
                      slot.argon2_parallelism() >= kMinArgon2Parallelism &&
                      slot.argon2_parallelism() <= kMaxArgon2Parallelism;
  if (!usable) return refuse(ControlCheckError::Kind::UnacceptablePasswordParameters);
  return {};
}

velm::expected<void, ControlCheckError> check_password_slots(const HelloAck& ack) {
  const int count = ack.password_slots_size();
  if (count < 1 || count > kMaxPasswordSlots) {
    return refuse(ControlCheckError::Kind::BadPasswordSlots);
  }
  for (const PasswordSlot& slot : ack.password_slots()) {
    if (auto ok = check_password_slot(slot); !ok) return ok;
  }
  return {};
}

velm::expected<void, ControlCheckError> check_session_start(const SessionStart& start,
                                                            std::span<const uint8_t> session_id) {
  const std::string& got = start.session_id();
  constexpr size_t kSessionIdLen = 16;
  const bool same = got.size() == kSessionIdLen && session_id.size() == kSessionIdLen &&
                    std::memcmp(got.data(), session_id.data(), kSessionIdLen) == 0;
  if (!same) return refuse(ControlCheckError::Kind::SessionStartForAnotherSession);
  return {};
}

velm::expected<void, ControlCheckError> check_hello_device_id(const Hello& hello,
                                                              uint64_t expected_device_id) {
  if (hello.device_id() != expected_device_id) {
    return refuse(ControlCheckError::Kind::HelloFromAnotherDeviceId);
  }
  return {};
}

uint32_t approval_wait_ms(const ApprovalPending& pending) {
  return std::min(pending.timeout_ms(), kMaxApprovalTimeoutMs) + kApprovalGraceMs;
}

}  // namespace velm::proto
