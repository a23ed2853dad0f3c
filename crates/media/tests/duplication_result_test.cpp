#include "windows_rules/duplication_result.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace velm::media::windows_rules {
namespace {

TEST(DuplicationResult, LostDeviceRebuildsCaptureLikeLostAccess) {
  struct Case {
    uint32_t result;
    AcquireOutcome outcome;
    bool device_loss;
  };
  const Case cases[] = {
      {0x00000000, AcquireOutcome::Frame, false},  // S_OK
      {0x087A0001, AcquireOutcome::Frame, false},  // DXGI_STATUS_OCCLUDED
      {kDxgiErrorWaitTimeout, AcquireOutcome::TimedOut, false},
      {kDxgiErrorAccessLost, AcquireOutcome::SourceLost, false},    // desktop switch, mode change
      {kDxgiErrorInvalidCall, AcquireOutcome::SourceLost, false},   // duplication invalid
      {kDxgiErrorDeviceRemoved, AcquireOutcome::SourceLost, true},  // driver update, GPU switch
      {kDxgiErrorDeviceReset, AcquireOutcome::SourceLost, true},
      {kDxgiErrorDeviceHung, AcquireOutcome::SourceLost, true},
      {0x80070005, AcquireOutcome::Failed, false},  // E_ACCESSDENIED
      {0x80004005, AcquireOutcome::Failed, false},  // E_FAIL
      {0x887A0004, AcquireOutcome::Failed, false},  // DXGI_ERROR_UNSUPPORTED
      {0x887A0022, AcquireOutcome::Failed, false},  // DXGI_ERROR_NOT_CURRENTLY_AVAILABLE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.result);
    EXPECT_EQ(classify_acquire_result(c.result), c.outcome);
    EXPECT_EQ(is_device_loss(c.result), c.device_loss);
  }
}

}  // namespace
}  // namespace velm::media::windows_rules
