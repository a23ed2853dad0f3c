// ControlMessage frame bodies from a session peer: the differential decode check, then the
// reading rules of the handshake and the running session on what is accepted.
#include <cstddef>
#include <cstdint>
#include <span>

#include "message_differential.hpp"
#include "velm/proto/in_session.hpp"
#include "velm/proto/session_control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm::proto;
  auto message = fuzzing::differential_decode<ControlMessage>(std::span(data, size));
  if (!message) return 0;
  (void)require_variant(*message);
  // Accessors of an unset member return defaults, so each rule runs on every input.
  (void)check_password_slots(message->helloack());
  if (approval_wait_ms(message->approvalpending()) > kMaxApprovalTimeoutMs + kApprovalGraceMs) {
    __builtin_trap();
  }
  if (!QualityPreference::Value_IsValid(quality_mode(message->setquality()))) __builtin_trap();
  const auto reason = received_end_reason(message->sessionend());
  if (reason < SessionEndCode::NetworkLost && reason != SessionEndCode::RemoteDisconnect) {
    __builtin_trap();
  }
  if (reason > SessionEndCode::ProtocolMismatch) __builtin_trap();
  if (auto image = cursor_image(message->cursorshape())) {
    if (image->rgba.size() != uint64_t{image->width} * image->height * 4) __builtin_trap();
    // Read every byte a consumer would convert, so an over-read shows under ASan.
    uint32_t sum = 0;
    for (uint8_t byte : image->rgba) sum += byte;
    (void)sum;
  } else {
    (void)image.error().message();
  }
  return 0;
}
