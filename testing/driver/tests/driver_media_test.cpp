// The driver's media side as scripts see it: its stdin commands, the lines of viewers and
// commands, and which log records become lines.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "driver_command.hpp"
#include "driver_options.hpp"
#include "media_json.hpp"
#include "media_log_sink.hpp"
#include "velm/stream/viewer/viewer_error.hpp"

namespace velm::testing {
namespace {

const std::string kKey(64, 'a');

TEST(DriverOptions, RunsNoMediaAndReadsNoCommandsUnlessAsked) {
  const std::vector<std::string_view> args = {"--state",        "/tmp/d",       "--server",
                                              "127.0.0.1:7000", "--server-key", kKey};
  auto options = parse_driver_options(args);
  ASSERT_TRUE(options) << options.error();
  EXPECT_FALSE(options->x_display);
  EXPECT_FALSE(options->commands);
}

// What each line becomes, as "verb:argument"; refusals as "error:<start of the message>".
std::string outcome(std::string_view line) {
  auto command = parse_driver_command(line);
  if (!command) return "error:" + command.error();
  using C = DriverCommand;
  if (const auto* quality = std::get_if<C::Quality>(&command->value)) {
    return "quality:" + proto::QualityPreference::Value_Name(quality->mode);
  }
  if (const auto* end = std::get_if<C::End>(&command->value)) {
    return "end:" + proto::SessionEndCode::Value_Name(end->code);
  }
  if (std::holds_alternative<C::StopStream>(command->value)) return "stop-stream";
  return "second-viewer";
}

TEST(DriverCommand, ReadsEachCommandAndRefusesBadArguments) {
  struct Case {
    std::string_view line;
    std::string expected;
  };
  const Case cases[] = {
      {"quality BestSpeed", "quality:BestSpeed"},
      {"quality Auto\n", "quality:Auto"},
      {"  quality   BestQuality \r\n", "quality:BestQuality"},
      {"quality Unspecified", "quality:Unspecified"},
      {"quality bestspeed", "error:not a quality mode: bestspeed"},
      {"quality 3", "error:not a quality mode: 3"},
      {"quality", "error:quality takes one mode"},
      {"quality Auto BestSpeed", "error:quality takes one mode"},
      {"stop-stream", "stop-stream"},
      {"stop-stream now", "error:stop-stream takes no argument"},
      {"end", "end:LocalDisconnect"},
      {"end InternalError", "end:InternalError"},
      {"end Bye", "error:not a SessionEndCode: Bye"},
      {"end LocalDisconnect InternalError", "error:end takes at most one end code"},
      {"second-viewer", "second-viewer"},
      {"second-viewer 2", "error:second-viewer takes no argument"},
      {"stop", "error:unknown command"},
      {"Quality Auto", "error:unknown command"},
      {"", "error:unknown command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    EXPECT_EQ(outcome(c.line), c.expected);
  }
}

TEST(MediaJson, LogRecordsOfFollowedEventsBecomeLinesWithTheirFields) {
  struct Case {
    std::string_view message;
    std::optional<std::string> expected_tail;  // after "t_us":5; none: no line
  };
  const Case cases[] = {
      {"stream configured width=1348 height=758 epoch=2 encoder=libx264",
       R"("width":"1348","height":"758","epoch":"2","encoder":"libx264"})"},
      {"quality preference mode=BestSpeed", R"("mode":"BestSpeed"})"},
      {"host frames=60 encode_p50_us=4100 capture_to_send_p50_us=7000",
       R"("frames":"60","encode_p50_us":"4100","capture_to_send_p50_us":"7000"})"},
      // A value runs to the next " key=", spaces and '=' of its own included.
      {"screen streaming stopped error=cannot open display :9 (a=b)",
       R"j("error":"cannot open display :9 (a=b)"})j"},
      {"viewer failed error=no display", R"("error":"no display"})"},
      {"keyframe sent frame_id=7 bytes=51234", R"("frame_id":"7","bytes":"51234"})"},
      {"keyframe request stream_id=0 reason=ReassemblyLoss",
       R"("stream_id":"0","reason":"ReassemblyLoss"})"},
      // A field cannot take the place of the line's own members.
      {"host level=x frames=1", R"("frames":"1"})"},
      {"host", "}"},
      // Other records, and words that only begin like an event, print nothing.
      {"hostname resolved name=x", std::nullopt},
      {"decode failed; asking for a keyframe error=x", std::nullopt},
      {"a viewer is already running for this session session=1", std::nullopt},
      {"session started id=3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message));
    const auto line = log_event_json("velm_stream::host", "debug", c.message, 5);
    if (!c.expected_tail) {
      EXPECT_FALSE(line) << *line;
      continue;
    }
    ASSERT_TRUE(line);
    const size_t field = c.message.find('=');
    const std::string_view event = field == std::string_view::npos
                                       ? c.message
                                       : c.message.substr(0, c.message.rfind(' ', field));
    const std::string head = R"({"log":")" + std::string(event) +
                             R"(","target":"velm_stream::host","level":"debug","t_us":5)";
    const std::string expected = head + (*c.expected_tail == "}" ? "" : ",") + *c.expected_tail;
    EXPECT_EQ(*line, expected);
  }
}

TEST(MediaJson, ViewerAndCommandLinesKeepTheirShape) {
  const core::SessionId id = {0xab, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  const std::string sid = R"("session_id":"ab000000000000000000000000000001")";
  stream::ViewerStats stats;
  stats.latency_ms = 12.34567F;
  stats.bitrate_bps = 15'900'000;
  stats.lost_frames = 3;
  stats.fps = 59.9F;
  stats.rtt_ms = 0.4F;
  stream::ViewerStats no_sample = stats;
  no_sample.latency_ms.reset();

  struct Case {
    const char* name;
    std::string line;
    std::string expected;
  };
  const Case cases[] = {
      {"statistics", viewer_stats_json(id, 1, stats, 77),
       R"({"viewer_stats":{)" + sid +
           R"(,"latency_ms":12.346,"bitrate_bps":15900000,"lost_frames":3,"fps":59.9,)"
           R"("rtt_ms":0.4,"instance":1},"t_us":77})"},
      {"statistics without a latency sample", viewer_stats_json(id, 2, no_sample, 78),
       R"({"viewer_stats":{)" + sid +
           R"(,"latency_ms":null,"bitrate_bps":15900000,"lost_frames":3,"fps":59.9,)"
           R"("rtt_ms":0.4,"instance":2},"t_us":78})"},
      {"ended",
       viewer_result_json(id, 1, stream::ViewerOutcome(proto::SessionEndCode::LocalDisconnect), 9),
       R"({"viewer":"ended",)" + sid + R"(,"end_code":"LocalDisconnect","instance":1,"t_us":9})"},
      {"refused",
       viewer_result_json(id, 2, stream::ViewerOutcome(stream::ViewerRefusal::AlreadyRunning), 9),
       R"({"viewer":"refused",)" + sid +
           R"(,"reason":"a viewer is already running for this session","instance":2,"t_us":9})"},
      {"quality", quality_json(proto::QualityPreference::BestSpeed, 1, 4),
       R"({"action":"quality","mode":"BestSpeed","queued":1,"t_us":4})"},
      {"stop stream", stop_stream_json(1, 4), R"({"action":"stop_stream","stopped":1,"t_us":4})"},
      {"second viewer", second_viewer_json(id, 4),
       R"({"action":"second_viewer",)" + sid + R"(,"t_us":4})"},
      {"command error", command_error_json("quality \"x\"", "not a quality mode: \"x\""),
       R"({"action":"error","command":"quality \"x\"","error":"not a quality mode: \"x\""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line, c.expected);
  }
}

TEST(MediaJson, AFailedViewerCarriesItsError) {
  const core::SessionId id{};
  const stream::ViewerResult failed =
      velm::unexpected(stream::ViewerError(media::platform_failure("opening display :9", "gone")));
  EXPECT_EQ(viewer_result_json(id, 1, failed, 3),
            R"({"viewer":"failed","session_id":"00000000000000000000000000000000",)"
            R"("error":")" +
                failed.error().message() + R"(","instance":1,"t_us":3})");
  EXPECT_NE(failed.error().message().find("opening display :9"), std::string::npos);
}

// The sink names the record's logger and spdlog's level, and passes nothing else.
TEST(MediaLogSink, PassesOnlyFollowedRecordsWithTheirLoggerAndLevel) {
  std::vector<std::string> lines;
  auto sink =
      std::make_shared<MediaLogSink>([&](const std::string& line) { lines.push_back(line); });
  spdlog::logger logger("velm_stream::viewer::windows", sink);
  logger.set_level(spdlog::level::debug);
  logger.info("stream configured width={} height={}", 1920, 1080);
  logger.info("session started id=4");
  logger.error("viewer failed error={}", "no display");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind(R"({"log":"stream configured","target":"velm_stream::viewer::windows",)"
                           R"("level":"info","t_us":)",
                           0),
            0u)
      << lines[0];
  EXPECT_NE(lines[0].find(R"(,"width":"1920","height":"1080"})"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("level":"error")"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace velm::testing
