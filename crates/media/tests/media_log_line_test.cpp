#include "log/media_log_line.hpp"

#include <gtest/gtest.h>

namespace velm::media {
namespace {

TEST(MediaLogLine, MessageThenFieldsInOrder) {
  EXPECT_EQ(media_log_line("hardware encoder ready", {}), "hardware encoder ready");
  EXPECT_EQ(media_log_line("hardware encoder ready",
                           {{"encoder", "NVIDIA H.264 Encoder MFT"}, {"width", "1920"}}),
            "hardware encoder ready encoder=NVIDIA H.264 Encoder MFT width=1920");
  EXPECT_EQ(media_log_line("", {{"key", ""}}), " key=");
}

TEST(MediaLogLine, LevelNames) {
  EXPECT_EQ(media_log_level_name(MediaLogLevel::Debug), "debug");
  EXPECT_EQ(media_log_level_name(MediaLogLevel::Info), "info");
  EXPECT_EQ(media_log_level_name(MediaLogLevel::Warn), "warn");
  EXPECT_EQ(media_log_level_name(MediaLogLevel::Error), "error");
}

}  // namespace
}  // namespace velm::media
