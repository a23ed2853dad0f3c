#include <gtest/gtest.h>

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "linux/bgrx_image.hpp"
#include "linux/x11_capture.hpp"
#include "linux/x11_display_source.hpp"
#include "linux/x_connection.hpp"
#include "linux/x_test_screen.hpp"
#include "support/xvfb_server.hpp"
#include "velm/media/desktop_duplication.hpp"

namespace velm::media::linux_platform {
namespace {

const MediaError kSourceLost{MediaErrorCases::SourceLost{}};

// A 1280 x 480 server split into LEFT (0..639) and RIGHT (640..1279); the duplication captures
// RIGHT, so every position it reports is offset by 640 from the root window's.
class X11Capture : public ::testing::Test {
 protected:
  static constexpr int kMonitorX = 640;

  void SetUp() override {
    if (auto reason = ::velm::media::testing::XvfbServer::missing_reason(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
    auto started = ::velm::media::testing::XvfbServer::start(1280, 480);
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
    auto client = XConnection::open(server_->display_name());
    ASSERT_TRUE(client.has_value()) << client.error().message();
    client_ = std::move(*client);
    testing::split_screen(display(), {"LEFT", 0, 640, true}, {"RIGHT", kMonitorX, 640, false});
    auto split = client_->sync("XRRSetMonitor");
    ASSERT_TRUE(split.has_value()) << split.error().message();
    // A known pointer position and desktop before the capture starts.
    XWarpPointer(display(), None, DefaultRootWindow(display()), 0, 0, 0, 0, 100, 100);
    testing::fill_root(display(), 0, 0, 1280, 480, 0x000000);
    XSync(display(), False);
    start_capture("RIGHT");
  }

  void start_capture(const std::string& name) {
    source_ = make_x11_display_source(server_->display_name());
    auto displays = source_->enumerate_displays();
    ASSERT_TRUE(displays.has_value()) << displays.error().message();
    auto found = std::find_if(displays->begin(), displays->end(),
                              [&](const CaptureDisplay& d) { return d.name == name; });
    ASSERT_NE(found, displays->end());
    auto device = source_->create_device(*found);
    ASSERT_TRUE(device.has_value()) << device.error().message();
    auto duplication = source_->start_duplication(*found, *device);
    ASSERT_TRUE(duplication.has_value()) << duplication.error().message();
    duplication_ = std::move(*duplication);
  }

  Display* display() { return client_->get(); }

  // The first acquire delivers the whole image; tests start after it.
  DesktopFrame first_frame() {
    auto first = duplication_->acquire(1000);
    EXPECT_TRUE(first.has_value() && first->has_value());
    return first.has_value() && first->has_value() ? **first : DesktopFrame{};
  }

  const BgrxImage& image() { return static_cast<const BgrxImage&>(duplication_->image()); }

  // B, G, R of the captured pixel at (x, y) of the monitor.
  std::vector<uint8_t> pixel(uint32_t x, uint32_t y) {
    const uint8_t* p = image().pixels() + y * image().stride() + x * 4;
    return {p[0], p[1], p[2]};
  }

  std::unique_ptr<::velm::media::testing::XvfbServer> server_;
  std::unique_ptr<XConnection> client_;
  std::unique_ptr<DisplaySource> source_;
  std::unique_ptr<DesktopDuplication> duplication_;
};

TEST_F(X11Capture, FirstAcquireDeliversTheWholeMonitorWithThePointer) {
  testing::fill_root(display(), kMonitorX, 0, 640, 480, 0x203040);
  XSync(display(), False);
  DesktopFrame frame = first_frame();
  EXPECT_TRUE(frame.image_changed);
  EXPECT_EQ(duplication_->width(), 640u);
  EXPECT_EQ(duplication_->height(), 480u);
  EXPECT_EQ(pixel(0, 0), (std::vector<uint8_t>{0x40, 0x30, 0x20}));
  EXPECT_EQ(pixel(639, 479), (std::vector<uint8_t>{0x40, 0x30, 0x20}));
  ASSERT_TRUE(frame.pointer.has_value());
  EXPECT_FALSE(frame.pointer->visible);  // the pointer is on LEFT
  EXPECT_TRUE(frame.pointer->shape.has_value());
}

TEST_F(X11Capture, DrawnRectanglesArriveAtTheMonitorOffset) {
  first_frame();
  struct Rectangle {
    int x, y;
    unsigned width, height;
    unsigned long rgb;
  };
  // The second straddles the monitors' border; only its right part is captured.
  const Rectangle drawn[] = {{kMonitorX + 10, 20, 30, 40, 0xff0000},
                             {kMonitorX - 5, 100, 20, 10, 0x00ff00},
                             {kMonitorX + 600, 470, 40, 10, 0x1234ab}};
  for (const auto& r : drawn) testing::fill_root(display(), r.x, r.y, r.width, r.height, r.rgb);
  XSync(display(), False);

  auto frame = duplication_->acquire(1000);
  ASSERT_TRUE(frame.has_value()) << frame.error().message();
  ASSERT_TRUE(frame->has_value());
  EXPECT_TRUE((*frame)->image_changed);
  EXPECT_GT((*frame)->capture_us, 0u);

  // Every pixel of the monitor: inside a rectangle its colour, elsewhere the black background.
  size_t mismatches = 0;
  for (uint32_t y = 0; y < 480; ++y) {
    for (uint32_t x = 0; x < 640; ++x) {
      unsigned long expected = 0;
      for (const auto& r : drawn) {
        int root_x = static_cast<int>(x) + kMonitorX;
        int root_y = static_cast<int>(y);
        if (root_x >= r.x && root_x < r.x + static_cast<int>(r.width) && root_y >= r.y &&
            root_y < r.y + static_cast<int>(r.height)) {
          expected = r.rgb;
        }
      }
      std::vector<uint8_t> want = {static_cast<uint8_t>(expected & 0xff),
                                   static_cast<uint8_t>((expected >> 8) & 0xff),
                                   static_cast<uint8_t>((expected >> 16) & 0xff)};
      if (pixel(x, y) != want && ++mismatches <= 5) {
        ADD_FAILURE() << "pixel " << x << "," << y;
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST_F(X11Capture, NothingDrawnOnTheMonitorTimesOut) {
  first_frame();
  auto idle = duplication_->acquire(50);
  ASSERT_TRUE(idle.has_value()) << idle.error().message();
  EXPECT_FALSE(idle->has_value());

  // Drawing on the other monitor is no change of this one.
  testing::fill_root(display(), 10, 10, 100, 100, 0xffffff);
  XSync(display(), False);
  auto elsewhere = duplication_->acquire(50);
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error().message();
  EXPECT_FALSE(elsewhere->has_value());
}

TEST(X11CaptureDamage, OnlyDamageStampedAtOrAfterTheLastReadIsNew) {
  struct Case {
    uint64_t event_serial;
    std::optional<uint64_t> read_serial;
    bool is_new;
  };
  const Case cases[] = {
      {7, std::nullopt, true},  // nothing read yet
      {0, std::nullopt, true},
      {6, 7, false},  // drawn before the read: already in the image
      {0, 7, false},
      {7, 7, true},  // handled after the read request itself
      {8, 7, true},
      {UINT64_MAX, 7, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(damage_after_read(c.event_serial, c.read_serial), c.is_new)
        << "event " << c.event_serial << " read "
        << (c.read_serial ? std::to_string(*c.read_serial) : "none");
  }
}

// Damage that came before a read is passed over; drawing after each read must still give a
// new image every time, and nothing more once the drawing stops.
TEST_F(X11Capture, EveryDrawingAfterAReadGivesOneNewImage) {
  first_frame();
  for (unsigned round = 1; round <= 5; ++round) {
    const unsigned long colour = 0x102030UL * round;
    testing::fill_root(display(), kMonitorX + 50, 60, 20, 20, colour);
    XSync(display(), False);
    auto frame = duplication_->acquire(1000);
    ASSERT_TRUE(frame.has_value()) << frame.error().message();
    ASSERT_TRUE(frame->has_value()) << "round " << round;
    EXPECT_TRUE((*frame)->image_changed) << "round " << round;
    EXPECT_EQ(pixel(55, 65), (std::vector<uint8_t>{static_cast<uint8_t>(colour & 0xff),
                                                    static_cast<uint8_t>((colour >> 8) & 0xff),
                                                    static_cast<uint8_t>((colour >> 16) & 0xff)}))
        << "round " << round;
  }
  auto idle = duplication_->acquire(50);
  ASSERT_TRUE(idle.has_value()) << idle.error().message();
  EXPECT_FALSE(idle->has_value());
}

TEST_F(X11Capture, PointerMovesGiveUpdatesWithoutANewImage) {
  DesktopFrame first = first_frame();
  ASSERT_TRUE(first.pointer && first.pointer->shape);
  int32_t hot_x = static_cast<int32_t>(first.pointer->shape->hotspot_x);
  int32_t hot_y = static_cast<int32_t>(first.pointer->shape->hotspot_y);

  struct Case {
    int root_x, root_y;
    bool visible;
  };
  // Into the monitor, within it, out to LEFT again.
  const Case moves[] = {{kMonitorX + 50, 60, true}, {kMonitorX + 300, 200, true}, {20, 30, false}};
  for (const Case& move : moves) {
    SCOPED_TRACE(move.root_x);
    XWarpPointer(display(), None, DefaultRootWindow(display()), 0, 0, 0, 0, move.root_x,
                 move.root_y);
    XSync(display(), False);
    auto frame = duplication_->acquire(1000);
    ASSERT_TRUE(frame.has_value()) << frame.error().message();
    ASSERT_TRUE(frame->has_value());
    EXPECT_FALSE((*frame)->image_changed);
    ASSERT_TRUE((*frame)->pointer.has_value());
    EXPECT_EQ((*frame)->pointer->x, move.root_x - kMonitorX - hot_x);
    EXPECT_EQ((*frame)->pointer->y, move.root_y - hot_y);
    EXPECT_EQ((*frame)->pointer->visible, move.visible);
    EXPECT_FALSE((*frame)->pointer->shape.has_value());
  }
}

// A 2 x 2 cursor of premultiplied ARGB pixels defined on the root window.
Cursor define_cursor(Display* display, const std::vector<XcursorPixel>& pixels, int hot_x,
                     int hot_y) {
  XcursorImage* image = XcursorImageCreate(2, 2);
  image->xhot = static_cast<XcursorDim>(hot_x);
  image->yhot = static_cast<XcursorDim>(hot_y);
  std::copy(pixels.begin(), pixels.end(), image->pixels);
  Cursor cursor = XcursorImageLoadCursor(display, image);
  XcursorImageDestroy(image);
  XDefineCursor(display, DefaultRootWindow(display), cursor);
  XSync(display, False);
  return cursor;
}

TEST_F(X11Capture, CursorShapeArrivesUnpremultipliedAndOnlyWhenItChanges) {
  first_frame();
  const std::vector<XcursorPixel> pixels = {
      0xff102030,  // opaque: unchanged
      0x80400000,  // half alpha, premultiplied red 0x40 -> 0x80
      0x00000000,  // transparent
      0x40101010,  // quarter alpha grey 0x10 -> 0x40
  };
  Cursor first_cursor = define_cursor(display(), pixels, 1, 0);
  auto frame = duplication_->acquire(1000);
  ASSERT_TRUE(frame.has_value()) << frame.error().message();
  ASSERT_TRUE(frame->has_value());
  ASSERT_TRUE((*frame)->pointer.has_value());
  ASSERT_TRUE((*frame)->pointer->shape.has_value());
  const PointerShape& shape = *(*frame)->pointer->shape;
  EXPECT_EQ(std::tuple(shape.width, shape.height, shape.hotspot_x, shape.hotspot_y),
            std::tuple(2u, 2u, 1u, 0u));
  EXPECT_EQ(shape.rgba, (std::vector<uint8_t>{0x10, 0x20, 0x30, 0xff, 0x80, 0x00, 0x00, 0x80, 0x00,
                                              0x00, 0x00, 0x00, 0x40, 0x40, 0x40, 0x40}));
  // The image's top-left corner moves with the new hotspot.
  EXPECT_EQ((*frame)->pointer->x, 100 - kMonitorX - 1);

  // Another cursor with the same image: the viewer already has it.
  Cursor second_cursor = define_cursor(display(), pixels, 1, 0);
  auto again = duplication_->acquire(100);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  if (again->has_value() && (*again)->pointer) {
    EXPECT_FALSE((*again)->pointer->shape.has_value());
  }
  XFreeCursor(display(), first_cursor);
  XFreeCursor(display(), second_cursor);
}

TEST_F(X11Capture, RemovedMonitorLosesTheSource) {
  first_frame();
  XRRDeleteMonitor(display(), DefaultRootWindow(display()), XInternAtom(display(), "RIGHT", False));
  ASSERT_TRUE(client_->sync("XRRDeleteMonitor").has_value());
  auto lost = duplication_->acquire(500);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), kSourceLost);
}

TEST_F(X11Capture, LostServerIsAnErrorNotAnExit) {
  first_frame();
  server_.reset();
  auto result = duplication_->acquire(1000);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), x_connection_lost());
  // The source reconnects on its next enumeration and fails cleanly while there is no server.
  auto displays = source_->enumerate_displays();
  EXPECT_FALSE(displays.has_value());
}

// Switches the server's output to a new `width` x `height` mode and the screen to that size.
void switch_mode(Display* display, unsigned width, unsigned height) {
  Window root = DefaultRootWindow(display);
  XRRScreenResources* resources = XRRGetScreenResources(display, root);
  ASSERT_NE(resources, nullptr);
  std::string name = std::to_string(width) + "x" + std::to_string(height);
  XRRModeInfo info{};
  info.width = width;
  info.height = height;
  info.name = name.data();
  info.nameLength = static_cast<unsigned>(name.size());
  info.dotClock = width * height * 60ul;
  info.hTotal = width;
  info.vTotal = height;
  RRMode mode = XRRCreateMode(display, root, &info);
  RROutput output = resources->outputs[0];
  XRRAddOutputMode(display, output, mode);
  XRROutputInfo* output_info = XRRGetOutputInfo(display, resources, output);
  ASSERT_NE(output_info, nullptr);
  XRRSetCrtcConfig(display, resources, output_info->crtc, CurrentTime, 0, 0, mode, RR_Rotate_0,
                   &output, 1);
  XRRSetScreenSize(display, root, static_cast<int>(width), static_cast<int>(height),
                   static_cast<int>(width / 4), static_cast<int>(height / 4));
  XRRFreeOutputInfo(output_info);
  XRRFreeScreenResources(resources);
}

TEST(X11CaptureModeChange, SmallerModeLosesTheSourceAndANewCaptureRunsAtTheNewSize) {
  VELM_START_XVFB_OR_SKIP(server, 1024, 768);
  auto client = XConnection::open(server->display_name());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto source = make_x11_display_source(server->display_name());

  auto capture_first_display = [&]() -> std::unique_ptr<DesktopDuplication> {
    auto displays = source->enumerate_displays();
    EXPECT_TRUE(displays.has_value() && displays->size() == 1u);
    if (!displays.has_value() || displays->empty()) return nullptr;
    auto device = source->create_device(displays->front());
    EXPECT_TRUE(device.has_value());
    if (!device.has_value()) return nullptr;
    auto duplication = source->start_duplication(displays->front(), *device);
    EXPECT_TRUE(duplication.has_value()) << duplication.error().message();
    return duplication.has_value() ? std::move(*duplication) : nullptr;
  };

  auto before = capture_first_display();
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(std::pair(before->width(), before->height()), std::pair(1024u, 768u));
  ASSERT_TRUE(before->acquire(1000).has_value());

  switch_mode((*client)->get(), 800, 600);
  auto switched = (*client)->sync("XRRSetScreenSize");
  ASSERT_TRUE(switched.has_value()) << switched.error().message();
  auto lost = before->acquire(1000);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), kSourceLost);

  auto after = capture_first_display();
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(std::pair(after->width(), after->height()), std::pair(800u, 600u));
  testing::fill_root((*client)->get(), 790, 590, 10, 10, 0x0000ff);
  XSync((*client)->get(), False);
  auto frame = after->acquire(1000);
  ASSERT_TRUE(frame.has_value()) << frame.error().message();
  ASSERT_TRUE(frame->has_value());
  EXPECT_TRUE((*frame)->image_changed);
  const auto& image = static_cast<const BgrxImage&>(after->image());
  EXPECT_EQ(std::pair(image.width(), image.height()), std::pair(800u, 600u));
  EXPECT_EQ(image.pixels()[599 * image.stride() + 799 * 4], 0xff);  // blue of the last pixel
}

}  // namespace
}  // namespace velm::media::linux_platform
