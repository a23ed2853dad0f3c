// The driver's command line and its JSON lines: what scripts rely on when they start drivers
// and read their output.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "driver_options.hpp"
#include "event_json.hpp"

namespace velm::testing {
namespace {

const std::string kKey(64, 'a');

velm::expected<DriverOptions, std::string> parse(std::vector<std::string_view> args) {
  return parse_driver_options(args);
}

TEST(DriverOptions, ReadsAWholeCommandLine) {
  auto options = parse({"--state",
                        "/tmp/d",
                        "--server",
                        "127.0.0.1:7000",
                        "--server-key",
                        kKey,
                        "--bind",
                        "127.0.0.1:0",
                        "--relay-only",
                        "--connect",
                        "123456789",
                        "--password",
                        "one",
                        "--password",
                        "two",
                        "--approve",
                        "decline",
                        "--end-after-ms",
                        "1500",
                        "--end-code",
                        "TerminatedByOperator",
                        "--lifetime-ms",
                        "9000",
                        "--exit-when-done",
                        "--x-display",
                        ":7",
                        "--commands"});
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->state_dir, "/tmp/d");
  EXPECT_EQ(options->server, "127.0.0.1:7000");
  EXPECT_EQ(options->server_key[0], 0xaa);
  EXPECT_EQ(options->bind.address().to_string(), "127.0.0.1");
  EXPECT_TRUE(options->relay_only);
  EXPECT_EQ(options->connect_to, 123456789u);
  EXPECT_EQ(options->passwords, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(options->approval, ApprovalPolicy::Decline);
  EXPECT_EQ(options->end_after, std::chrono::milliseconds(1500));
  EXPECT_EQ(options->end_code, proto::SessionEndCode::TerminatedByOperator);
  EXPECT_EQ(options->lifetime, std::chrono::milliseconds(9000));
  EXPECT_TRUE(options->exit_when_done);
  EXPECT_TRUE(options->accept_incoming);
  EXPECT_EQ(options->x_display, ":7");
  EXPECT_TRUE(options->commands);
}

TEST(DriverOptions, RefusesWhatWouldRunTheWrongCore) {
  const std::vector<std::string_view> base = {"--state",        "/tmp/d",       "--server",
                                              "127.0.0.1:7000", "--server-key", kKey};
  struct Case {
    const char* name;
    std::vector<std::string_view> extra;
    std::vector<std::string_view> replace_base;  // empty: base
    std::string error_starts;
  };
  const std::string short_key(63, 'a');
  const std::string bad_digit = std::string(63, 'a') + "g";
  const Case cases[] = {
      {"no state folder", {}, {"--server", "127.0.0.1:7000", "--server-key", kKey}, "--state"},
      {"no key", {}, {"--state", "/tmp/d", "--server", "127.0.0.1:7000"}, "--server-key"},
      {"short key",
       {},
       {"--state", "/tmp/d", "--server", "h:1", "--server-key", short_key},
       "--server-key"},
      {"key with a non-hex digit",
       {},
       {"--state", "/tmp/d", "--server", "h:1", "--server-key", bad_digit},
       "--server-key"},
      {"server without a port",
       {},
       {"--state", "/tmp/d", "--server", "h", "--server-key", kKey},
       "--server"},
      {"password without a connect", {"--password", "x"}, {}, "--password"},
      {"empty password", {"--connect", "5", "--password", ""}, {}, "--password"},
      {"device ID 0", {"--connect", "0"}, {}, "--connect"},
      {"device ID with letters", {"--connect", "12a"}, {}, "--connect"},
      {"unknown approval answer", {"--approve", "maybe"}, {}, "--approve"},
      {"unknown end code", {"--end-after-ms", "1", "--end-code", "Bye"}, {}, "--end-code"},
      {"zero lifetime", {"--lifetime-ms", "0"}, {}, "--lifetime-ms"},
      {"exit when done without a connect", {"--exit-when-done"}, {}, "--exit-when-done"},
      {"option without its value", {"--bind"}, {}, "--bind"},
      {"unknown option", {"--fast", "1"}, {}, "--fast"},
      {"empty X display", {"--x-display", ""}, {}, "--x-display"},
      {"X display without its name", {"--x-display"}, {}, "--x-display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> args = c.replace_base.empty() ? base : c.replace_base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto options = parse_driver_options(args);
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error().rfind(c.error_starts, 0), 0u) << options.error();
  }
}

TEST(EventJson, EscapesEveryTextSoALineStaysOneLine) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"two\nlines\r\t", "\"two\\nlines\\r\\t\""},
      {std::string("nul\0bell\x07", 9), "\"nul\\u0000bell\\u0007\""},
      {"del\x7f", "\"del\\u007f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_string(c.text), c.json);
  }
}

TEST(EventJson, NamesEnumerationsAndKeepsUnknownNumbers) {
  core::EngineEvent ended{core::EngineEvent::SessionEnded{
      {0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff}, proto::SessionEndCode::Timeout}};
  EXPECT_EQ(event_json(ended),
            "{\"event\":\"SessionEnded\",\"session_id\":\"010200000000000000000000000000ff\","
            "\"reason\":\"Timeout\"}");

  core::EngineEvent odd{
      core::EngineEvent::SessionEnded{{}, static_cast<proto::SessionEndCode::Value>(42)}};
  EXPECT_NE(event_json(odd).find("\"reason\":\"42\""), std::string::npos) << event_json(odd);

  core::EngineEvent online{core::EngineEvent::Status{core::RendezvousStatus::online(123456789)}};
  EXPECT_EQ(event_json(online),
            "{\"event\":\"Status\",\"status\":\"Online\",\"device_id\":123456789}");
}

TEST(EventJson, ConnectErrorsCarryTheirFields) {
  const velm::expected<std::shared_ptr<core::SessionHandle>, core::OutgoingConnectError> failed =
      velm::unexpected(core::OutgoingConnectError(core::OutgoingConnectError::AuthFailed{
          proto::AuthFailureReason::LockedOut, std::chrono::milliseconds(59'500), 0}));
  const std::string line = connect_result_json(6, failed);
  EXPECT_EQ(line.rfind("{\"connect\":\"error\",\"attempt\":6,\"case\":\"AuthFailed\","
                       "\"reason\":\"LockedOut\",\"retry_after_ms\":59500,"
                       "\"attempts_remaining\":0,\"error\":",
                       0),
            0u)
      << line;
}

// The driver's own lines, exactly as two_process.sh and nat_sessions.sh grep for them.
TEST(EventJson, DriverLinesKeepTheirShape) {
  struct Case {
    const char* name;
    std::string line;
    std::string expected;
  };
  const core::SessionId id = {0xab, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  const Case cases[] = {
      {"stopped", driver_json("stopped", "reason", "done"),
       "{\"driver\":\"stopped\",\"reason\":\"done\"}"},
      {"bare step", driver_json("started"), "{\"driver\":\"started\"}"},
      {"started with address", started_json("127.0.0.1:4000", "00ff"),
       "{\"driver\":\"started\",\"local\":\"127.0.0.1:4000\",\"key\":\"00ff\"}"},
      {"started without address", started_json(std::nullopt, "00ff"),
       "{\"driver\":\"started\",\"key\":\"00ff\"}"},
      {"answer", answer_json(id, true, false),
       "{\"action\":\"answer\",\"session_id\":\"ab000000000000000000000000000001\","
       "\"accept\":true,\"delivered\":false}"},
      {"end all", end_all_json("LocalDisconnect", 2),
       "{\"action\":\"end_all_sessions\",\"code\":\"LocalDisconnect\",\"count\":2}"},
      {"error text with quotes", driver_json("error", "start", "bind \"x\"\n"),
       "{\"driver\":\"error\",\"start\":\"bind \\\"x\\\"\\n\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line, c.expected);
  }
}

// A peer's device name need not be UTF-8; its line is still printed, whole and on one line.
TEST(EventJson, TextThatIsNotUtf8IsReplacedNotRefused) {
  core::EngineEvent request{core::EngineEvent::IncomingRequest{}};
  std::get<core::EngineEvent::IncomingRequest>(request.value).controller_name = "bad\xff\xfe\n";
  std::string line;
  ASSERT_NO_THROW(line = event_json(request));
  EXPECT_NE(line.find("\"controller_name\":\"bad\xef\xbf\xbd\xef\xbf\xbd\\n\""), std::string::npos)
      << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(json_string("\xc3"), "\"\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace velm::testing
