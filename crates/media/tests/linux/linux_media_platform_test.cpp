// The Linux platform bundle on a server of its own: every factory gives its working piece.
#include "velm/media/linux/linux_media_platform.hpp"

#include <gtest/gtest.h>

#include "support/xvfb_server.hpp"
#include "velm/media/desktop_duplication.hpp"
#include "velm/media/encoder/h264_encoder.hpp"

namespace velm::media {
namespace {

TEST(LinuxMediaPlatform, EveryFactoryWorksOnTheConfiguredServer) {
  VELM_START_XVFB_OR_SKIP(server, 640, 480);
  MediaPlatform platform = linux_media_platform({server->display_name()});
  ASSERT_TRUE(platform.start_thread);
  EXPECT_TRUE(platform.start_thread().has_value());

  auto source = platform.display_source();
  ASSERT_TRUE(source);
  auto displays = source->enumerate_displays();
  ASSERT_TRUE(displays.has_value()) << displays.error().message();
  ASSERT_EQ(displays->size(), 1u);
  EXPECT_EQ((*displays)[0].width, 640u);
  auto device = source->create_device((*displays)[0]);
  ASSERT_TRUE(device.has_value()) << device.error().message();
  auto duplication = source->start_duplication((*displays)[0], *device);
  ASSERT_TRUE(duplication.has_value()) << duplication.error().message();
  auto frame = (*duplication)->acquire(100);
  ASSERT_TRUE(frame.has_value()) << frame.error().message();

  // The software encoder on this machine; the hardware ones skip with their reasons.
  ASSERT_TRUE(platform.encoder_factory);
  auto encoder = create_h264_encoder(*platform.encoder_factory, *device, (*duplication)->image(),
                                     640, 480, EncoderSettings{640, 480, 30, 2'000'000});
  ASSERT_TRUE(encoder.has_value()) << encoder.error().message();
  EXPECT_EQ(encoder->name(), "libx264");

  auto sink = platform.input_sink();
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->virtual_screen().width, 640);

  auto window = platform.create_window("VelmoraDesk", 320, 200);
  ASSERT_TRUE(window.has_value()) << window.error().message();
  auto presenter = platform.create_presenter(*device, **window);
  ASSERT_TRUE(presenter.has_value()) << presenter.error().message();
  auto decoder = platform.create_decoder(*device);
  ASSERT_TRUE(decoder.has_value()) << decoder.error().message();
}

}  // namespace
}  // namespace velm::media
