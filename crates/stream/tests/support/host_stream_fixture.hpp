// A host stream over the fakes: a scripted desktop on a manual clock, the fake encoder
// backend, a recording input sink, a controlled session on an in-memory connection and the
// viewer's end of it. Every host thread has ended when the fixture goes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <asio/thread_pool.hpp>

#include "support/fake_desktop.hpp"
#include "support/fake_encoder_backend.hpp"
#include "support/host_session.hpp"
#include "support/log_capture.hpp"
#include "support/recording_input_sink.hpp"
#include "support/toy_codec.hpp"
#include "support/viewer_end.hpp"
#include "velm/stream/host/host_stream.hpp"
#include "velm/stream/host/host_threads.hpp"

namespace velm::stream::testing {

// A frame the viewer received, read as the toy codec.
struct ToyPicture {
  uint32_t frame_id = 0;
  uint8_t epoch = 0;
  bool keyframe = false;         // the packet header's flag
  uint64_t image = 0;            // the desktop image it shows
  uint32_t capture_time_us = 0;  // low 32 bits on the wire
  bool toy_keyframe = false;     // the encoder's own flag
};

class HostStreamFixture : public ::testing::Test {
 protected:
  HostStreamFixture();
  ~HostStreamFixture() override;

  // Starts the stream with the fixture's environment (set options before).
  void start(HostSettings settings = {}, bool control = true);
  // Opens the viewer's media-control stream and waits until the host served it: the first
  // configuration arrived and the keyframe request of the new stream was taken.
  void open_media_control();
  // start, with the viewer's media-control stream served (its keyframe request taken) and
  // the first image gone out as a keyframe.
  void start_streaming(HostSettings settings = {});
  // Drops the stream and waits for every host thread.
  void stop_and_wait();

  // The encoder backend's newest transform (the one of the running pipeline).
  std::shared_ptr<media::testing::FakeTransform> transform() const;
  // The desktop image of every input the running transform took.
  std::vector<uint64_t> submitted_images() const;
  // Frames the viewer received so far, in arrival order.
  std::vector<ToyPicture> pictures() const;
  // Stream configurations and display lists the host announced so far (kept across calls).
  std::vector<proto::VideoStreamConfig> configs();
  std::vector<proto::ControlMessage> control_messages();
  void send_quality(proto::QualityPreference::Value mode);

  // Plays `steps` and waits until the host has acted on them.
  void play(std::vector<media::testing::DesktopStep> steps);

  asio::thread_pool runtime_{4};
  LogCapture log_{{"velm_stream::host", "velm_stream::host::windows"}};
  std::shared_ptr<media::testing::ManualMediaClock> clock_ =
      std::make_shared<media::testing::ManualMediaClock>();
  std::shared_ptr<media::testing::FakeDesktop> desktop_ =
      std::make_shared<media::testing::FakeDesktop>(clock_);
  std::shared_ptr<media::testing::RecordingInputSink> sink_ =
      std::make_shared<media::testing::RecordingInputSink>();
  media::testing::FakeEncoderBackend* backend_ = nullptr;  // owned by factory_
  std::shared_ptr<media::EncoderFactory> factory_;
  media::MediaTimings timings_;
  // The platform's thread start; none by default.
  std::function<media::MediaResult<void>()> start_thread_;
  std::optional<HostSession> session_;
  std::optional<ViewerEnd> viewer_;
  std::optional<HostStream> stream_;

 private:
  std::vector<proto::ControlMessage> control_;
};

media::testing::FrameStep image_frame();
media::testing::FrameStep pointer_frame(int32_t x, int32_t y, bool visible = true,
                                        std::optional<media::PointerShape> shape = std::nullopt,
                                        bool image_changed = false);
media::PointerShape pointer_shape(uint32_t width, uint32_t height, uint8_t fill,
                                  uint32_t hotspot_x = 0, uint32_t hotspot_y = 0);

}  // namespace velm::stream::testing
