// A viewer under test: run_viewer on a thread of its own over the fake platform (one display,
// FakeViewerWindow, FakePresenter, FakeDecoder), a session handle whose control loop the test
// plays, and a ScriptedHost at the connection's other end. Frames are toy frames cut by the
// real packetiser.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_decoder.hpp"
#include "support/fake_presenter.hpp"
#include "support/fake_viewer_window.hpp"
#include "support/link_session.hpp"
#include "support/manual_media_clock.hpp"
#include "support/scripted_host.hpp"
#include "support/toy_codec.hpp"
#include "velm/core/lib/core_runtime.hpp"
#include "velm/media/desktop_duplication.hpp"
#include "velm/media/packet/video_packetiser.hpp"
#include "velm/proto/media_control.hpp"
#include "velm/stream/viewer/run_viewer.hpp"

namespace velm::stream::testing {

// A controller session whose record is `snapshot`.
inline LinkSession make_viewer_session(const asio::any_io_executor& executor,
                                       const core::SessionSnapshot& snapshot) {
  LinkSession session = make_link_session(executor, snapshot.session_id);
  *session.handle->info.lock() = snapshot;
  return session;
}

inline core::SessionId viewer_session_id(uint8_t seed) {
  core::SessionId id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(seed * 16 + i);
  return id;
}

inline core::SessionSnapshot viewer_snapshot(
    const core::SessionId& id, proto::PeerRole::Value role = proto::PeerRole::Controller,
    proto::DevicePlatform::Value peer_platform = proto::DevicePlatform::Linux) {
  core::SessionSnapshot snapshot;
  snapshot.peer_name = "office-pc";
  snapshot.session_id = id;
  snapshot.role = role;
  snapshot.peer_platform = peer_platform;
  snapshot.path = proto::PathKind::DirectLan;
  return snapshot;
}

// A display source with one primary 1920 x 1080 display.
class OneDisplaySource final : public media::DisplaySource {
 public:
  media::MediaResult<std::vector<media::CaptureDisplay>> enumerate_displays() override {
    media::CaptureDisplay display;
    display.name = "fake";
    display.width = 1920;
    display.height = 1080;
    display.primary = true;
    return std::vector<media::CaptureDisplay>{display};
  }
  media::MediaResult<media::GpuDevice> create_device(const media::CaptureDisplay&) override {
    return media::GpuDevice{.name = "fake adapter", .vendor_id = 0, .luid = {}, .handle = {}};
  }
  media::MediaResult<std::unique_ptr<media::DesktopDuplication>> start_duplication(
      const media::CaptureDisplay&, media::GpuDevice) override {
    return velm::unexpected(media::unavailable("duplication"));
  }
};

// One viewer's fakes and its run on a thread of its own.
class RunningViewer {
 public:
  RunningViewer(const asio::any_io_executor& runtime, std::shared_ptr<core::SessionHandle> session,
                ViewerOptions options = {}, media::MediaTimings timings = fast_timings(),
                std::shared_ptr<media::MediaClock> clock = nullptr)
      : window(std::make_shared<media::testing::FakeViewerWindowState>()),
        presenter(std::make_shared<media::testing::FakePresenterState>()),
        ledger_(std::make_shared<std::shared_ptr<media::testing::FakePictureLedger>>()) {
    ViewerEnvironment environment;
    environment.platform.display_source = [] { return std::make_unique<OneDisplaySource>(); };
    environment.platform.create_window = media::testing::fake_viewer_window_factory(window);
    environment.platform.create_presenter = media::testing::fake_presenter_factory(presenter);
    environment.platform.create_decoder =
        [ledger = ledger_](
            const media::GpuDevice&) -> media::MediaResult<std::unique_ptr<media::H264Decoder>> {
      auto decoder = std::make_unique<media::testing::FakeDecoder>();
      *ledger = decoder->ledger();
      return decoder;
    };
    environment.timings = timings;
    environment.clock = std::move(clock);
    result_ = std::async(std::launch::async, [=, session = std::move(session)]() mutable {
      return run_viewer(std::move(session), runtime, std::move(options), std::move(environment));
    });
  }
  ~RunningViewer() {
    // A test that failed early still ends its viewer before the fakes go.
    if (result_.valid() && result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      window->push(media::testing::window_close());
      result_.wait();
    }
  }

  // The result once the viewer has returned; none when it did not within `limit`.
  std::optional<ViewerResult> result(std::chrono::milliseconds limit = kLinkWaitLimit) {
    if (!result_.valid()) return final_;
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    final_ = result_.get();
    return final_;
  }
  bool returned() const {
    return !result_.valid() ||
           result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // The decoder's picture ledger once the decoder exists.
  std::shared_ptr<media::testing::FakePictureLedger> ledger() const { return *ledger_; }

  // Shown toy frame indices, in order.
  std::vector<uint64_t> shown_frames() const {
    std::vector<uint64_t> indices;
    for (const auto& picture : presenter->presented()) {
      if (picture.toy) indices.push_back(picture.toy->frame_index);
    }
    return indices;
  }

  static media::MediaTimings fast_timings() {
    media::MediaTimings timings;
    timings.statistics_period = std::chrono::milliseconds(100);
    return timings;
  }

  std::shared_ptr<media::testing::FakeViewerWindowState> window;
  std::shared_ptr<media::testing::FakePresenterState> presenter;

 private:
  std::shared_ptr<std::shared_ptr<media::testing::FakePictureLedger>> ledger_;
  std::future<ViewerResult> result_;
  std::optional<ViewerResult> final_;
};

// Toy frames cut into Video datagrams as the host's send thread does.
class ToyStream {
 public:
  explicit ToyStream(uint8_t epoch = 1, uint32_t first_frame_id = 1)
      : epoch_(epoch), packetiser_(first_frame_id) {}

  // The datagrams of the next frame: a keyframe, or a delta on the frame before.
  std::vector<std::vector<uint8_t>> frame(bool keyframe, size_t size = 3000) {
    media::testing::ToyFrame toy;
    toy.frame_index = next_index_;
    toy.keyframe = keyframe;
    toy.image_checksum = 1000 + next_index_;
    if (!keyframe) toy.reference = next_index_ - 1;
    ++next_index_;
    const auto bytes = media::testing::encode_toy_frame(toy, size);
    auto cut = packetiser_.packetise(
        media::VideoFrameInput{.bytes = bytes, .keyframe = keyframe, .capture_us = media::now_us()},
        1200, media::VideoStreamTag{.stream_id = 0, .epoch = epoch_});
    std::vector<std::vector<uint8_t>> datagrams;
    if (!cut) return datagrams;
    for (auto datagram : cut->datagrams) datagrams.emplace_back(datagram.begin(), datagram.end());
    return datagrams;
  }

  // The toy index the next frame gets.
  uint64_t next_index() const { return next_index_; }

 private:
  uint8_t epoch_;
  media::VideoPacketiser packetiser_;
  uint64_t next_index_ = 0;
};

inline void send_all(ScriptedHost& host, const std::vector<std::vector<uint8_t>>& datagrams) {
  for (const auto& datagram : datagrams) host.send_datagram(datagram);
}

inline proto::VideoStreamConfig toy_config(uint8_t epoch = 1, uint32_t width = 1920,
                                           uint32_t height = 1080) {
  return proto::make_video_stream_config(0, epoch, width, height, 60, "toy");
}

}  // namespace velm::stream::testing
