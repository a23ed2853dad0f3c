// A host stream and a viewer on one runtime, joined by an in-memory connection whose datagrams
// cross a lossy link model in both directions: what the viewer shows is what the desktop
// showed, and what the viewer's window typed and clicked reaches the host's desktop once each.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/datagram_link_model.hpp"
#include "support/fake_captured_image.hpp"
#include "support/fake_desktop.hpp"
#include "support/fake_encoder_backend.hpp"
#include "support/memory_session_connection.hpp"
#include "support/recording_input_sink.hpp"
#include "support/viewer_fixture.hpp"
#include "velm/core/lib/core_runtime.hpp"
#include "velm/media/input_sink.hpp"
#include "velm/stream/host/host_stream.hpp"
#include "velm/stream/host/host_threads.hpp"
#include "velm/stream/viewer/run_viewer.hpp"
#include "velm/stream/viewer/viewer_statistics.hpp"

namespace velm::stream {
namespace {

using namespace std::chrono_literals;
using media::SyntheticInput;
using media::testing::window_button;
using media::testing::window_close;
using media::testing::window_key;
using testing::eventually;
using testing::RunningViewer;

// The channels a session's control loop would own, held so that the handle's senders stay
// open for as long as the test runs.
struct LoopEnds {
  net::UnboundedReceiver<proto::ControlMessage> outbox;
  net::UnboundedReceiver<core::SessionEndCode> commands;
};

std::shared_ptr<core::SessionHandle> make_handle(const asio::any_io_executor& executor,
                                                 core::SharedSessionConnection connection,
                                                 proto::PeerRole::Value role,
                                                 std::vector<LoopEnds>& ends) {
  auto [outbox_tx, outbox_rx] = net::make_unbounded_channel<proto::ControlMessage>(executor);
  auto [commands_tx, commands_rx] = net::make_unbounded_channel<core::SessionEndCode>(executor);
  auto [end_tx, end_rx] =
      net::make_watch<std::optional<core::SessionEndCode>>(executor, std::nullopt);
  core::SessionSnapshot snapshot;
  snapshot.peer_name = role == proto::PeerRole::Controller ? "office-pc" : "laptop";
  snapshot.session_id = testing::viewer_session_id(90);
  snapshot.role = role;
  snapshot.peer_platform = proto::DevicePlatform::Linux;
  snapshot.path = proto::PathKind::DirectLan;
  snapshot.permissions.set_view(true);
  snapshot.permissions.set_control(true);
  ends.push_back(LoopEnds{std::move(outbox_rx), std::move(commands_rx)});
  return std::make_shared<core::SessionHandle>(std::move(connection), std::move(outbox_tx),
                                               std::move(commands_tx), std::move(end_tx),
                                               std::move(snapshot), std::nullopt);
}

// The records that press or release something (keys and buttons), without the moves.
std::vector<SyntheticInput> presses(const std::vector<SyntheticInput>& records) {
  std::vector<SyntheticInput> out;
  for (const auto& record : records) {
    if (record.type == SyntheticInput::Type::Mouse &&
        (record.mouse.flags & media::kMouseEventMove) != 0) {
      continue;
    }
    out.push_back(record);
  }
  return out;
}

SyntheticInput key_record(uint16_t scan, bool pressed) {
  return SyntheticInput::key_event(
      scan, media::kKeyEventScanCode | (pressed ? 0u : media::kKeyEventKeyUp));
}

TEST(ViewerEndToEnd, LossyLinkShowsTheDesktopAndDeliversInputOnce) {
  core::CoreRuntime runtime;
  const auto executor = runtime.executor();
  auto pair = core::testing::make_memory_connection_pair(executor);
  const core::testing::DatagramLinkOptions lossy{
      .seed = 14, .loss = 0.05, .duplication = 0.05, .reorder_window = 4, .datagram_size = 1200};
  auto host_link = std::make_shared<core::testing::DatagramLinkConnection>(pair.first, lossy);
  auto viewer_options = lossy;
  viewer_options.seed = 41;
  auto viewer_link =
      std::make_shared<core::testing::DatagramLinkConnection>(pair.second, viewer_options);
  SCOPED_TRACE(host_link->seed_text());
  SCOPED_TRACE(viewer_link->seed_text());

  std::vector<LoopEnds> loop_ends;
  auto host_session = make_handle(executor, host_link, proto::PeerRole::Controlled, loop_ends);
  auto viewer_session = make_handle(executor, viewer_link, proto::PeerRole::Controller, loop_ends);

  // The host over the fake desktop, in the desktop's virtual time.
  auto clock = std::make_shared<media::testing::ManualMediaClock>();
  auto desktop = std::make_shared<media::testing::FakeDesktop>(clock);
  desktop->set_displays({media::testing::fake_display("main", 0, 0, 1920, 1080)});
  // Deltas of three datagrams, so reordering and loss land inside frames too.
  media::testing::FakeBackendOptions encoder_options;
  encoder_options.transform.delta_size = 3000;
  auto backend = std::make_unique<media::testing::FakeEncoderBackend>(encoder_options);
  media::testing::FakeEncoderBackend* encoders = backend.get();
  std::vector<std::unique_ptr<media::EncoderBackend>> backends;
  backends.push_back(std::move(backend));
  auto sink = std::make_shared<media::testing::RecordingInputSink>();
  HostEnvironment host_environment;
  host_environment.platform.display_source = [desktop] {
    return std::make_unique<media::testing::FakeDisplaySource>(desktop);
  };
  host_environment.platform.encoder_factory =
      std::make_shared<media::EncoderFactory>(std::move(backends));
  host_environment.platform.input_sink = [sink] { return sink; };
  host_environment.clock = clock;
  std::optional<HostStream> host(
      start_host_stream(executor, host_session, HostSettings{}, host_environment));

  // The viewer, in real time, with short statistics periods.
  struct Collected {
    std::mutex mutex;
    std::vector<ViewerStats> stats;  // guarded by mutex
  };
  auto collected = std::make_shared<Collected>();
  ViewerOptions options;
  options.on_stats =
      std::make_shared<const ViewerStatsCallback>([collected](const ViewerStats& stats) {
        std::lock_guard lock(collected->mutex);
        collected->stats.push_back(stats);
      });
  media::MediaTimings viewer_timings;
  viewer_timings.statistics_period = 200ms;
  const auto viewer_started = std::chrono::steady_clock::now();
  RunningViewer viewer(executor, viewer_session, options, viewer_timings);
  auto stats_count = [&] {
    std::lock_guard lock(collected->mutex);
    return collected->stats.size();
  };

  auto newest_shown = [&]() -> uint64_t {
    uint64_t newest = 0;
    for (const auto& picture : viewer.presenter->presented()) {
      if (picture.toy) {
        newest = std::max(newest, media::testing::fake_image_counter(picture.toy->image_checksum));
      }
    }
    return newest;
  };
  // Plays capture turns until the viewer shows the desktop's image `image` or a later one. A
  // frame lost on the way is recovered by the keyframe the viewer asks for once a later frame
  // shows it the gap; a still desktop sends no later frame, so after a while without progress
  // the desktop changes once more.
  auto until_shown = [&](uint64_t image) {
    auto last_progress = std::chrono::steady_clock::now();
    uint64_t newest = newest_shown();
    return eventually(
        [&] {
          const uint64_t now_shown = newest_shown();
          if (now_shown >= image) return true;
          if (now_shown != newest) {
            newest = now_shown;
            last_progress = std::chrono::steady_clock::now();
          }
          if (std::chrono::steady_clock::now() - last_progress > 300ms) {
            desktop->add_steps({media::testing::FrameStep{true, std::nullopt}});
            last_progress = std::chrono::steady_clock::now();
          }
          desktop->add_steps({media::testing::TimeoutStep{4}});
          // Held-back datagrams leave the link with later sends; an idle host sends few.
          host_link->flush();
          viewer_link->flush();
          std::this_thread::sleep_for(2ms);
          return false;
        },
        30s);
  };

  desktop->add_steps({media::testing::FrameStep{true, std::nullopt}});
  ASSERT_TRUE(until_shown(1));

  // Images and input, interleaved. Each key is pressed and released; each click is a press and
  // a release at the picture's centre.
  std::vector<SyntheticInput> expected;
  const uint16_t scans[] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23};
  size_t next_scan = 0;
  for (uint64_t image = 2; image <= 40; ++image) {
    desktop->add_steps(
        {media::testing::FrameStep{true, std::nullopt}, media::testing::TimeoutStep{20}});
    if (image % 5 == 0) {
      const uint16_t scan = scans[next_scan++ % std::size(scans)];
      viewer.window->push(window_key(scan, false, true));
      viewer.window->push(window_key(scan, false, false));
      expected.push_back(key_record(scan, true));
      expected.push_back(key_record(scan, false));
    }
    if (image % 7 == 0) {
      const uint8_t button = image % 2 == 0 ? 1 : 2;
      viewer.window->push(window_button(button, true, 800, 480));
      viewer.window->push(window_button(button, false, 800, 480));
      expected.push_back(SyntheticInput::mouse_event(
          0, 0, 0, button == 1 ? media::kMouseEventLeftDown : media::kMouseEventRightDown));
      expected.push_back(SyntheticInput::mouse_event(
          0, 0, 0, button == 1 ? media::kMouseEventLeftUp : media::kMouseEventRightUp));
    }
    ASSERT_TRUE(desktop->wait_idle());
  }
  ASSERT_TRUE(until_shown(40));

  // Every key and click arrives once, in order, however often its datagram was lost, repeated
  // or overtaken.
  ASSERT_TRUE(eventually([&] { return presses(sink->records()).size() >= expected.size(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(presses(sink->records()), expected);

  // A key still held when the stream is dropped is released on the host.
  viewer.window->push(window_key(0x2A, false, true));
  expected.push_back(key_record(0x2A, true));
  ASSERT_TRUE(eventually([&] { return presses(sink->records()).size() == expected.size(); }));

  // What was shown: each picture is the desktop image its frame encoded, none was written
  // over before its present, and the images never go back.
  const auto inputs = encoders->last_transform()->inputs();
  uint64_t previous = 0;
  for (const auto& picture : viewer.presenter->presented()) {
    ASSERT_TRUE(picture.toy.has_value());
    EXPECT_TRUE(picture.intact) << picture.toy->frame_index;
    ASSERT_LT(picture.toy->frame_index, inputs.size());
    EXPECT_EQ(picture.toy->image_checksum, inputs[picture.toy->frame_index].checksum)
        << picture.toy->frame_index;
    const uint64_t image = media::testing::fake_image_counter(picture.toy->image_checksum);
    EXPECT_GE(image, previous);
    EXPECT_LE(image, desktop->image_number());
    previous = image;
  }
  EXPECT_EQ(viewer.ledger()->presented_after_reuse(), 0u);

  // The viewer ends first (it asks its session to end), then the host stream.
  ASSERT_TRUE(eventually([&] { return stats_count() >= 3; }));
  viewer.window->push(window_close());
  const auto result = viewer.result();
  ASSERT_TRUE(result.has_value() && result->has_value());
  const auto viewer_ran = std::chrono::steady_clock::now() - viewer_started;
  host.reset();
  expected.push_back(key_record(0x2A, false));
  ASSERT_TRUE(eventually([&] { return presses(sink->records()).size() == expected.size(); }));
  EXPECT_EQ(presses(sink->records()), expected);
  EXPECT_TRUE(wait_for_host_threads(10s));

  // A statistics record for each period the viewer ran, each also in the window title.
  std::vector<ViewerStats> stats;
  {
    std::lock_guard lock(collected->mutex);
    stats = collected->stats;
  }
  // Periods close on the first pass after their end, so none is skipped and none is extra.
  const auto periods = static_cast<size_t>(viewer_ran / viewer_timings.statistics_period);
  EXPECT_GE(stats.size() + 1, periods);
  EXPECT_LE(stats.size(), periods);
  const auto titles = viewer.window->titles();
  ASSERT_EQ(titles.size(), stats.size());
  for (size_t i = 0; i < stats.size(); ++i) {
    EXPECT_EQ(titles[i], viewer_title("VelmoraDesk", "office-pc", stats[i], "DirectLan"));
  }
  uint64_t bits = 0;
  float frames = 0;
  for (const auto& period : stats) {
    bits += period.bitrate_bps;
    frames += period.fps;
  }
  EXPECT_GT(bits, 0u);
  EXPECT_GT(frames, 0.0f);

  // The link really lost, repeated and reordered datagrams on the way.
  EXPECT_GT(host_link->counts().dropped, 0u);
  EXPECT_GT(host_link->counts().duplicated, 0u);
  EXPECT_GT(viewer_link->counts().dropped + viewer_link->counts().duplicated, 0u);

  pair.first->close(0, "test over");
  pair.second->close(0, "test over");
}

}  // namespace
}  // namespace velm::stream
