// The probe program on an Xvfb of the test's own: its JSON lines report the chosen encoder, a
// capture rate, the stage medians and input injection reaching the server; bad options end it
// with 2.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/xvfb_server.hpp"

extern char** environ;

namespace velm::media_probe {
namespace {

using nlohmann::json;

// The probe runs for ~2 s plus its checks; far more under the sanitizers.
constexpr auto kRunLimit = std::chrono::seconds(120);

struct ProbeRun {
  int exit_code = -1;  // -1: killed after the run limit
  std::string out;
};

// Runs the probe with `args` and collects its standard output; kills it by PID when it
// outlives the limit.
ProbeRun run_probe(const std::vector<std::string>& args) {
  ProbeRun run;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<std::string> storage = {VELM_MEDIA_PROBE_PATH};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  bool killed = false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd poll_fd{pipe_fds[0], POLLIN, 0};
    if (poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    run.out.append(buffer, static_cast<size_t>(got));
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!killed && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

// Every line parsed; a line that is not a JSON object fails the test.
std::vector<json> json_lines(const std::string& out) {
  std::vector<json> lines;
  std::istringstream stream(out);
  std::string line;
  while (std::getline(stream, line)) {
    json parsed = json::parse(line, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << line;
    if (parsed.is_object()) lines.push_back(std::move(parsed));
  }
  return lines;
}

// The first line holding `key` (at the top level), or null.
json line_with(const std::vector<json>& lines, const std::string& key) {
  for (const json& line : lines) {
    if (line.contains(key)) return line;
  }
  return nullptr;
}

json check(const std::vector<json>& lines, const std::string& name) {
  for (const json& line : lines) {
    if (line.value("check", "") == name) return line;
  }
  return nullptr;
}

TEST(MediaProbe, ReportsEncoderCaptureStagesAndInjectionOnATestServer) {
  VELM_START_XVFB_OR_SKIP(server, 1280, 720);
  const ProbeRun run = run_probe({"--display", server->display_name(), "--seconds", "2"});
  ASSERT_NE(run.exit_code, -1) << "the probe did not end\n" << run.out;
  const std::vector<json> lines = json_lines(run.out);

  const json displays = line_with(lines, "displays");
  ASSERT_TRUE(displays.is_object()) << run.out;
  ASSERT_EQ(displays["displays"].size(), 1u) << run.out;
  EXPECT_EQ(displays["displays"][0]["width"], 1280);
  EXPECT_EQ(displays["displays"][0]["height"], 720);
  EXPECT_EQ(displays["displays"][0]["primary"], true);

  const json encoder = line_with(lines, "encoder");
  ASSERT_TRUE(encoder.is_object()) << run.out;
  ASSERT_TRUE(encoder["encoder"].is_string()) << run.out;
  EXPECT_FALSE(encoder["encoder"].get<std::string>().empty());
  EXPECT_FALSE(encoder["implementation"].get<std::string>().empty());
  // Every backend before the chosen one says why it was skipped.
  for (const json& skipped : encoder["skipped"]) {
    EXPECT_FALSE(skipped["backend"].get<std::string>().empty()) << skipped;
    EXPECT_FALSE(skipped["reason"].get<std::string>().empty()) << skipped;
  }

  const json capture = line_with(lines, "capture");
  ASSERT_TRUE(capture.is_object()) << run.out;
  EXPECT_GT(capture["capture"]["frames"].get<double>(), 0) << run.out;
  EXPECT_GT(capture["capture"]["fps"].get<double>(), 0) << run.out;

  const json stages = line_with(lines, "stage_median_ms");
  ASSERT_TRUE(stages.is_object()) << run.out;
  for (const char* stage :
       {"capture", "convert", "convert_encode", "decode", "present", "capture_encode_decode"}) {
    ASSERT_TRUE(stages["stage_median_ms"].contains(stage)) << stage;
    EXPECT_GT(stages["stage_median_ms"][stage].get<double>(), 0) << stage;
  }

  const json injection = check(lines, "injection");
  ASSERT_TRUE(injection.is_object()) << run.out;
  EXPECT_EQ(injection["screen"], json({1280, 720}));
  EXPECT_EQ(injection["pass"], true) << injection;
  EXPECT_EQ(injection["keys_in_probe_window"], true) << injection;
  EXPECT_FALSE(injection["pointer"].empty());
  EXPECT_FALSE(injection["keys"].empty());

  for (const char* name : {"psnr", "keyframe", "bitrate"}) {
    const json line = check(lines, name);
    ASSERT_TRUE(line.is_object()) << name << "\n" << run.out;
    EXPECT_EQ(line["pass"], true) << line;
  }
  const json result = line_with(lines, "result");
  ASSERT_TRUE(result.is_object()) << run.out;
  EXPECT_EQ(result["result"], "pass") << result;
  EXPECT_EQ(run.exit_code, 0) << run.out;
}

TEST(MediaProbe, BadOptionsEndWithTwoBeforeTouchingAnyServer) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--fps", "0", "--display", ":0"}, {"--display"}, {"--what", "1"}}) {
    const ProbeRun run = run_probe(args);
    EXPECT_EQ(run.exit_code, 2) << args.front();
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

TEST(MediaProbe, AnUnreachableDisplayIsAnErrorLineAndExitOne) {
  // Display 65535 never has a server here; the probe reports the step instead of crashing.
  const ProbeRun run = run_probe({"--display", ":65535", "--seconds", "1"});
  EXPECT_EQ(run.exit_code, 1) << run.out;
  const std::vector<json> lines = json_lines(run.out);
  const json error = line_with(lines, "error");
  ASSERT_TRUE(error.is_object()) << run.out;
  EXPECT_NE(error["error"].get<std::string>().find("XOpenDisplay"), std::string::npos) << error;
}

}  // namespace
}  // namespace velm::media_probe
