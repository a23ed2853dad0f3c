#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <filesystem>
#include <fstream>

#include "linux/x11_display_source.hpp"
#include "linux/x_connection.hpp"
#include "linux/x_test_screen.hpp"
#include "support/xvfb_server.hpp"
#include "velm/media/desktop_duplication.hpp"

namespace velm::media::linux_platform {
namespace {

// Splits the 3840 x 1080 screen into LEFT (the server's output) and RIGHT (virtual), marking
// `primary` ("LEFT", "RIGHT" or none). Earlier monitors of those names go first.
void split_screen(Display* display, const std::string& primary) {
  Window root = DefaultRootWindow(display);
  for (const char* name : {"LEFT", "RIGHT"}) {
    XRRDeleteMonitor(display, root, XInternAtom(display, name, False));
  }
  testing::split_screen(display, {"LEFT", 0, 1920, primary == "LEFT"},
                        {"RIGHT", 1920, 1920, primary == "RIGHT"});
}

TEST(X11DisplaySource, SplitScreenGivesTwoDisplaysWithThePrimaryRule) {
  VELM_START_XVFB_OR_SKIP(server, 3840, 1080);
  auto client = XConnection::open(server->display_name());
  ASSERT_TRUE(client.has_value()) << client.error().message();

  struct Case {
    std::string marked;
    bool left_primary;
    bool right_primary;
  };
  // Unmarked: the display at (0, 0) is the primary one.
  const Case cases[] = {{"", true, false}, {"RIGHT", false, true}, {"LEFT", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("marked: " + c.marked);
    split_screen((*client)->get(), c.marked);
    XSync((*client)->get(), False);
    (void)(*client)->take_error();
    auto monitors = 0;
    XRRFreeMonitors(
        XRRGetMonitors((*client)->get(), DefaultRootWindow((*client)->get()), True, &monitors));
    ASSERT_EQ(monitors, 2);

    auto source = make_x11_display_source(server->display_name());
    auto displays = source->enumerate_displays();
    ASSERT_TRUE(displays.has_value()) << displays.error().message();
    ASSERT_EQ(displays->size(), 2u);
    const CaptureDisplay& left = (*displays)[0].name == "LEFT" ? (*displays)[0] : (*displays)[1];
    const CaptureDisplay& right = (*displays)[0].name == "LEFT" ? (*displays)[1] : (*displays)[0];
    EXPECT_EQ(left.name, "LEFT");
    EXPECT_EQ(right.name, "RIGHT");
    EXPECT_EQ((*displays)[0].id, 0u);
    EXPECT_EQ((*displays)[1].id, 1u);
    EXPECT_EQ(std::tuple(left.x, left.y, left.width, left.height), std::tuple(0, 0, 1920u, 1080u));
    EXPECT_EQ(std::tuple(right.x, right.y, right.width, right.height),
              std::tuple(1920, 0, 1920u, 1080u));
    EXPECT_EQ(left.primary, c.left_primary);
    EXPECT_EQ(right.primary, c.right_primary);
  }
}

TEST(X11DisplaySource, UnsplitServerIsOneDisplayOfTheWholeScreen) {
  VELM_START_XVFB_OR_SKIP(server, 800, 600);
  auto source = make_x11_display_source(server->display_name());
  auto displays = source->enumerate_displays();
  ASSERT_TRUE(displays.has_value()) << displays.error().message();
  ASSERT_EQ(displays->size(), 1u);
  const CaptureDisplay& only = displays->front();
  EXPECT_EQ(std::tuple(only.x, only.y, only.width, only.height, only.id, only.primary),
            std::tuple(0, 0, 800u, 600u, 0u, true));
}

TEST(X11DisplaySource, RemovingTheCapturedMonitorLosesTheSource) {
  VELM_START_XVFB_OR_SKIP(server, 3840, 1080);
  auto client = XConnection::open(server->display_name());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  split_screen((*client)->get(), "LEFT");
  XSync((*client)->get(), False);
  (void)(*client)->take_error();

  auto source = make_x11_display_source(server->display_name());
  auto displays = source->enumerate_displays();
  ASSERT_TRUE(displays.has_value()) << displays.error().message();
  auto right = std::find_if(displays->begin(), displays->end(),
                            [](const CaptureDisplay& d) { return d.name == "RIGHT"; });
  ASSERT_NE(right, displays->end());
  auto device = source->create_device(*right);
  ASSERT_TRUE(device.has_value());
  auto duplication = source->start_duplication(*right, *device);
  ASSERT_TRUE(duplication.has_value()) << duplication.error().message();
  EXPECT_EQ((*duplication)->width(), 1920u);
  auto first = (*duplication)->acquire(100);
  ASSERT_TRUE(first.has_value()) << first.error().message();

  XRRDeleteMonitor((*client)->get(), DefaultRootWindow((*client)->get()),
                   XInternAtom((*client)->get(), "RIGHT", False));
  ASSERT_TRUE((*client)->sync("XRRDeleteMonitor").has_value());
  auto lost = (*duplication)->acquire(500);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), MediaError(MediaErrorCases::SourceLost{}));
}

TEST(PrimaryRule, ServerMarkWinsElseTopLeftAtOrigin) {
  struct Case {
    const char* what;
    std::vector<std::pair<int32_t, int32_t>> corners;
    std::vector<bool> marked;
    std::vector<bool> primary;
  };
  const Case cases[] = {
      {"none marked", {{0, 0}, {1920, 0}}, {false, false}, {true, false}},
      {"second marked", {{0, 0}, {1920, 0}}, {false, true}, {false, true}},
      {"two at the origin", {{0, 0}, {0, 0}}, {false, false}, {true, true}},
      {"none at the origin", {{-1920, 0}, {10, 0}}, {false, false}, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<CaptureDisplay> displays;
    for (auto [x, y] : c.corners) {
      CaptureDisplay display;
      display.x = x;
      display.y = y;
      displays.push_back(display);
    }
    apply_primary_rule(displays, c.marked);
    for (size_t i = 0; i < displays.size(); ++i) EXPECT_EQ(displays[i].primary, c.primary[i]);
  }
}

TEST(GpuDevice, FirstRenderNodeWithItsSysfsVendorElseSoftware) {
  auto root = std::filesystem::temp_directory_path() / ("velm-gpu-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  auto dev = root / "dev";
  auto sys = root / "sys";
  std::filesystem::create_directories(dev);

  GpuDevice none = find_gpu_device(dev, sys);
  EXPECT_EQ(none.vendor_id, 0u);
  EXPECT_EQ(none.name, "software");

  for (const char* node :
       {"card0", "renderD129", "renderD128", "renderD99999999999999", "renderDx"})
    std::ofstream(dev / node) << "";
  for (auto [node, vendor] :
       {std::pair("renderD128", "0x8086"), std::pair("renderD129", "0x10de")}) {
    std::filesystem::create_directories(sys / node / "device");
    std::ofstream(sys / node / "device" / "vendor") << vendor << "\n";
  }
  GpuDevice found = find_gpu_device(dev, sys);
  EXPECT_EQ(found.vendor_id, GpuDevice::kVendorIntel);
  EXPECT_NE(found.name.find("renderD128"), std::string::npos);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace velm::media::linux_platform
