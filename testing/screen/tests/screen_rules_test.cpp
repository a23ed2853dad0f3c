// The pure rules of velm-test-screen: the bar code through scaling, noise and damage; the
// reference picture; PSNR, scaling and the bars; the pointer mapping through the letterbox.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "bar_code.hpp"
#include "picture_compare.hpp"
#include "pointer_mapping.hpp"
#include "reference_picture.hpp"
#include "screen_layout.hpp"
#include "velm/media/letterbox.hpp"

namespace velm::screen {
namespace {

constexpr uint32_t kBackground = rgb(14, 12, 10);

// A viewer window of window_w x window_h showing `source` letterboxed (scaled as the presenter
// would), with seeded noise of +-noise on every channel.
struct Shown {
  BgrxPicture window;
  media::VideoRectangle rect;
};
Shown show(const BgrxPicture& source, uint32_t window_w, uint32_t window_h, int noise,
           uint32_t seed) {
  Shown out{BgrxPicture(window_w, window_h),
            media::letterbox(source.width, source.height, window_w, window_h)};
  std::fill(out.window.pixels.begin(), out.window.pixels.end(), kBackground);
  const BgrxPicture scaled = scale_picture(view_of(source), out.rect.width, out.rect.height);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> jitter(-noise, noise);
  auto channel = [&](uint32_t v) {
    return static_cast<uint32_t>(std::clamp(static_cast<int>(v) + jitter(random), 0, 255));
  };
  for (uint32_t y = 0; y < scaled.height; ++y) {
    for (uint32_t x = 0; x < scaled.width; ++x) {
      const uint32_t p = scaled.at(x, y);
      out.window.at(out.rect.left + x, out.rect.top + y) =
          noise == 0 ? p : rgb(channel(red_of(p)), channel(green_of(p)), channel(blue_of(p)));
    }
  }
  return out;
}

std::expected<uint32_t, BarCodeFailure> decode_shown(const Shown& shown, uint32_t source_w,
                                                     uint32_t source_h) {
  return decode_bar_code(view_of(shown.window), shown.rect.left, shown.rect.top, shown.rect.width,
                         shown.rect.height, source_w, source_h);
}

// Fills data cell `index` (0 = the counter's top bit) with `colour`.
void paint_data_cell(BgrxPicture& picture, int index, uint32_t colour) {
  const BarCodeGeometry g = bar_code_geometry(picture.width, picture.height);
  const int cell = index + 1;
  const int col = cell % kBarCodeColumns;
  const int row = cell / kBarCodeColumns;
  for (auto y = static_cast<uint32_t>(std::lround(g.origin_y + row * g.cell_h));
       y < std::lround(g.origin_y + (row + 1) * g.cell_h); ++y) {
    for (auto x = static_cast<uint32_t>(std::lround(g.origin_x + col * g.cell_w));
         x < std::lround(g.origin_x + (col + 1) * g.cell_w); ++x) {
      picture.at(x, y) = colour;
    }
  }
}

TEST(BarCode, ReadsBackEveryCounterThroughScalingAndNoise) {
  struct Case {
    const char* what;
    uint32_t source_w, source_h, window_w, window_h;
    int noise;
  };
  const Case cases[] = {
      {"as painted", 1920, 1080, 1920, 1080, 0},
      {"scaled to the viewer", 1920, 1080, 1600, 900, 0},
      {"scaled with noise", 1920, 1080, 1600, 900, 40},
      {"letterboxed in a taller window", 1920, 1080, 1600, 960, 30},
      {"small stream scaled up", 1348, 758, 1600, 900, 30},
      {"smaller screen scaled up", 1280, 720, 1600, 900, 30},
      {"quarter size", 1920, 1080, 480, 270, 10},
  };
  const uint32_t counters[] = {0, 1, 2, 0x123456, 0xAAAAAA, 0x555555, 0xFFFFFF, 0xFFFFFE};
  for (const Case& c : cases) {
    BgrxPicture source = render_reference(c.source_w, c.source_h);
    for (const uint32_t counter : counters) {
      paint_bar_code(source, counter);
      const Shown shown = show(source, c.window_w, c.window_h, c.noise, counter);
      auto decoded = decode_shown(shown, c.source_w, c.source_h);
      ASSERT_TRUE(decoded.has_value())
          << c.what << " counter " << counter << ": " << failure_name(decoded.error());
      EXPECT_EQ(*decoded, counter) << c.what;
    }
  }
}

TEST(BarCode, ScaledStreamIsReadWithThePaintedScreenSize) {
  // The host paints 1920x1080, streams it at 1348x758, the viewer scales to 1600x900; the reader
  // knows only the painted size.
  BgrxPicture painted = render_reference(1920, 1080);
  paint_bar_code(painted, 777777);
  const BgrxPicture streamed = scale_picture(view_of(painted), 1348, 758);
  const Shown shown = show(streamed, 1600, 900, 20, 5);
  auto decoded = decode_shown(shown, 1920, 1080);
  ASSERT_TRUE(decoded.has_value()) << failure_name(decoded.error());
  EXPECT_EQ(*decoded, 777777u);
}

TEST(BarCode, ReadsFromAGrabOfTheCellsAlone) {
  // The reader grabs only the cells (and 2 px around them) of the letterboxed picture; the
  // picture's origin then lies outside the grab.
  struct Case {
    uint32_t source_w, source_h, window_w, window_h;
  };
  for (const Case& c : {Case{1920, 1080, 1600, 900}, Case{1920, 1080, 1600, 960},
                        Case{1280, 720, 1600, 900}, Case{1280, 1024, 1600, 900}}) {
    BgrxPicture source = render_reference(c.source_w, c.source_h);
    paint_bar_code(source, 0x5A5A5A);
    const Shown shown = show(source, c.window_w, c.window_h, 20, 9);
    const PixelRect picture{int32_t(shown.rect.left), int32_t(shown.rect.top),
                            int32_t(shown.rect.width), int32_t(shown.rect.height)};
    const PixelRect grab =
        map_rect(bar_code_cells_rect(c.source_w, c.source_h), c.source_w, c.source_h, picture, 2);
    ASSERT_GT(grab.w, 0);
    const BgrxView crop{
        shown.window.pixels.data() + size_t(grab.y) * shown.window.width + size_t(grab.x),
        shown.window.width, uint32_t(grab.w), uint32_t(grab.h)};
    auto decoded = decode_bar_code(crop, double(picture.x) - grab.x, double(picture.y) - grab.y,
                                   picture.w, picture.h, c.source_w, c.source_h);
    ASSERT_TRUE(decoded.has_value())
        << c.window_w << "x" << c.window_h << ": " << failure_name(decoded.error());
    EXPECT_EQ(*decoded, 0x5A5A5Au);
  }
}

TEST(BarCode, RefusesDamagedOrMissingCodes) {
  struct Case {
    const char* what;
    int cell;         // data cell repainted, -1 for none, -2 for the first white check cell
    uint32_t colour;  // its new colour
    bool blank;       // the whole picture one grey
    BarCodeFailure expected;
  };
  const Case cases[] = {
      {"a counter bit flipped", 5, rgb(255, 255, 255), false, BarCodeFailure::BadCheck},
      {"a check bit flipped", -2, rgb(0, 0, 0), false, BarCodeFailure::BadCheck},
      {"a cell half way", 10, rgb(128, 128, 128), false, BarCodeFailure::Ambiguous},
      {"no picture yet", -1, 0, true, BarCodeFailure::LowContrast},
  };
  for (const Case& c : cases) {
    BgrxPicture picture = render_reference(1920, 1080);
    const uint32_t counter = 0xFFFFFF;  // every counter cell black
    paint_bar_code(picture, counter);
    const std::array<bool, 32> bits = bar_code_bits(counter);
    int cell = c.cell;
    if (cell == -2) {
      for (cell = 24; cell < 32 && bits[static_cast<size_t>(cell)]; ++cell) {
      }
      ASSERT_LT(cell, 32);
    }
    if (cell >= 0) {
      // The repaint must change the cell, or the case proves nothing.
      const bool black_now = bits[static_cast<size_t>(cell)];
      ASSERT_TRUE(c.colour == rgb(128, 128, 128) || black_now == (c.colour != 0)) << c.what;
      paint_data_cell(picture, cell, c.colour);
    }
    if (c.blank) std::fill(picture.pixels.begin(), picture.pixels.end(), rgb(20, 20, 20));
    const Shown shown = show(picture, 1600, 900, 0, 1);
    auto decoded = decode_shown(shown, 1920, 1080);
    ASSERT_FALSE(decoded.has_value()) << c.what << " read " << *decoded;
    EXPECT_EQ(decoded.error(), c.expected) << c.what;
  }
}

TEST(BarCode, CheckCatchesEverySingleAndDoubleBitError) {
  for (const uint32_t counter : {0u, 1u, 0x123456u, 0xFFFFFFu, 0x800000u}) {
    const uint32_t word = (counter << 8) | counter_check(counter);
    for (int i = 0; i < 32; ++i) {
      for (int j = i; j < 32; ++j) {
        const uint32_t damaged = word ^ (1u << i) ^ (i == j ? 0u : (1u << j));
        EXPECT_NE(counter_check(damaged >> 8), damaged & 0xFF)
            << "counter " << counter << " bits " << i << "," << j;
      }
    }
  }
}

TEST(ReferencePicture, IsAFunctionOfTheSizeAndScalesToItself) {
  const BgrxPicture a = render_reference(1920, 1080);
  const BgrxPicture b = render_reference(1920, 1080);
  EXPECT_EQ(a.pixels, b.pixels);
  // Rendering at the viewer's size and scaling the full-size one there agree closely: every
  // part sits at the same fraction of the size.
  const BgrxPicture small = render_reference(1600, 900);
  const BgrxPicture scaled = scale_picture(view_of(a), 1600, 900);
  const std::array<PixelRect, 2> excluded = {
      map_rect(bar_code_rect(1600, 900), 1600, 900, PixelRect{0, 0, 1600, 900}, 2),
      map_rect(moving_rect(1600, 900), 1600, 900, PixelRect{0, 0, 1600, 900}, 2)};
  auto psnr = psnr_db(view_of(scaled), PixelRect{0, 0, 1600, 900}, view_of(small), excluded);
  ASSERT_TRUE(psnr.has_value());
  EXPECT_GT(*psnr, 30.0);
}

TEST(ReferencePicture, MovingBandChangesOnlyItsBand) {
  BgrxPicture picture = render_reference(1280, 720);
  const BgrxPicture before = picture;
  paint_moving_band(picture, 1);
  const PixelRect band = moving_rect(1280, 720);
  uint64_t changed_inside = 0;
  for (uint32_t y = 0; y < 720; ++y) {
    for (uint32_t x = 0; x < 1280; ++x) {
      if (picture.at(x, y) == before.at(x, y)) continue;
      ASSERT_TRUE(band.contains(int32_t(x), int32_t(y))) << x << "," << y;
      ++changed_inside;
    }
  }
  // Enough of the band moves to keep an encoder busy.
  EXPECT_GT(changed_inside, uint64_t(band.w) * band.h / 20);
}

TEST(PictureCompare, PsnrFollowsTheErrorAndSkipsExcludedPixels) {
  BgrxPicture expected(64, 32);
  std::fill(expected.pixels.begin(), expected.pixels.end(), rgb(100, 120, 140));
  struct Case {
    const char* what;
    int offset;         // added to every channel of the image
    PixelRect damaged;  // painted white in the image
    bool exclude_damage;
    std::optional<double> psnr;
  };
  const Case cases[] = {
      {"identical", 0, {}, false, 99.0},
      {"off by 5", 5, {}, false, 20 * std::log10(255.0 / 5)},
      {"off by 16", 16, {}, false, 20 * std::log10(255.0 / 16)},
      {"damage left out", 0, {8, 8, 10, 10}, true, 99.0},
  };
  for (const Case& c : cases) {
    BgrxPicture image(80, 40);  // the expected picture sits at (8, 4)
    for (uint32_t y = 0; y < 32; ++y) {
      for (uint32_t x = 0; x < 64; ++x) {
        image.at(x + 8, y + 4) = rgb(100 + c.offset, 120 + c.offset, 140 + c.offset);
        if (c.damaged.contains(int32_t(x + 8), int32_t(y + 4))) {
          image.at(x + 8, y + 4) = rgb(255, 255, 255);
        }
      }
    }
    std::vector<PixelRect> excluded;
    if (c.exclude_damage) excluded.push_back(c.damaged);
    auto psnr = psnr_db(view_of(image), PixelRect{8, 4, 64, 32}, view_of(expected), excluded);
    ASSERT_TRUE(psnr.has_value()) << c.what;
    EXPECT_NEAR(*psnr, *c.psnr, 0.01) << c.what;
  }
  // Damage that is not left out counts.
  BgrxPicture damaged(64, 32);
  damaged.pixels = expected.pixels;
  damaged.at(3, 3) = rgb(0, 0, 0);
  auto psnr = psnr_db(view_of(damaged), PixelRect{0, 0, 64, 32}, view_of(expected), {});
  ASSERT_TRUE(psnr.has_value());
  EXPECT_LT(*psnr, 50.0);
  // Everything left out: nothing compared.
  const PixelRect all{0, 0, 64, 32};
  EXPECT_FALSE(psnr_db(view_of(damaged), all, view_of(expected), {&all, 1}).has_value());
}

TEST(PictureCompare, ScalingKeepsFlatAreasAndAveragesDetail) {
  // A flat picture stays flat at any size.
  BgrxPicture flat(40, 30);
  std::fill(flat.pixels.begin(), flat.pixels.end(), rgb(10, 200, 90));
  for (const auto& [w, h] : {std::pair{32u, 18u}, std::pair{100u, 77u}}) {
    const BgrxPicture scaled = scale_picture(view_of(flat), w, h);
    for (const uint32_t p : scaled.pixels) ASSERT_EQ(p, rgb(10, 200, 90)) << w << "x" << h;
  }
  // Halving a one-pixel checkerboard averages it to mid grey, as a viewer's scaler does.
  BgrxPicture checker(64, 64);
  for (uint32_t y = 0; y < 64; ++y) {
    for (uint32_t x = 0; x < 64; ++x) checker.at(x, y) = ((x + y) % 2) ? rgb(255, 255, 255) : 0;
  }
  const BgrxPicture half = scale_picture(view_of(checker), 32, 32);
  for (uint32_t y = 1; y < 31; ++y) {
    for (uint32_t x = 1; x < 31; ++x) ASSERT_NEAR(double(red_of(half.at(x, y))), 127.5, 2.0);
  }
}

TEST(PictureCompare, BarsMustBeTheBackgroundColour) {
  BgrxPicture window(100, 60);
  std::fill(window.pixels.begin(), window.pixels.end(), kBackground);
  const PixelRect picture{0, 5, 100, 50};
  for (uint32_t y = 5; y < 55; ++y) {
    for (uint32_t x = 0; x < 100; ++x) window.at(x, y) = rgb(200, 0, 0);
  }
  BarsVerdict verdict = check_bars(view_of(window), picture, kBackground, 2);
  EXPECT_TRUE(verdict.ok());
  EXPECT_EQ(verdict.pixels, 1000u);
  EXPECT_EQ(verdict.mean_colour, kBackground);
  // One pixel of the picture leaking into a bar is caught.
  window.at(50, 2) = rgb(200, 0, 0);
  verdict = check_bars(view_of(window), picture, kBackground, 2);
  EXPECT_FALSE(verdict.ok());
  EXPECT_EQ(verdict.off_colour, 1u);
  // So is a black bar.
  std::fill(window.pixels.begin(), window.pixels.begin() + 500, 0u);
  EXPECT_FALSE(check_bars(view_of(window), picture, kBackground, 2).ok());
}

TEST(PointerMapping, RemotePixelsRoundTripThroughTheLetterbox) {
  struct Case {
    uint32_t source_w, source_h, window_w, window_h;
    int32_t tolerance;  // 0 where every remote pixel has window pixels of its own
  };
  const Case cases[] = {
      {1920, 1080, 1600, 900, 1}, {1920, 1080, 1600, 960, 1}, {1348, 758, 1600, 900, 0},
      {1280, 720, 1600, 900, 0},  {1280, 1024, 1600, 900, 1},
  };
  for (const Case& c : cases) {
    const media::VideoRectangle rect =
        media::letterbox(c.source_w, c.source_h, c.window_w, c.window_h);
    const auto in_picture = [&](Point p) {
      return p.x >= int32_t(rect.left) && p.y >= int32_t(rect.top) &&
             p.x < int32_t(rect.left + rect.width) && p.y < int32_t(rect.top + rect.height);
    };
    for (int32_t rx = 0; rx < int32_t(c.source_w); ++rx) {
      const int32_t ry = rx % int32_t(c.source_h);
      const Point at = window_point_of_remote(rect, c.source_w, c.source_h, rx, ry);
      ASSERT_TRUE(in_picture(at)) << rx << "," << ry;
      const Point back = remote_pixel_of_window(rect, c.source_w, c.source_h, at.x, at.y);
      ASSERT_LE(std::abs(back.x - rx), c.tolerance) << c.source_w << "x" << c.source_h << " " << rx;
      ASSERT_LE(std::abs(back.y - ry), c.tolerance) << c.source_w << "x" << c.source_h << " " << ry;
    }
  }
  // Corners land on the picture's corners, and the bars map to the nearest edge pixel.
  const media::VideoRectangle rect = media::letterbox(1920, 1080, 1600, 960);
  EXPECT_EQ(window_point_of_remote(rect, 1920, 1080, 0, 0), (Point{0, 30}));
  EXPECT_EQ(window_point_of_remote(rect, 1920, 1080, 1919, 1079), (Point{1599, 929}));
  EXPECT_EQ(remote_pixel_of_window(rect, 1920, 1080, 10, 0), (Point{12, 0}));
  EXPECT_EQ(remote_pixel_of_window(rect, 1920, 1080, 1599, 959), (Point{1919, 1079}));
}

}  // namespace
}  // namespace velm::screen
