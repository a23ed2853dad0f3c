#include "windows_rules/dxgi_pointer_shape.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace velm::media::windows_rules {
namespace {

using Rgba = std::array<uint8_t, 4>;

Rgba pixel_at(const PointerShape& shape, uint32_t row, uint32_t column) {
  const size_t at = (size_t{row} * shape.width + column) * 4;
  return {shape.rgba[at], shape.rgba[at + 1], shape.rgba[at + 2], shape.rgba[at + 3]};
}

// A monochrome 32 x 64 shape (pitch 4): all transparent (AND 1, XOR 0) except the pixels set.
class MonochromeShape {
 public:
  static constexpr uint32_t kWidth = 32;
  static constexpr uint32_t kHeight = 64;
  static constexpr uint32_t kPitch = 4;

  MonochromeShape() : bytes_(kHeight * kPitch, 0) {
    for (uint32_t row = 0; row < kHeight / 2; ++row) {
      for (uint32_t b = 0; b < kPitch; ++b) bytes_[row * kPitch + b] = 0xFF;
    }
  }
  void set(uint32_t row, uint32_t column, bool and_bit, bool xor_bit) {
    put(row, column, and_bit);
    put(row + kHeight / 2, column, xor_bit);
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  DxgiPointerShapeInfo info() const {
    return {kPointerShapeMonochrome, kWidth, kHeight, kPitch, 0, 0};
  }

 private:
  void put(uint32_t row, uint32_t column, bool bit) {
    uint8_t& byte = bytes_[row * kPitch + column / 8];
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (column % 8));
    byte = bit ? (byte | mask) : (byte & ~mask);
  }
  std::vector<uint8_t> bytes_;
};

TEST(DxgiPointerShape, MonochromeIsHalfHeightWithTheFourMaskCases) {
  MonochromeShape source;
  source.set(0, 0, false, false);
  source.set(0, 1, false, true);
  source.set(0, 2, true, false);
  source.set(0, 3, true, true);
  source.set(5, 9, false, true);     // second byte of a row, bit 6
  source.set(31, 31, false, false);  // last row of the image, last bit of the row

  const auto shape = convert_dxgi_pointer_shape(source.info(), source.bytes());
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(shape->width, 32u);
  EXPECT_EQ(shape->height, 32u);
  ASSERT_EQ(shape->rgba.size(), 32u * 32u * 4u);

  struct Case {
    uint32_t row, column;
    Rgba expected;
  };
  const Case cases[] = {
      {0, 0, {0, 0, 0, 255}},        // AND 0 XOR 0: black
      {0, 1, {255, 255, 255, 255}},  // AND 0 XOR 1: white
      {0, 2, {0, 0, 0, 0}},          // AND 1 XOR 0: transparent
      {0, 3, {0, 0, 0, 160}},        // AND 1 XOR 1: inversion as translucent black
      {5, 9, {255, 255, 255, 255}}, {5, 8, {0, 0, 0, 0}},  // its neighbours stay transparent
      {5, 10, {0, 0, 0, 0}},        {31, 31, {0, 0, 0, 255}}, {31, 30, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pixel_at(*shape, c.row, c.column), c.expected) << c.row << "," << c.column;
  }
}

TEST(DxgiPointerShape, ColourReordersToRgbaAndMaskedColourDerivesAlpha) {
  struct Case {
    uint32_t type;
    Rgba bgra_or_mask;  // the source pixel: blue, green, red, alpha (or mask)
    Rgba expected;
  };
  const Case cases[] = {
      {kPointerShapeColor, {10, 20, 30, 128}, {30, 20, 10, 128}},  // alpha kept as it is
      {kPointerShapeColor, {10, 20, 30, 0}, {30, 20, 10, 0}},
      {kPointerShapeMaskedColor, {10, 20, 30, 0}, {30, 20, 10, 255}},  // mask 0: opaque
      {kPointerShapeMaskedColor, {0, 0, 0, 0}, {0, 0, 0, 255}},        // mask 0: opaque black
      {kPointerShapeMaskedColor, {0, 0, 7, 0xFF}, {7, 0, 0, 255}},     // mask set, coloured
      {kPointerShapeMaskedColor, {0, 0, 0, 0xFF}, {0, 0, 0, 0}},       // mask set, black
  };
  for (const auto& c : cases) {
    // 2 x 2 pixels, pitch 12: four bytes of padding after each row that must not be read as
    // pixels. The tested pixel is the last one (row 1, column 1); the others are zero.
    std::vector<uint8_t> bytes(24, 0xEE);
    for (size_t row = 0; row < 2; ++row) {
      for (size_t i = 0; i < 8; ++i) bytes[row * 12 + i] = 0;
    }
    for (size_t i = 0; i < 4; ++i) bytes[12 + 4 + i] = c.bgra_or_mask[i];

    const auto shape = convert_dxgi_pointer_shape({c.type, 2, 2, 12, 0, 0}, bytes);
    ASSERT_TRUE(shape.has_value()) << "type " << c.type;
    EXPECT_EQ(shape->width, 2u);
    EXPECT_EQ(shape->height, 2u);
    ASSERT_EQ(shape->rgba.size(), 16u);
    EXPECT_EQ(pixel_at(*shape, 1, 1), c.expected) << "type " << c.type;
    const Rgba zero_pixel = c.type == kPointerShapeColor ? Rgba{0, 0, 0, 0} : Rgba{0, 0, 0, 255};
    EXPECT_EQ(pixel_at(*shape, 1, 0), zero_pixel) << "row padding read as a pixel, type " << c.type;
  }
}

TEST(DxgiPointerShape, UnusableDescriptionsGiveNoShapeWithoutReadingOutside) {
  MonochromeShape mono;
  const std::vector<uint8_t> mono_short(mono.bytes().begin(), mono.bytes().end() - 1);
  const std::vector<uint8_t> colour_bytes(2 * 8, 0x40);  // 2 x 2 colour, pitch 8: 16 bytes
  const std::vector<uint8_t> colour_short(15, 0x40);

  struct Case {
    const char* what;
    DxgiPointerShapeInfo info;
    const std::vector<uint8_t>* bytes;
    bool converts;
  };
  const Case cases[] = {
      {"monochrome, exact size", mono.info(), &mono.bytes(), true},
      {"monochrome, one byte short", mono.info(), &mono_short, false},
      {"colour, exact size", {kPointerShapeColor, 2, 2, 8, 0, 0}, &colour_bytes, true},
      {"colour, one byte short", {kPointerShapeColor, 2, 2, 8, 0, 0}, &colour_short, false},
      {"masked colour, one byte short",
       {kPointerShapeMaskedColor, 2, 2, 8, 0, 0},
       &colour_short,
       false},
      {"unknown type 3", {3, 2, 2, 8, 0, 0}, &colour_bytes, false},
      {"unknown type 0", {0, 2, 2, 8, 0, 0}, &colour_bytes, false},
      {"unknown type 8", {8, 2, 2, 8, 0, 0}, &colour_bytes, false},
      {"colour pitch shorter than a row",
       {kPointerShapeColor, 2, 2, 7, 0, 0},
       &colour_bytes,
       false},
      {"monochrome pitch 0", {kPointerShapeMonochrome, 8, 4, 0, 0, 0}, &colour_bytes, false},
      {"zero width", {kPointerShapeColor, 0, 2, 8, 0, 0}, &colour_bytes, false},
      {"zero height", {kPointerShapeColor, 2, 0, 8, 0, 0}, &colour_bytes, false},
      {"monochrome of one row", {kPointerShapeMonochrome, 8, 1, 1, 0, 0}, &colour_bytes, false},
      {"huge colour",
       {kPointerShapeColor, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0},
       &colour_bytes,
       false},
      {"huge monochrome",
       {kPointerShapeMonochrome, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0},
       &colour_bytes,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert_dxgi_pointer_shape(c.info, *c.bytes).has_value(), c.converts) << c.what;
  }
}

TEST(DxgiPointerShape, NegativeHotspotCoordinatesBecomeZero) {
  struct Case {
    int32_t x, y;
    uint32_t expected_x, expected_y;
  };
  const Case cases[] = {
      {-3, 5, 0, 5},
      {4, -1, 4, 0},
      {-2147483647 - 1, -7, 0, 0},
      {31, 31, 31, 31},
  };
  const std::vector<uint8_t> bytes(4, 0);
  for (const auto& c : cases) {
    const auto shape = convert_dxgi_pointer_shape({kPointerShapeColor, 1, 1, 4, c.x, c.y}, bytes);
    ASSERT_TRUE(shape.has_value());
    EXPECT_EQ(shape->hotspot_x, c.expected_x) << c.x;
    EXPECT_EQ(shape->hotspot_y, c.expected_y) << c.y;
  }
}

}  // namespace
}  // namespace velm::media::windows_rules
