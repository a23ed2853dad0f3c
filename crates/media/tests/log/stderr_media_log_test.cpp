// The standard-error binding of the media log, which programs without the system's logging
// (the Windows media probe) link. Its own test program: a program links one binding.
#include "velm/media/stderr_media_log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velm::media {
namespace {

constexpr std::string_view kTarget = "velm_media::windows::mf";

std::string logged(MediaLogLevel level, std::initializer_list<MediaLogField> fields = {}) {
  testing::internal::CaptureStderr();
  media_log(level, kTarget, "hardware encoder ready", fields);
  return testing::internal::GetCapturedStderr();
}

TEST(StderrMediaLog, OneLinePerRecordWithLevelTargetMessageAndFields) {
  set_media_log_threshold(MediaLogLevel::Info);
  EXPECT_EQ(logged(MediaLogLevel::Info, {{"encoder", "NVIDIA H.264 Encoder MFT"}, {"fps", "60"}}),
            "info velm_media::windows::mf: hardware encoder ready "
            "encoder=NVIDIA H.264 Encoder MFT fps=60\n");
  EXPECT_EQ(logged(MediaLogLevel::Error),
            "error velm_media::windows::mf: hardware encoder ready\n");
}

TEST(StderrMediaLog, RecordsBelowTheThresholdAreDropped) {
  struct Case {
    MediaLogLevel threshold;
    MediaLogLevel level;
    bool written;
  };
  const Case cases[] = {
      {MediaLogLevel::Info, MediaLogLevel::Debug, false},
      {MediaLogLevel::Info, MediaLogLevel::Info, true},
      {MediaLogLevel::Warn, MediaLogLevel::Info, false},
      {MediaLogLevel::Warn, MediaLogLevel::Warn, true},
      {MediaLogLevel::Warn, MediaLogLevel::Error, true},
      {MediaLogLevel::Debug, MediaLogLevel::Debug, true},
      {MediaLogLevel::Error, MediaLogLevel::Warn, false},
  };
  for (const auto& c : cases) {
    set_media_log_threshold(c.threshold);
    EXPECT_EQ(media_log_enabled(c.level, kTarget), c.written);
    EXPECT_EQ(!logged(c.level).empty(), c.written);
  }
  set_media_log_threshold(MediaLogLevel::Info);
}

}  // namespace
}  // namespace velm::media
