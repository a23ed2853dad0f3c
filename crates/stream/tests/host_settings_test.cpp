#include "velm/stream/host/host_settings.hpp"

#include <gtest/gtest.h>

#include "velm/proto/in_session.hpp"

namespace velm::stream {
namespace {

using proto::QualityPreference;

TEST(QualitySettings, EveryModeIsDerivedFromTheBase) {
  const HostSettings bridge{std::nullopt, std::nullopt, 60, 16'000'000};
  const HostSettings capped{7u, 500'000u, 30, 2'147'483'648u};
  struct Case {
    HostSettings base;
    int mode;  // as received in SetQuality
    HostSettings expected;
  };
  const Case cases[] = {
      {bridge, 0, bridge},
      {bridge, 1, bridge},
      {bridge, 2, {std::nullopt, std::nullopt, 60, 32'000'000}},
      {bridge, 3, {std::nullopt, 1'024'000u, 60, 8'000'000}},
      {bridge, 7, bridge},                              // unknown modes count as Unspecified
      {capped, 2, {7u, 500'000u, 30, 4'294'967'295u}},  // doubling saturates
      {capped, 3, {7u, 500'000u, 30, 1'073'741'824u}},  // the smaller cap stays
  };
  for (const auto& c : cases) {
    proto::SetQuality message;
    message.set_mode(static_cast<QualityPreference::Value>(c.mode));
    EXPECT_EQ(settings_for_quality(c.base, proto::quality_mode(message)), c.expected)
        << "mode " << c.mode;
  }
}

}  // namespace
}  // namespace velm::stream
