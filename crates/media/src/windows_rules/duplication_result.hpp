// What the result code of a desktop-duplication acquire, or of a later GPU call on the
// capture's device, means for the capture. Plain numbers, so that the rule is tested on every
// platform; the Windows layer passes its HRESULTs.
#pragma once

#include <cstdint>

namespace velm::media::windows_rules {

// DXGI's result codes that the rule tells apart.
inline constexpr uint32_t kDxgiErrorInvalidCall = 0x887A0001;
inline constexpr uint32_t kDxgiErrorDeviceRemoved = 0x887A0005;
inline constexpr uint32_t kDxgiErrorDeviceHung = 0x887A0006;
inline constexpr uint32_t kDxgiErrorDeviceReset = 0x887A0007;
inline constexpr uint32_t kDxgiErrorAccessLost = 0x887A0026;
inline constexpr uint32_t kDxgiErrorWaitTimeout = 0x887A0027;

enum class AcquireOutcome : uint8_t {
  Frame,       // a frame is held and must be released
  TimedOut,    // nothing changed within the wait
  SourceLost,  // the duplication (or the device under it) is useless: rebuild the capture
  Failed,      // any other failure of the call
};

// True when the device itself is gone (removed, reset or hung: a driver update, a GPU
// switch, a reset): nothing made on it works again, so the capture pipeline is rebuilt on a
// new device instead of ending the stream.
bool is_device_loss(uint32_t result);

// The outcome of AcquireNextFrame's result: success (the sign bit clear) is a frame; the wait
// time-out a time-out; access lost, invalid call (the duplication became invalid) and every
// device loss SourceLost; anything else Failed.
AcquireOutcome classify_acquire_result(uint32_t result);

}  // namespace velm::media::windows_rules
