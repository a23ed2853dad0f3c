#include "windows_rules/display_rotation.hpp"

#include <gtest/gtest.h>

namespace velm::media::windows_rules {
namespace {

TEST(DisplayRotation, TurnsTheDuplicatedImageUprightAndSizesTheEncodedPicture) {
  struct Case {
    uint32_t dxgi_rotation;
    DisplayRotation rotation;
    uint32_t processor_rotation;
    PictureSize upright;  // of a 1920 x 1080 duplicated image
  };
  const Case cases[] = {
      {0, DisplayRotation::Identity, 0, {1920, 1080}},  // unspecified
      {1, DisplayRotation::Identity, 0, {1920, 1080}},
      {2, DisplayRotation::Rotate90, 1, {1080, 1920}},   // portrait
      {3, DisplayRotation::Rotate180, 2, {1920, 1080}},  // upside down
      {4, DisplayRotation::Rotate270, 3, {1080, 1920}},  // portrait, turned the other way
      {5, DisplayRotation::Identity, 0, {1920, 1080}},   // outside the range
      {0xFFFFFFFF, DisplayRotation::Identity, 0, {1920, 1080}},
  };
  for (const auto& c : cases) {
    const DisplayRotation rotation = display_rotation_from_dxgi(c.dxgi_rotation);
    EXPECT_EQ(rotation, c.rotation) << c.dxgi_rotation;
    EXPECT_EQ(video_processor_rotation(rotation), c.processor_rotation) << c.dxgi_rotation;
    EXPECT_EQ(upright_size(1920, 1080, rotation), c.upright) << c.dxgi_rotation;
  }
}

}  // namespace
}  // namespace velm::media::windows_rules
