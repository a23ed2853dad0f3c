#include "linux/x11_presenter.hpp"

#include <gtest/gtest.h>
// After gtest: X's macros (None, Bool) clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "linux/av_picture.hpp"
#include "linux/encode_session.hpp"
#include "linux/libav_decoder.hpp"
#include "linux/yuv_test_picture.hpp"
#include "support/xvfb_server.hpp"

namespace velm::media::linux_platform {
namespace {

using testing::solid_picture;
using testing::yuv_picture;

struct Rgb {
  int red, green, blue;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
constexpr Rgb kBar{14, 12, 10};

::testing::AssertionResult near(Rgb actual, Rgb expected, int tolerance = 4) {
  if (std::abs(actual.red - expected.red) <= tolerance &&
      std::abs(actual.green - expected.green) <= tolerance &&
      std::abs(actual.blue - expected.blue) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "got " << actual.red << "," << actual.green << "," << actual.blue << " want "
         << expected.red << "," << expected.green << "," << expected.blue;
}

// What the server shows in a window, read back on another connection.
class Screenshot {
 public:
  Screenshot(Display* display, unsigned long window, uint32_t width, uint32_t height)
      : image_(XGetImage(display, window, 0, 0, width, height, AllPlanes, ZPixmap)) {}
  ~Screenshot() {
    if (image_ != nullptr) XDestroyImage(image_);
  }
  bool ok() const { return image_ != nullptr; }
  Rgb at(int x, int y) const {
    const unsigned long pixel = XGetPixel(image_, x, y);
    return Rgb{static_cast<int>((pixel >> 16) & 0xFF), static_cast<int>((pixel >> 8) & 0xFF),
               static_cast<int>(pixel & 0xFF)};
  }

 private:
  XImage* image_;
};

DecodedFrame decoded(AvFramePtr frame) {
  DecodedFrame decoded_frame;
  decoded_frame.width = static_cast<uint32_t>(frame->width);
  decoded_frame.height = static_cast<uint32_t>(frame->height);
  decoded_frame.picture = std::make_unique<AvPicture>(std::move(frame));
  return decoded_frame;
}

class X11PresenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELM_START_XVFB_OR_SKIP(server, 1920, 1080);
    server_ = std::move(server);
    auto window = make_x11_viewer_window(server_->display_name(), "presenter", 1600, 960);
    ASSERT_TRUE(window) << window.error().message();
    window_ = std::move(*window);
    auto presenter = make_x11_presenter(*window_);
    ASSERT_TRUE(presenter) << presenter.error().message();
    presenter_ = std::move(*presenter);
    auto reader = XConnection::open(server_->display_name());
    ASSERT_TRUE(reader) << reader.error().message();
    reader_ = std::move(*reader);
  }

  // The window's pixels once every request before this call is done.
  Screenshot shown(uint32_t width = 1600, uint32_t height = 960) {
    XSync(window_->connection().get(), False);
    return Screenshot(reader_->get(), window_->window(), width, height);
  }

  std::unique_ptr<media::testing::XvfbServer> server_;
  std::unique_ptr<X11ViewerWindow> window_;
  std::unique_ptr<X11Presenter> presenter_;
  std::unique_ptr<XConnection> reader_;
};

TEST_F(X11PresenterTest, HdPictureIsLetterboxedBetweenThirtyBarRowsAboveAndBelow) {
  // The decoder's 1920 x 1088 picture of a 1920 x 1080 stream: green padding rows that must
  // not show, red left half and blue right half that must land in place.
  DecodedFrame frame = decoded(yuv_picture(1920, 1088, [](int x, int y) {
    if (y >= 1080) return testing::kYuvGreen;
    return x < 960 ? testing::kYuvRed : testing::kYuvBlue;
  }));
  ASSERT_TRUE(presenter_->present(frame, 1920, 1080));
  EXPECT_EQ(presenter_->video_rectangle(), (VideoRectangle{0, 30, 1600, 900}));

  const Screenshot screen = shown();
  ASSERT_TRUE(screen.ok());
  for (int x = 0; x < 1600; x += 13) {
    for (int y : {0, 15, 29, 930, 945, 959}) ASSERT_EQ(screen.at(x, y), kBar) << x << "," << y;
  }
  for (int y = 30; y < 930; y += 3) {
    ASSERT_TRUE(near(screen.at(0, y), {255, 0, 0})) << "row " << y;
    ASSERT_TRUE(near(screen.at(790, y), {255, 0, 0})) << "row " << y;
    ASSERT_TRUE(near(screen.at(810, y), {0, 0, 255})) << "row " << y;
    ASSERT_TRUE(near(screen.at(1599, y), {0, 0, 255})) << "row " << y;
  }
  EXPECT_TRUE(near(screen.at(400, 929), {255, 0, 0}));
}

TEST_F(X11PresenterTest, NarrowerPictureHasBarsLeftAndRight) {
  DecodedFrame frame = decoded(solid_picture(1280, 1024, testing::kYuvWhite));
  ASSERT_TRUE(presenter_->present(frame, 1280, 1024));
  EXPECT_EQ(presenter_->video_rectangle(), (VideoRectangle{200, 0, 1200, 960}));
  const Screenshot screen = shown();
  ASSERT_TRUE(screen.ok());
  for (int y = 0; y < 960; y += 7) {
    for (int x : {0, 199, 1400, 1599}) ASSERT_EQ(screen.at(x, y), kBar) << x << "," << y;
    for (int x : {200, 800, 1399}) ASSERT_TRUE(near(screen.at(x, y), {255, 255, 255})) << x;
  }
}

TEST_F(X11PresenterTest, SmallerPictureAfterALargerOneRepaintsTheBars) {
  DecodedFrame wide = decoded(solid_picture(1920, 1080, testing::kYuvWhite));
  DecodedFrame narrow = decoded(solid_picture(1280, 1024, testing::kYuvBlack));
  ASSERT_TRUE(presenter_->present(wide, 1920, 1080));
  ASSERT_TRUE(presenter_->present(narrow, 1280, 1024));
  const Screenshot screen = shown();
  ASSERT_TRUE(screen.ok());
  EXPECT_EQ(screen.at(100, 500), kBar);
  EXPECT_EQ(screen.at(1500, 500), kBar);
  EXPECT_TRUE(near(screen.at(800, 10), {0, 0, 0}));
}

TEST_F(X11PresenterTest, ResizeToNothingIsOnePixelAndBackShowsAgain) {
  DecodedFrame frame = decoded(solid_picture(1920, 1080, testing::kYuvRed));
  ASSERT_TRUE(presenter_->resize(0, 0));
  EXPECT_EQ(presenter_->width(), 1u);
  EXPECT_EQ(presenter_->height(), 1u);
  ASSERT_TRUE(presenter_->present(frame, 1920, 1080));
  EXPECT_EQ(presenter_->video_rectangle(), (VideoRectangle{0, 0, 1, 1}));

  XResizeWindow(window_->connection().get(), window_->window(), 800, 600);
  XSync(window_->connection().get(), False);
  ASSERT_TRUE(presenter_->resize(800, 600));
  ASSERT_TRUE(presenter_->present(frame, 1920, 1080));
  EXPECT_EQ(presenter_->video_rectangle(), (VideoRectangle{0, 75, 800, 450}));
  const Screenshot screen = shown(800, 600);
  ASSERT_TRUE(screen.ok());
  EXPECT_EQ(screen.at(400, 74), kBar);
  EXPECT_TRUE(near(screen.at(400, 75), {255, 0, 0}));
  EXPECT_TRUE(near(screen.at(799, 524), {255, 0, 0}));
  EXPECT_EQ(screen.at(400, 525), kBar);
}

TEST_F(X11PresenterTest, ResizeToTheSameSizeKeepsTheImageAndContexts) {
  DecodedFrame frame = decoded(solid_picture(64, 64, testing::kYuvWhite));
  ASSERT_TRUE(presenter_->present(frame, 64, 64));
  const XShmImage* image = presenter_->image();
  ASSERT_TRUE(presenter_->resize(1600, 960));
  EXPECT_EQ(presenter_->image(), image);
  EXPECT_EQ(presenter_->cached_scalers(), 1u);
  ASSERT_TRUE(presenter_->present(frame, 64, 64));
  EXPECT_EQ(presenter_->cached_scalers(), 1u);
  EXPECT_EQ(presenter_->video_rectangle(), (VideoRectangle{320, 0, 960, 960}));
}

TEST_F(X11PresenterTest, VideoRectangleIsZeroUntilTheFirstPresentAndKeptOverResize) {
  EXPECT_EQ(presenter_->video_rectangle(), VideoRectangle{});
  DecodedFrame frame = decoded(solid_picture(1920, 1080, testing::kYuvWhite));
  ASSERT_TRUE(presenter_->present(frame, 1920, 1080));
  ASSERT_TRUE(presenter_->resize(640, 480));
  EXPECT_EQ(presenter_->video_rectangle(), (VideoRectangle{0, 30, 1600, 900}));
}

TEST_F(X11PresenterTest, PictureOfAnotherDecoderIsRefused) {
  struct OtherPicture : DecodedPicture {};
  DecodedFrame frame;
  frame.picture = std::make_unique<OtherPicture>();
  frame.width = 64;
  frame.height = 64;
  const MediaResult<void> result = presenter_->present(frame, 64, 64);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "not available: a decoded picture of this platform");
}

TEST_F(X11PresenterTest, PresentingLeavesThePictureAsItWas) {
  DecodedFrame a = decoded(solid_picture(320, 240, testing::kYuvRed));
  const AVFrame& frame = static_cast<const AvPicture&>(*a.picture).frame();
  const std::vector<uint8_t> luma(frame.data[0], frame.data[0] + frame.linesize[0] * 240);
  DecodedFrame b = decoded(solid_picture(320, 240, testing::kYuvBlue));
  ASSERT_TRUE(presenter_->present(a, 320, 240));
  ASSERT_TRUE(presenter_->present(b, 320, 240));
  ASSERT_TRUE(presenter_->present(a, 320, 240));
  EXPECT_EQ(std::vector<uint8_t>(frame.data[0], frame.data[0] + frame.linesize[0] * 240), luma);
  const Screenshot screen = shown();
  ASSERT_TRUE(screen.ok());
  EXPECT_TRUE(near(screen.at(800, 480), {255, 0, 0}));
}

TEST_F(X11PresenterTest, DecodedPictureHeldWhileTheNextDecodesIsTheOneShown) {
  testing::EncodeSession session({640, 360, 30, 8'000'000});
  ASSERT_TRUE(session.ready());
  auto decoder = LibavH264Decoder::create();
  ASSERT_TRUE(decoder) << decoder.error().message();

  session.image().fill(255, 0, 0);
  auto packet_a = session.encode(true);
  ASSERT_TRUE(packet_a);
  auto a = (*decoder)->decode(packet_a->bytes, true);
  ASSERT_TRUE(a && a->has_value());
  session.image().fill(0, 0, 255);
  auto packet_b = session.encode(true);
  ASSERT_TRUE(packet_b);
  auto b = (*decoder)->decode(packet_b->bytes, true);
  ASSERT_TRUE(b && b->has_value());

  ASSERT_TRUE(presenter_->present(**a, 640, 360));
  const Screenshot screen = shown();
  ASSERT_TRUE(screen.ok());
  // 640 x 360 fills 1600 x 900 below 30 bar rows.
  EXPECT_EQ(screen.at(800, 10), kBar);
  EXPECT_TRUE(near(screen.at(800, 480), {255, 0, 0}, 8));
  EXPECT_TRUE(near(screen.at(20, 40), {255, 0, 0}, 8));

  ASSERT_TRUE(presenter_->present(**b, 640, 360));
  const Screenshot later = shown();
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(near(later.at(800, 480), {0, 0, 255}, 8));
}

TEST_F(X11PresenterTest, ClearedWindowGetsThePictureBackOnTheNextPump) {
  DecodedFrame frame = decoded(solid_picture(1920, 1080, testing::kYuvWhite));
  (void)window_->pump();
  ASSERT_TRUE(presenter_->present(frame, 1920, 1080));
  ASSERT_TRUE(near(shown().at(800, 480), {255, 255, 255}));

  // What a window covered and uncovered goes through: the server clears it and says so.
  XClearArea(reader_->get(), window_->window(), 0, 0, 0, 0, True);
  XSync(reader_->get(), False);
  ASSERT_EQ(shown().at(800, 480), kBar) << "the server did not clear the window";
  for (int i = 0; i < 100 && shown().at(800, 480) == kBar; ++i) {
    (void)window_->pump();
    XSync(window_->connection().get(), False);
  }
  const Screenshot screen = shown();
  EXPECT_TRUE(near(screen.at(800, 480), {255, 255, 255}));
  EXPECT_EQ(screen.at(800, 10), kBar);
}

TEST(X11PresenterFactory, WindowOfAnotherPlatformIsRefused) {
  struct OtherWindow : ViewerWindow {
    std::vector<ViewerWindowEvent> pump() override { return {}; }
    void apply_remote_cursor(int32_t, int32_t, uint32_t, uint32_t,
                             std::span<const uint8_t>) override {}
    void set_viewer_title(std::string_view) override {}
  } other;
  const auto presenter = make_x11_presenter(other);
  ASSERT_FALSE(presenter);
  EXPECT_EQ(presenter.error().message(), "not available: an X11 viewer window");
}

}  // namespace
}  // namespace velm::media::linux_platform
