#include "velm/stream/viewer/run_viewer.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/viewer_fixture.hpp"
#include "velm/core/state/session_id.hpp"
#include "velm/proto/input_datagram.hpp"
#include "velm/proto/session_control.hpp"
#include "velm/stream/viewer/viewer_statistics.hpp"
#include "velm/stream/viewer_registry.hpp"

namespace velm::stream {
namespace {

using namespace std::chrono_literals;
using media::testing::window_button;
using media::testing::window_character;
using media::testing::window_close;
using media::testing::window_focus_lost;
using media::testing::window_key;
using media::testing::window_pointer_move;
using media::testing::window_wheel;
using testing::eventually;
using testing::LinkSession;
using testing::make_viewer_session;
using testing::RunningViewer;
using testing::ScriptedHost;
using testing::send_all;
using testing::toy_config;
using testing::ToyStream;
using testing::viewer_session_id;
using testing::viewer_snapshot;

std::optional<core::SessionEndCode> end_code(const std::optional<ViewerResult>& result) {
  if (!result || !result->has_value()) return std::nullopt;
  if (const auto* code = std::get_if<core::SessionEndCode>(&**result)) return *code;
  return std::nullopt;
}

std::optional<ViewerRefusal> refusal(const std::optional<ViewerResult>& result) {
  if (!result || !result->has_value()) return std::nullopt;
  if (const auto* why = std::get_if<ViewerRefusal>(&**result)) return *why;
  return std::nullopt;
}

class RunViewerTest : public ::testing::Test {
 protected:
  // A viewer of a fresh session with a scripted host behind it.
  struct Scene {
    LinkSession session;
    std::unique_ptr<ScriptedHost> host;
    std::unique_ptr<RunningViewer> viewer;
  };

  Scene start(core::SessionSnapshot snapshot = viewer_snapshot(viewer_session_id(1)),
              ViewerOptions options = {}, std::shared_ptr<media::MediaClock> clock = nullptr,
              media::MediaTimings timings = RunningViewer::fast_timings()) {
    Scene scene{make_viewer_session(runtime_.executor(), snapshot), nullptr, nullptr};
    scene.host = std::make_unique<ScriptedHost>(runtime_.executor(), scene.session.host);
    scene.viewer = std::make_unique<RunningViewer>(runtime_.executor(), scene.session.handle,
                                                   std::move(options), timings, clock);
    return scene;
  }

  // Configures the stream and waits until the viewer has stored it: with a configuration and
  // no keyframe yet, it asks for one.
  static void configure(Scene& scene, uint8_t epoch = 1) {
    const size_t before = scene.host->keyframe_requests().size();
    scene.host->send_config(toy_config(epoch));
    ASSERT_TRUE(eventually([&] { return scene.host->keyframe_requests().size() > before; }));
  }

  // Sends one frame and waits until the viewer has shown it.
  static void show(Scene& scene, ToyStream& stream, bool keyframe) {
    const size_t before = scene.viewer->presenter->presented_count();
    send_all(*scene.host, stream.frame(keyframe));
    ASSERT_TRUE(eventually([&] { return scene.viewer->presenter->presented_count() > before; }));
  }

  static std::vector<proto::InputEvent> events_of_kind(const ScriptedHost& host,
                                                       proto::InputEvent::EventCase kind) {
    std::vector<proto::InputEvent> out;
    for (const auto& event : host.input_events()) {
      if (event.event_case() == kind) out.push_back(event);
    }
    return out;
  }

  core::CoreRuntime runtime_;
};

TEST_F(RunViewerTest, ClosingTheWindowEndsTheSessionLocallyAndReleasesEverything) {
  auto scene = start();
  ASSERT_TRUE(eventually([&] { return scene.host->stream_opened(); }));
  ASSERT_TRUE(eventually([&] { return scene.viewer->window->pumps() > 0; }));
  EXPECT_EQ(scene.viewer->window->created_title(), "VelmoraDesk \u2014 office-pc");
  EXPECT_EQ(scene.viewer->window->created_width(), 1600u);
  EXPECT_EQ(scene.viewer->window->created_height(), 960u);
  const std::string id = core::session_id_hex(viewer_session_id(1));
  EXPECT_NE(viewer_registry().find(id), nullptr);

  scene.viewer->window->push(window_close());
  EXPECT_EQ(end_code(scene.viewer->result()), proto::SessionEndCode::LocalDisconnect);
  EXPECT_EQ(scene.session.commands.try_receive(), proto::SessionEndCode::LocalDisconnect);
  EXPECT_TRUE(scene.viewer->window->destroyed());
  EXPECT_TRUE(scene.viewer->presenter->destroyed());
  EXPECT_EQ(viewer_registry().find(id), nullptr);
  EXPECT_FALSE(scene.host->bad_header());
}

TEST_F(RunViewerTest, EndsOnItsOwnWhenMaxDurationHasPassed) {
  ViewerOptions options;
  options.max_duration = 50ms;
  auto scene = start(viewer_snapshot(viewer_session_id(2)), options);
  EXPECT_EQ(end_code(scene.viewer->result()), proto::SessionEndCode::LocalDisconnect);
  EXPECT_EQ(scene.session.commands.try_receive(), proto::SessionEndCode::LocalDisconnect);
}

TEST_F(RunViewerTest, RemoteEndReturnsTheSessionsCodeWithoutAskingForAnEnd) {
  auto scene = start(viewer_snapshot(viewer_session_id(3)));
  ASSERT_TRUE(eventually([&] { return scene.viewer->window->pumps() > 0; }));
  scene.session.handle->end_watch.send(proto::SessionEndCode::TerminatedByOperator);
  EXPECT_EQ(end_code(scene.viewer->result()), proto::SessionEndCode::TerminatedByOperator);
  EXPECT_FALSE(scene.session.commands.try_receive().has_value());
}

TEST_F(RunViewerTest, LostConnectionEndsWithNetworkLost) {
  auto scene = start(viewer_snapshot(viewer_session_id(4)));
  ASSERT_TRUE(eventually([&] { return scene.host->stream_opened(); }));
  // The connection goes while the session has stored no end code: the link's datagram task
  // ends and its channel closes.
  scene.session.host->close(0, "gone");
  EXPECT_EQ(end_code(scene.viewer->result()), proto::SessionEndCode::NetworkLost);
  EXPECT_FALSE(scene.session.commands.try_receive().has_value());
}

TEST_F(RunViewerTest, SessionEndCodeThatFollowsTheConnectionLossWins) {
  auto scene = start(viewer_snapshot(viewer_session_id(60)));
  ASSERT_TRUE(eventually([&] { return scene.host->stream_opened(); }));
  // A local end closes the connection first and stores its code a moment later.
  scene.session.host->close(0, "ended");
  std::this_thread::sleep_for(100ms);
  scene.session.handle->end_watch.send(proto::SessionEndCode::LocalDisconnect);
  EXPECT_EQ(end_code(scene.viewer->result()), proto::SessionEndCode::LocalDisconnect);
  EXPECT_FALSE(scene.session.commands.try_receive().has_value());
}

TEST_F(RunViewerTest, KeyframeRequestFollowsTheHeaderOnceTheStreamIsConfigured) {
  auto scene = start(viewer_snapshot(viewer_session_id(5)));
  configure(scene);
  const auto received = scene.host->received_control();
  ASSERT_FALSE(received.empty());
  ASSERT_TRUE(received.front().has_keyframerequest());
  EXPECT_EQ(received.front().keyframerequest().stream_id(), 0u);
  EXPECT_EQ(received.front().keyframerequest().reason(), proto::KeyframeReason::ReassemblyLoss);
  EXPECT_FALSE(scene.host->bad_header());
}

TEST_F(RunViewerTest, PassesWithoutVideoStillProbeResendInputAndAskForKeyframes) {
  auto scene = start(viewer_snapshot(viewer_session_id(8)));
  configure(scene);
  scene.host->stop_acknowledging();
  scene.viewer->window->push(window_key(0x1E, false, true));
  const auto since = std::chrono::steady_clock::now();
  const size_t requests_before = scene.host->keyframe_requests().size();
  // No video arrives at all; the unacknowledged key goes out again every 40 ms.
  ASSERT_TRUE(eventually([&] { return scene.host->input_datagrams() >= 5; }));
  std::this_thread::sleep_for(600ms);
  const auto waited = std::chrono::steady_clock::now() - since;
  EXPECT_EQ(scene.host->input_events().size(), 1u);  // the same event, repeated
  EXPECT_LE(scene.host->input_datagrams(),
            static_cast<uint64_t>(waited / 40ms) + 2);  // not more often than every 40 ms
  EXPECT_GE(scene.host->clock_probes(), 1u);
  // The reassembler still wants a keyframe: asked again, at most every 250 ms.
  const size_t requests = scene.host->keyframe_requests().size() - requests_before;
  EXPECT_GE(requests, 1u);
  EXPECT_LE(requests, static_cast<size_t>(waited / 250ms) + 1);
}

// The last frame before the desktop stood still lost a datagram: no newer frame will overtake
// it, so after a quiet spell it is given up and a keyframe asked for.
TEST_F(RunViewerTest, AFrameMissingADatagramOnAStillDesktopIsGivenUpForAKeyframe) {
  auto scene = start(viewer_snapshot(viewer_session_id(16)));
  configure(scene);
  ToyStream stream;
  show(scene, stream, true);
  std::this_thread::sleep_for(300ms);  // past the keyframe request limit
  const size_t before = scene.host->keyframe_requests().size();
  auto delta = stream.frame(false);
  ASSERT_GT(delta.size(), 1u);
  delta.pop_back();
  send_all(*scene.host, delta);
  ASSERT_TRUE(eventually([&] { return scene.host->keyframe_requests().size() > before; }));
  EXPECT_EQ(scene.host->keyframe_requests().back().reason(), proto::KeyframeReason::ReassemblyLoss);
  show(scene, stream, true);
}

TEST_F(RunViewerTest, TwoFramesCompletedInOnePassPresentOnlyTheSecond) {
  auto scene = start(viewer_snapshot(viewer_session_id(6)));
  configure(scene);
  ToyStream stream;
  auto key = stream.frame(true);
  auto delta = stream.frame(false);
  ScriptedHost& host = *scene.host;
  // Both frames reach the viewer's media channel while its thread is in the window pump, so
  // one pass completes both.
  scene.viewer->window->set_script([&, sent = false](uint64_t) mutable {
    if (!sent) {
      sent = true;
      send_all(host, key);
      send_all(host, delta);
      std::this_thread::sleep_for(200ms);
    }
    return std::vector<media::ViewerWindowEvent>{};
  });
  ASSERT_TRUE(eventually([&] { return scene.viewer->presenter->presented_count() > 0; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(scene.viewer->shown_frames(), std::vector<uint64_t>{1});
  const auto ledger = scene.viewer->ledger();
  EXPECT_EQ(ledger->decoded(), 2u);
  EXPECT_EQ(ledger->dropped(), 1u);
  EXPECT_EQ(ledger->reused_before_presented(), 0u);
  EXPECT_EQ(ledger->presented_after_reuse(), 0u);
  const auto shown = scene.viewer->presenter->presented();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].video_width, 1920u);
  EXPECT_EQ(shown[0].video_height, 1080u);
  EXPECT_EQ(shown[0].rectangle, (media::VideoRectangle{0, 30, 1600, 900}));
}

TEST_F(RunViewerTest, PointerInputBeforeTheFirstPresentIsIgnored) {
  auto scene = start(viewer_snapshot(viewer_session_id(7)));
  configure(scene);  // the remote rectangle is known from here on
  auto& window = *scene.viewer->window;
  // The key comes after the pointer events in the same pass, so once it has arrived anything
  // the pointer events sent would have arrived too.
  window.push(window_pointer_move(800, 480));
  window.push(window_button(1, true, 800, 480));
  window.push(window_key(0x1E, false, true));
  ASSERT_TRUE(
      eventually([&] { return !events_of_kind(*scene.host, proto::InputEvent::kKey).empty(); }));
  EXPECT_EQ(scene.host->input_events().size(), 1u);

  ToyStream stream;
  show(scene, stream, true);
  // The picture sits at (0, 30) 1600 x 900: its centre is the remote display's centre, a
  // point above it is in the bar and maps to the top edge.
  window.push(window_pointer_move(800, 480));
  window.push(window_button(2, true, 800, 0));
  window.push(window_button(9, false, 1600, 930));
  ASSERT_TRUE(eventually([&] { return scene.host->input_events().size() >= 4; }));
  const auto events = scene.host->input_events();
  ASSERT_EQ(events.size(), 4u);
  ASSERT_TRUE(events[1].has_pointermove());
  EXPECT_EQ(events[1].pointermove().x(), 960);
  EXPECT_EQ(events[1].pointermove().y(), 540);
  ASSERT_TRUE(events[2].has_pointerbutton());
  EXPECT_EQ(events[2].pointerbutton().button(), 2);
  EXPECT_TRUE(events[2].pointerbutton().pressed());
  EXPECT_EQ(events[2].pointerbutton().x(), 960);
  EXPECT_EQ(events[2].pointerbutton().y(), 0);
  ASSERT_TRUE(events[3].has_pointerbutton());
  EXPECT_EQ(events[3].pointerbutton().button(), 5);
  EXPECT_FALSE(events[3].pointerbutton().pressed());
  EXPECT_EQ(events[3].pointerbutton().x(), 1919);
  EXPECT_EQ(events[3].pointerbutton().y(), 1079);
}

TEST_F(RunViewerTest, DisplayListPlacesThePointerOnTheStreamedDisplay) {
  auto scene = start(viewer_snapshot(viewer_session_id(9)));
  proto::DisplayList displays;
  auto* left = displays.add_displays();
  left->set_display_id(1);
  left->set_width(1920);
  left->set_height(1080);
  auto* streamed = displays.add_displays();
  streamed->set_display_id(0);
  streamed->set_x(1920);
  streamed->set_width(1280);
  streamed->set_height(1024);
  ASSERT_TRUE(scene.session.stream_events->send(proto::make_control_message(displays)));
  const size_t before = scene.host->keyframe_requests().size();
  scene.host->send_config(toy_config(1, 1280, 1024));
  ASSERT_TRUE(eventually([&] { return scene.host->keyframe_requests().size() > before; }));
  ToyStream stream;
  show(scene, stream, true);
  // 1280 x 1024 in 1600 x 960: the picture is (200, 0) 1200 x 960.
  EXPECT_EQ(scene.viewer->presenter->presented().back().rectangle,
            (media::VideoRectangle{200, 0, 1200, 960}));
  scene.viewer->window->push(window_pointer_move(800, 480));
  scene.viewer->window->push(window_pointer_move(1400, 960));
  ASSERT_TRUE(eventually([&] { return scene.host->input_events().size() == 2; }));
  const auto events = scene.host->input_events();
  EXPECT_EQ(events[0].pointermove().x(), 1920 + 640);
  EXPECT_EQ(events[0].pointermove().y(), 512);
  EXPECT_EQ(events[1].pointermove().x(), 1920 + 1279);
  EXPECT_EQ(events[1].pointermove().y(), 1023);
}

TEST_F(RunViewerTest, CursorShapesReachTheWindowOnlyWhenTheirImageIsWhole) {
  auto scene = start(viewer_snapshot(viewer_session_id(15)));
  auto shape = [](uint32_t width, uint32_t height, size_t bytes, uint32_t hotspot) {
    proto::CursorShape cursor;
    cursor.set_shape_id(width);
    cursor.set_width(width);
    cursor.set_height(height);
    cursor.set_hotspot_x(hotspot);
    cursor.set_hotspot_y(hotspot);
    cursor.set_rgba(std::string(bytes, '\x7f'));
    return proto::make_control_message(cursor);
  };
  auto& events = *scene.session.stream_events;
  ASSERT_TRUE(events.send(shape(2, 2, 16, 1)));
  ASSERT_TRUE(events.send(shape(2, 2, 15, 1)));  // one byte short
  // Width x height x 4 wraps to 0 in 32 bits; the image is refused, not read.
  ASSERT_TRUE(events.send(shape(65536, 16384, 64, 0)));
  ASSERT_TRUE(events.send(shape(0, 4, 64, 0)));
  ASSERT_TRUE(events.send(shape(3, 1, 13, 2)));  // surplus bytes are fine
  ASSERT_TRUE(eventually([&] { return scene.viewer->window->cursors().size() == 2; }));
  std::this_thread::sleep_for(50ms);
  const auto cursors = scene.viewer->window->cursors();
  ASSERT_EQ(cursors.size(), 2u);
  EXPECT_EQ(cursors[0].width, 2);
  EXPECT_EQ(cursors[0].hotspot_x, 1u);
  EXPECT_EQ(cursors[0].rgba.size(), 16u);
  EXPECT_EQ(cursors[1].width, 3);
  EXPECT_EQ(cursors[1].height, 1);
  EXPECT_EQ(cursors[1].rgba.size(), 12u);
}

TEST_F(RunViewerTest, KeysAndCharactersFollowThePeersPlatform) {
  struct Case {
    proto::DevicePlatform::Value peer;
    std::vector<uint32_t> key_usages;  // in order
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      // Letters reach an Android peer as text only; Enter stays a key.
      {proto::DevicePlatform::Android, {40, 40}, {"a", "\xC3\xA9"}},
      {proto::DevicePlatform::Linux, {4, 40, 40, 4}, {}},
  };
  uint8_t seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    auto scene =
        start(viewer_snapshot(viewer_session_id(seed++), proto::PeerRole::Controller, c.peer));
    auto& window = *scene.viewer->window;
    window.push(window_key(0x1E, false, true));  // a
    window.push(window_character('a'));
    window.push(window_key(0x1C, false, true));  // Enter
    window.push(window_key(0x1C, false, false));
    window.push(window_character(0xE9));
    window.push(window_key(0x1E, false, false));
    window.push(window_key(0x7E, true, true));  // no usage: nothing
    window.push(window_wheel(-120, 240));
    window.push(window_focus_lost());
    ASSERT_TRUE(eventually(
        [&] { return !events_of_kind(*scene.host, proto::InputEvent::kReleaseAll).empty(); }));
    std::vector<uint32_t> usages;
    for (const auto& event : events_of_kind(*scene.host, proto::InputEvent::kKey)) {
      usages.push_back(event.key().usb_hid_usage());
    }
    EXPECT_EQ(usages, c.key_usages);
    std::vector<std::string> texts;
    for (const auto& event : events_of_kind(*scene.host, proto::InputEvent::kText)) {
      texts.push_back(event.text().text());
    }
    EXPECT_EQ(texts, c.texts);
    const auto scrolls = events_of_kind(*scene.host, proto::InputEvent::kScroll);
    ASSERT_EQ(scrolls.size(), 1u);
    EXPECT_EQ(scrolls[0].scroll().delta_x(), -120);
    EXPECT_EQ(scrolls[0].scroll().delta_y(), 240);
    EXPECT_EQ(scrolls[0].scroll().unit(), proto::kScrollUnitWheel);
    // ReleaseAll was queued last.
    EXPECT_TRUE(scene.host->input_events().back().has_releaseall());
  }
}

TEST_F(RunViewerTest, ConfigurationOfTheSameEpochKeepsReassemblyAndANewEpochRestartsIt) {
  struct Case {
    uint8_t second_epoch;
    bool delta_shown;
  };
  const Case cases[] = {{1, true}, {2, false}};
  uint8_t seed = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(+c.second_epoch);
    auto scene = start(viewer_snapshot(viewer_session_id(seed++)));
    configure(scene, 1);
    ToyStream stream(1);
    show(scene, stream, true);
    auto delta = stream.frame(false);
    ASSERT_EQ(delta.size(), 3u);
    scene.host->send_datagram(delta[0]);
    const size_t requests = scene.host->keyframe_requests().size();
    scene.host->send_config(toy_config(c.second_epoch));
    std::this_thread::sleep_for(200ms);  // the configuration is applied meanwhile
    scene.host->send_datagram(delta[1]);
    scene.host->send_datagram(delta[2]);
    if (c.delta_shown) {
      ASSERT_TRUE(eventually([&] { return scene.viewer->presenter->presented_count() == 2; }));
      EXPECT_EQ(scene.viewer->shown_frames(), (std::vector<uint64_t>{0, 1}));
    } else {
      // The restart wants a keyframe; the old epoch's fragments are ignored.
      ASSERT_TRUE(eventually([&] { return scene.host->keyframe_requests().size() > requests; }));
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(scene.viewer->shown_frames(), (std::vector<uint64_t>{0}));
    }
  }
}

TEST_F(RunViewerTest, SecondViewersOfASessionAndViewersOfControlledSessionsReturnAtOnce) {
  auto scene = start(viewer_snapshot(viewer_session_id(30)));
  configure(scene);
  ToyStream stream;
  show(scene, stream, true);

  // A second viewer of the same session, and one on the host's own, controlled session over
  // the same connection: both are refused before they build anything.
  RunningViewer second(runtime_.executor(), scene.session.handle);
  auto controlled_session = make_viewer_session(
      runtime_.executor(), viewer_snapshot(viewer_session_id(31), proto::PeerRole::Controlled));
  RunningViewer controlled(runtime_.executor(), controlled_session.handle);
  EXPECT_EQ(refusal(second.result()), ViewerRefusal::AlreadyRunning);
  EXPECT_EQ(refusal(controlled.result()), ViewerRefusal::NotController);
  EXPECT_FALSE(second.window->created_title().has_value());
  EXPECT_FALSE(controlled.window->created_title().has_value());
  EXPECT_FALSE(scene.session.commands.try_receive().has_value());
  EXPECT_FALSE(controlled_session.commands.try_receive().has_value());

  // The first viewer keeps every frame and every input event.
  for (int i = 0; i < 20; ++i) show(scene, stream, false);
  std::vector<uint64_t> expected;
  for (uint64_t i = 0; i <= 20; ++i) expected.push_back(i);
  EXPECT_EQ(scene.viewer->shown_frames(), expected);
  for (uint32_t i = 0; i < 10; ++i) scene.viewer->window->push(window_key(0x02 + i, false, true));
  ASSERT_TRUE(eventually([&] { return scene.host->input_events().size() == 10; }));
  EXPECT_FALSE(scene.viewer->returned());
  EXPECT_EQ(scene.viewer->ledger()->reused_before_presented(), 0u);
}

TEST_F(RunViewerTest, EndingViewerLeavesANewerRegistryEntryOfItsSessionId) {
  const std::string id = core::session_id_hex(viewer_session_id(40));
  auto older = start(viewer_snapshot(viewer_session_id(40)));
  ASSERT_TRUE(eventually([&] { return viewer_registry().find(id) != nullptr; }));
  const auto older_sender = viewer_registry().find(id);

  // A newer session under the same ID (the session registry replaced the older handle).
  auto newer = start(viewer_snapshot(viewer_session_id(40)));
  ASSERT_TRUE(eventually([&] {
    auto found = viewer_registry().find(id);
    return found != nullptr && found != older_sender;
  }));
  const auto newer_sender = viewer_registry().find(id);

  older.viewer->window->push(window_close());
  ASSERT_TRUE(end_code(older.viewer->result()).has_value());
  EXPECT_EQ(viewer_registry().find(id), newer_sender);

  newer.viewer->window->push(window_close());
  ASSERT_TRUE(end_code(newer.viewer->result()).has_value());
  EXPECT_EQ(viewer_registry().find(id), nullptr);
}

TEST_F(RunViewerTest, StatisticsArriveEachPeriod) {
  auto clock = std::make_shared<media::testing::ManualMediaClock>();
  struct Collected {
    std::mutex mutex;
    std::vector<ViewerStats> stats;
    size_t count() {
      std::lock_guard lock(mutex);
      return stats.size();
    }
  };
  auto collected = std::make_shared<Collected>();
  ViewerOptions options;
  options.on_stats = std::make_shared<const ViewerStatsCallback>([collected](const ViewerStats& s) {
    std::lock_guard lock(collected->mutex);
    collected->stats.push_back(s);
  });
  auto scene = start(viewer_snapshot(viewer_session_id(50)), options, clock, media::MediaTimings{});
  configure(scene);
  ToyStream stream;
  uint64_t bytes = 0;
  for (int i = 0; i < 3; ++i) {
    auto frame = stream.frame(i == 0);
    for (const auto& datagram : frame) bytes += datagram.size();
    const size_t before = scene.viewer->presenter->presented_count();
    send_all(*scene.host, frame);
    ASSERT_TRUE(eventually([&] { return scene.viewer->presenter->presented_count() > before; }));
  }
  EXPECT_EQ(collected->count(), 0u);

  // The manual clock moves only here: each whole period closes exactly one record.
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return collected->count() == 1; }));
  clock->advance(999ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(collected->count(), 1u);
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return collected->count() == 2; }));

  std::vector<ViewerStats> stats;
  {
    std::lock_guard lock(collected->mutex);
    stats = collected->stats;
  }
  EXPECT_FLOAT_EQ(stats[0].fps, 3.0f);
  EXPECT_EQ(stats[0].bitrate_bps, bytes * 8);
  EXPECT_EQ(stats[0].lost_frames, 0u);
  EXPECT_FLOAT_EQ(stats[1].fps, 0.0f);
  EXPECT_EQ(stats[1].bitrate_bps, 0u);
  EXPECT_FALSE(stats[1].latency_ms.has_value());

  ASSERT_TRUE(eventually([&] { return scene.viewer->window->titles().size() == 2; }));
  const auto titles = scene.viewer->window->titles();
  EXPECT_EQ(titles[0], viewer_title("VelmoraDesk", "office-pc", stats[0], "DirectLan"));
  EXPECT_EQ(titles[1],
            "VelmoraDesk \u2014 office-pc \u2014 0 fps \u00b7 RTT 0.0 ms \u00b7 0.0 Mbit/s "
            "\u00b7 DirectLan \u00b7 lost 0");
}

TEST_F(RunViewerTest, PlatformFailuresReturnTheirErrorAndReleaseWhatWasBuilt) {
  struct StartCase {
    const char* name;
    // -1 thread start, 0 display list, 1 no display, 2 window, 3 presenter, 4 decoder
    int failing_step;
    std::string message;
  };
  const StartCase starts[] = {
      {"thread start", -1, "starting Media Foundation: refused"},
      {"enumeration", 0, "enumerating displays: denied"},
      {"no display", 1, "no display"},
      {"window", 2, "creating the viewer window: no desktop"},
      {"presenter", 3, "creating the swap chain: lost"},
      {"decoder", 4, "creating the H.264 decoder: class not registered"},
  };
  uint8_t seed = 60;
  for (const auto& c : starts) {
    SCOPED_TRACE(c.name);
    auto session =
        make_viewer_session(runtime_.executor(), viewer_snapshot(viewer_session_id(seed++)));
    auto window = std::make_shared<media::testing::FakeViewerWindowState>();
    auto presenter = std::make_shared<media::testing::FakePresenterState>();
    class Source final : public media::DisplaySource {
     public:
      explicit Source(int step) : step_(step) {}
      media::MediaResult<std::vector<media::CaptureDisplay>> enumerate_displays() override {
        if (step_ == 0)
          return velm::unexpected(media::platform_failure("enumerating displays", "denied"));
        if (step_ == 1) return std::vector<media::CaptureDisplay>{};
        return testing::OneDisplaySource().enumerate_displays();
      }
      media::MediaResult<media::GpuDevice> create_device(const media::CaptureDisplay& d) override {
        return testing::OneDisplaySource().create_device(d);
      }
      media::MediaResult<std::unique_ptr<media::DesktopDuplication>> start_duplication(
          const media::CaptureDisplay& d, media::GpuDevice g) override {
        return testing::OneDisplaySource().start_duplication(d, std::move(g));
      }

     private:
      int step_;
    };
    ViewerEnvironment environment;
    const int step = c.failing_step;
    environment.platform.start_thread = [step]() -> media::MediaResult<void> {
      if (step == -1) {
        return velm::unexpected(media::platform_failure("starting Media Foundation", "refused"));
      }
      return {};
    };
    environment.platform.display_source = [step] { return std::make_unique<Source>(step); };
    environment.platform.create_window = media::testing::fake_viewer_window_factory(
        window, step == 2 ? std::optional(
                                media::platform_failure("creating the viewer window", "no desktop"))
                          : std::nullopt);
    environment.platform.create_presenter = media::testing::fake_presenter_factory(
        presenter, step == 3
                       ? std::optional(media::platform_failure("creating the swap chain", "lost"))
                       : std::nullopt);
    environment.platform.create_decoder =
        [step](const media::GpuDevice&) -> media::MediaResult<std::unique_ptr<media::H264Decoder>> {
      if (step == 4) {
        return velm::unexpected(
            media::platform_failure("creating the H.264 decoder", "class not registered"));
      }
      return std::make_unique<media::testing::FakeDecoder>();
    };
    const auto result = run_viewer(session.handle, runtime_.executor(), {}, environment);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(window->created_title().has_value(), step >= 3);
    EXPECT_EQ(window->destroyed(), step >= 3);
    EXPECT_EQ(presenter->destroyed(), step >= 4);
    EXPECT_EQ(viewer_registry().find(core::session_id_hex(viewer_session_id(seed - 1))), nullptr);
    // The session is left to the caller, and a later viewer of it may start.
    EXPECT_FALSE(session.commands.try_receive().has_value());
    EXPECT_TRUE(claim_viewer(*session.handle).has_value());
  }
}

TEST_F(RunViewerTest, FailedResizeOrPresentEndsTheViewerWithTheError) {
  struct Case {
    bool present;
    std::string message;
  };
  const Case cases[] = {{false, "resizing the swap chain: out of memory"},
                        {true, "converting a frame: device removed"}};
  uint8_t seed = 70;
  for (const auto& c : cases) {
    auto scene = start(viewer_snapshot(viewer_session_id(seed++)));
    configure(scene);
    if (c.present) {
      scene.viewer->presenter->fail_next_present(
          media::platform_failure("converting a frame", "device removed"));
      ToyStream stream;
      send_all(*scene.host, stream.frame(true));
    } else {
      scene.viewer->presenter->fail_next_resize(
          media::platform_failure("resizing the swap chain", "out of memory"));
      scene.viewer->window->push(media::testing::window_resize(800, 600));
    }
    const auto result = scene.viewer->result();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().message(), c.message);
    EXPECT_TRUE(scene.viewer->window->destroyed());
    EXPECT_FALSE(scene.session.commands.try_receive().has_value());
  }
}

}  // namespace
}  // namespace velm::stream
