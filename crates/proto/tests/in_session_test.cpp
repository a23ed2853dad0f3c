#include "velm/proto/in_session.hpp"

#include <climits>

#include <gtest/gtest.h>

#include "hex_bytes.hpp"
#include "velm/proto/codec.hpp"
#include "velm/proto/session_control.hpp"

namespace velm::proto {
namespace {

using testing::Bytes;
using testing::to_hex;

CursorShape shape(uint32_t width, uint32_t height, size_t rgba_len) {
  CursorShape s;
  s.set_shape_id(1);
  s.set_width(width);
  s.set_height(height);
  s.set_hotspot_x(3);
  s.set_hotspot_y(4);
  s.set_rgba(std::string(rgba_len, '\x7F'));
  return s;
}

TEST(CursorShapeRules, AcceptsOnlyImagesTheBytesCover) {
  using K = CursorShapeError::Kind;
  struct Case {
    const char* name;
    uint32_t width;
    uint32_t height;
    size_t rgba_len;
    std::optional<CursorShapeError> error;  // nullopt: accepted
  };
  const Case cases[] = {
      {"exact size", 2, 2, 16, std::nullopt},
      {"surplus bytes", 2, 2, 20, std::nullopt},
      {"one byte short", 2, 2, 15, CursorShapeError{K::Short, 16, 15}},
      {"no bytes", 32, 32, 0, CursorShapeError{K::Short, 4096, 0}},
      {"zero width", 0, 32, 4096, CursorShapeError{K::NoPixels, 0, 4096}},
      {"zero height", 32, 0, 4096, CursorShapeError{K::NoPixels, 0, 4096}},
      {"exactly the cap", 256, 512, 524'288, std::nullopt},
      {"one row past the cap", 256, 513, 524'288, CursorShapeError{K::TooLarge, 525'312, 524'288}},
      // Products that wrap in 32 bits to 0 would accept an empty image.
      {"2^31 x 2 wraps to 0 in 32 bits", 0x8000'0000u, 2, 0,
       CursorShapeError{K::TooLarge, uint64_t{1} << 34, 0}},
      {"2^30 x 4 wraps to 0 in 32 bits", 0x4000'0000u, 4, 16,
       CursorShapeError{K::TooLarge, uint64_t{1} << 34, 16}},
      {"largest sizes saturate", UINT32_MAX, UINT32_MAX, 16,
       CursorShapeError{K::TooLarge, UINT64_MAX, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CursorShape s = shape(c.width, c.height, c.rgba_len);
    auto image = cursor_image(s);
    if (c.error) {
      ASSERT_FALSE(image);
      EXPECT_EQ(image.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(image->hotspot_x, 3u);
    EXPECT_EQ(image->hotspot_y, 4u);
    EXPECT_EQ(image->rgba.size(), size_t{c.width} * c.height * 4);
    EXPECT_EQ(static_cast<const void*>(image->rgba.data()), s.rgba().data());
  }
}

TEST(CursorShapeRules, ErrorTexts) {
  using K = CursorShapeError::Kind;
  EXPECT_EQ((CursorShapeError{K::NoPixels, 0, 0}.message()), "cursor image has no pixels");
  EXPECT_EQ((CursorShapeError{K::Short, 16, 15}.message()), "cursor image needs 16 bytes, has 15");
  EXPECT_EQ((CursorShapeError{K::TooLarge, 525'312, 0}.message()),
            "cursor image of 525312 bytes exceeds the 524288-byte limit");
}

TEST(InSessionRules, ClampsQualityModeAndEndReason) {
  struct QualityCase {
    int32_t raw;
    QualityPreference::Value read;
  };
  for (const QualityCase& c :
       {QualityCase{0, QualityPreference::Unspecified}, QualityCase{1, QualityPreference::Auto},
        QualityCase{2, QualityPreference::BestQuality},
        QualityCase{3, QualityPreference::BestSpeed},
        QualityCase{4, QualityPreference::Unspecified},
        QualityCase{-1, QualityPreference::Unspecified},
        QualityCase{INT32_MIN, QualityPreference::Unspecified},
        QualityCase{INT32_MAX, QualityPreference::Unspecified}}) {
    SCOPED_TRACE(c.raw);
    SetQuality message;
    message.set_mode(static_cast<QualityPreference::Value>(c.raw));
    EXPECT_EQ(quality_mode(message), c.read);
  }

  struct EndCase {
    int32_t raw;
    SessionEndCode::Value recorded;
  };
  for (const EndCase& c :
       {EndCase{0, SessionEndCode::RemoteDisconnect}, EndCase{1, SessionEndCode::RemoteDisconnect},
        EndCase{2, SessionEndCode::RemoteDisconnect}, EndCase{3, SessionEndCode::NetworkLost},
        EndCase{6, SessionEndCode::TerminatedByOperator},
        EndCase{9, SessionEndCode::ProtocolMismatch}, EndCase{10, SessionEndCode::RemoteDisconnect},
        EndCase{-1, SessionEndCode::RemoteDisconnect},
        EndCase{INT32_MIN, SessionEndCode::RemoteDisconnect}}) {
    SCOPED_TRACE(c.raw);
    SessionEnd message;
    message.set_reason(static_cast<SessionEndCode::Value>(c.raw));
    EXPECT_EQ(received_end_reason(message), c.recorded);
  }

  EXPECT_EQ(make_session_end(std::nullopt).reason(), SessionEndCode::LocalDisconnect);
  EXPECT_EQ(make_session_end(SessionEndCode::Timeout).reason(), SessionEndCode::Timeout);
  EXPECT_TRUE(make_session_end(SessionEndCode::Timeout).detail().empty());
}

TEST(DisplayInfosField, MatchesTheEnvelopeAndSessionStartEncodings) {
  DisplayList list;
  DisplayInfo* first = list.add_displays();
  first->set_display_id(0);
  first->set_name("\\\\.\\DISPLAY1");
  first->set_width(2560);
  first->set_height(1440);
  first->set_scale_percent(100);
  first->set_refresh_millihertz(60'000);
  first->set_primary(true);
  first->set_rotation(DisplayRotation::Degrees0);
  DisplayInfo* second = list.add_displays();
  second->set_display_id(1);
  second->set_x(-1920);
  second->set_y(-200);
  second->set_width(1920);
  second->set_height(1080);

  for (const DisplayList& displays : {list, DisplayList()}) {
    SCOPED_TRACE(displays.displays_size());
    Bytes variant = {0xEE};
    encode_display_infos(11, displays.displays(), variant);
    Bytes want = {0xEE};
    encode_append(make_control_message(displays), want);
    EXPECT_EQ(to_hex(variant), to_hex(want));

    SessionStart start;
    *start.mutable_displays() = displays;
    Bytes field;
    encode_display_infos(3, displays.displays(), field);
    EXPECT_EQ(to_hex(field), to_hex(encode_to_vector(start)));
  }
  Bytes empty;
  encode_display_infos(11, DisplayList().displays(), empty);
  EXPECT_EQ(to_hex(empty), "5A 00");
}

}  // namespace
}  // namespace velm::proto
