#include "windows_rules/duplication_result.hpp"

namespace velm::media::windows_rules {

bool is_device_loss(uint32_t result) {
  return result == kDxgiErrorDeviceRemoved || result == kDxgiErrorDeviceReset ||
         result == kDxgiErrorDeviceHung;
}

AcquireOutcome classify_acquire_result(uint32_t result) {
  if ((result & 0x80000000u) == 0) return AcquireOutcome::Frame;
  if (result == kDxgiErrorWaitTimeout) return AcquireOutcome::TimedOut;
  if (result == kDxgiErrorAccessLost || result == kDxgiErrorInvalidCall || is_device_loss(result)) {
    return AcquireOutcome::SourceLost;
  }
  return AcquireOutcome::Failed;
}

}  // namespace velm::media::windows_rules
