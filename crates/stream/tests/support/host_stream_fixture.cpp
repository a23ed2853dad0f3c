#include "support/host_stream_fixture.hpp"

#include "support/fake_captured_image.hpp"
#include "velm/proto/session_control.hpp"

namespace velm::stream::testing {

using namespace std::chrono_literals;

HostStreamFixture::HostStreamFixture() {
  auto backend = std::make_unique<media::testing::FakeEncoderBackend>();
  backend_ = backend.get();
  std::vector<std::unique_ptr<media::EncoderBackend>> backends;
  backends.push_back(std::move(backend));
  factory_ = std::make_shared<media::EncoderFactory>(std::move(backends));
}

HostStreamFixture::~HostStreamFixture() {
  stop_and_wait();
  viewer_.reset();
  if (session_) {
    session_->host_end->close(0, "test over");
    session_->viewer_end->close(0, "test over");
  }
  runtime_.stop();
  runtime_.join();
}

void HostStreamFixture::start(HostSettings settings, bool control) {
  session_.emplace(make_host_session(runtime_.get_executor(), control));
  viewer_.emplace(runtime_.get_executor(), session_->viewer_end);
  HostEnvironment environment;
  environment.platform.display_source = [desktop = desktop_] {
    return std::make_unique<media::testing::FakeDisplaySource>(desktop);
  };
  environment.platform.start_thread = start_thread_;
  environment.platform.encoder_factory = factory_;
  environment.platform.input_sink = [sink = sink_] { return sink; };
  environment.timings = timings_;
  environment.clock = clock_;
  stream_.emplace(
      start_host_stream(runtime_.get_executor(), session_->handle, settings, environment));
}

void HostStreamFixture::open_media_control() {
  viewer_->open_media_control();
  ASSERT_TRUE(eventually([&] { return configs().size() == 1; }));
  // A served stream asks for a keyframe just after it wrote the configuration; a few idle
  // captures later the media thread has taken that request, so it cannot force a second
  // keyframe after the first image.
  const uint64_t acquires = desktop_->acquires();
  ASSERT_TRUE(eventually([&] { return desktop_->acquires() >= acquires + 3; }));
}

void HostStreamFixture::start_streaming(HostSettings settings) {
  start(settings);
  open_media_control();
  play({image_frame()});
  ASSERT_TRUE(eventually([&] { return pictures().size() == 1; }));
}

void HostStreamFixture::stop_and_wait() {
  stream_.reset();
  // The media thread and its send threads use the runtime's channels and the connection.
  EXPECT_TRUE(wait_for_host_threads(std::chrono::milliseconds(kWaitLimit)));
}

std::shared_ptr<media::testing::FakeTransform> HostStreamFixture::transform() const {
  return backend_->last_transform();
}

std::vector<uint64_t> HostStreamFixture::submitted_images() const {
  std::vector<uint64_t> images;
  if (auto current = transform()) {
    for (const auto& input : current->inputs()) {
      images.push_back(media::testing::fake_image_counter(input.checksum));
    }
  }
  return images;
}

std::vector<ToyPicture> HostStreamFixture::pictures() const {
  std::vector<ToyPicture> out;
  for (const auto& frame : viewer_->frames()) {
    ToyPicture picture;
    picture.frame_id = frame.first.frame_id;
    picture.epoch = frame.first.epoch;
    picture.keyframe = (frame.first.flags & proto::VideoPacketHeader::kKeyframe) != 0;
    picture.capture_time_us = frame.first.capture_time_us;
    auto toy = media::testing::decode_toy_frame(frame.bytes);
    EXPECT_TRUE(toy.frame) << toy.error;
    if (toy.frame) {
      picture.image = media::testing::fake_image_counter(toy.frame->image_checksum);
      picture.toy_keyframe = toy.frame->keyframe;
    }
    out.push_back(picture);
  }
  return out;
}

std::vector<proto::VideoStreamConfig> HostStreamFixture::configs() {
  std::vector<proto::VideoStreamConfig> out;
  for (const auto& message : viewer_->media_control()) {
    if (message.has_videostreamconfig()) out.push_back(message.videostreamconfig());
  }
  return out;
}

std::vector<proto::ControlMessage> HostStreamFixture::control_messages() {
  for (auto& message : session_->queued()) control_.push_back(std::move(message));
  return control_;
}

void HostStreamFixture::send_quality(proto::QualityPreference::Value mode) {
  proto::SetQuality quality;
  quality.set_mode(mode);
  ASSERT_TRUE(session_->stream_events->send(proto::make_control_message(quality)));
}

void HostStreamFixture::play(std::vector<media::testing::DesktopStep> steps) {
  desktop_->add_steps(std::move(steps));
  ASSERT_TRUE(desktop_->wait_idle());
}

media::testing::FrameStep image_frame() { return media::testing::FrameStep{true, std::nullopt}; }

media::testing::FrameStep pointer_frame(int32_t x, int32_t y, bool visible,
                                        std::optional<media::PointerShape> shape,
                                        bool image_changed) {
  media::PointerUpdate pointer;
  pointer.x = x;
  pointer.y = y;
  pointer.visible = visible;
  pointer.shape = std::move(shape);
  return media::testing::FrameStep{image_changed, std::move(pointer)};
}

media::PointerShape pointer_shape(uint32_t width, uint32_t height, uint8_t fill, uint32_t hotspot_x,
                                  uint32_t hotspot_y) {
  media::PointerShape shape;
  shape.width = width;
  shape.height = height;
  shape.hotspot_x = hotspot_x;
  shape.hotspot_y = hotspot_y;
  shape.rgba.assign(size_t{width} * height * 4, fill);
  return shape;
}

}  // namespace velm::stream::testing
