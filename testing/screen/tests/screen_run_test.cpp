// velm-test-screen on an Xvfb of the test's own: the reader follows the painter's counters and
// finds its picture equal to the reference; typing and clicks through the input mode reach the
// recorder once each at the mapped pixels; the painter follows a RandR mode change; monitors
// split and go away; bad arguments end with 2.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/xvfb_server.hpp"

extern char** environ;

namespace velm::screen {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Generous: the sanitizer builds are many times slower.
constexpr auto kWait = std::chrono::seconds(30);

// One velm-test-screen process with its stdin and stdout; killed by PID if still running at
// the end of the test.
class ScreenProcess {
 public:
  explicit ScreenProcess(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    args.insert(args.begin(), VELM_TEST_SCREEN_PATH);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~ScreenProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
  }
  ScreenProcess(const ScreenProcess&) = delete;
  ScreenProcess& operator=(const ScreenProcess&) = delete;

  bool started() const { return pid_ > 0; }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The next line, or nullopt at EOF or after `limit`.
  std::optional<json> next_line(Clock::duration limit = kWait) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        lines_.push_back(json::parse(line, nullptr, false));
        return lines_.back();
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{stdout_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t got = read(stdout_, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }

  // The first line for which `match` holds, reading on; nullopt at EOF or after the wait.
  std::optional<json> wait_for(const std::function<bool(const json&)>& match) {
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
      auto line = next_line(deadline - Clock::now());
      if (!line) return std::nullopt;
      if (match(*line)) return line;
    }
    return std::nullopt;
  }

  // SIGTERM, then the exit code (-1 when it did not exit on its own).
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    return wait_exit();
  }
  int wait_exit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::vector<json> lines_;
};

bool has(const json& line, const char* key) { return line.is_object() && line.contains(key); }

TEST(ScreenRun, ReaderFollowsThePaintersCountersAndMatchesTheReference) {
  VELM_START_XVFB_OR_SKIP(server, 1280, 720);
  ScreenProcess painter({"paint", "--display", server->display_name(), "--moving"});
  ASSERT_TRUE(painter.started());
  auto ready = painter.wait_for([](const json& l) { return has(l, "paint"); });
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ((*ready)["paint"], "ready");
  EXPECT_EQ((*ready)["width"], 1280);
  EXPECT_EQ((*ready)["height"], 720);

  // The painter's own window, 1:1: every counter it painted that the reader saw must be one it
  // painted, in order.
  ScreenProcess reader({"read", "--display", server->display_name(), "--source", "1280x720",
                        "--title-prefix", "velm-test-screen paint"});
  ASSERT_TRUE(reader.started());
  std::vector<int64_t> seen;
  while (seen.size() < 30) {
    auto line = reader.wait_for([](const json& l) { return has(l, "seen"); });
    ASSERT_TRUE(line.has_value()) << "after " << seen.size() << " counters";
    seen.push_back((*line)["seen"].get<int64_t>());
  }
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);

  reader.send("compare");
  auto compared = reader.wait_for([](const json& l) { return has(l, "compare"); });
  ASSERT_TRUE(compared.has_value());
  const json& c = (*compared)["compare"];
  ASSERT_TRUE(c["psnr_db"].is_number()) << c.dump();
  // The same rendering, pixel for pixel, outside the moving parts.
  EXPECT_GE(c["psnr_db"].get<double>(), 60.0) << c.dump();
  EXPECT_TRUE(c["bars_ok"].get<bool>());
  EXPECT_EQ(c["bars_pixels"], 0);
  EXPECT_TRUE(c["counter"].is_number()) << c.dump();

  reader.send("quit");
  auto summary = reader.wait_for([](const json& l) { return has(l, "read"); });
  ASSERT_TRUE(summary.has_value());
  EXPECT_GT((*summary)["decoded"].get<int64_t>(), 0);
  EXPECT_EQ(reader.wait_exit(), 0);

  // Counters the painter reported cover what the reader saw.
  std::set<int64_t> painted;
  while (painted.empty() || *painted.rbegin() < seen.back()) {
    auto line = painter.wait_for([](const json& l) { return has(l, "painted"); });
    ASSERT_TRUE(line.has_value());
    painted.insert((*line)["painted"].get<int64_t>());
  }
  for (const int64_t counter : seen) {
    if (counter >= *painted.begin()) {
      EXPECT_TRUE(painted.contains(counter)) << counter;
    }
  }
  EXPECT_EQ(painter.stop(), 0);
}

TEST(ScreenRun, TypedTextAndClicksReachTheRecorderOnceAtTheMappedPixel) {
  VELM_START_XVFB_OR_SKIP(server, 800, 600);
  ScreenProcess recorder({"record", "--display", server->display_name(), "--no-motion"});
  ASSERT_TRUE(recorder.started());
  ASSERT_TRUE(recorder.wait_for([](const json& l) { return has(l, "ready"); }).has_value());
  // Aimed at the recorder's own window: the source is the whole screen, so remote pixels are
  // window pixels.
  ScreenProcess input({"input", "--display", server->display_name(), "--source", "800x600",
                       "--title-prefix", "velm-test-screen record"});
  ASSERT_TRUE(input.started());

  const std::string text = "Hi, World! ~{x}";
  input.send("text " + text);
  auto typed = input.wait_for([](const json& l) { return has(l, "input"); });
  ASSERT_TRUE(typed.has_value());
  ASSERT_EQ((*typed)["input"], "text") << typed->dump();
  std::string received;
  while (received.size() < text.size()) {
    auto line = recorder.wait_for([](const json& l) { return has(l, "type"); });
    ASSERT_TRUE(line.has_value()) << "got " << received;
    // A doubled or lost press shows in the text (Shift presses carry none).
    if ((*line)["type"] == "KeyPress") received += (*line)["text"].get<std::string>();
  }
  EXPECT_EQ(received, text);

  struct Click {
    const char* command;
    int button, x, y;
  };
  const Click clicks[] = {{"click 1 10 20", 1, 10, 20},
                          {"click 3 799 599", 3, 799, 599},
                          {"click 2 400 300", 2, 400, 300},
                          {"wheel up 5 6", 4, 5, 6},
                          {"wheel right 700 10", 7, 700, 10}};
  for (const Click& click : clicks) {
    input.send(click.command);
    auto answer = input.wait_for([](const json& l) { return has(l, "input"); });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["window"]["x"], click.x) << click.command;
    for (const char* type : {"ButtonPress", "ButtonRelease"}) {
      auto line = recorder.wait_for([](const json& l) {
        return has(l, "type") && l["type"] != "KeyRelease" && l["type"] != "KeyPress";
      });
      ASSERT_TRUE(line.has_value()) << click.command;
      EXPECT_EQ((*line)["type"], type) << click.command;
      EXPECT_EQ((*line)["button"], click.button) << click.command;
      EXPECT_EQ((*line)["x"], click.x) << click.command;
      EXPECT_EQ((*line)["y"], click.y) << click.command;
    }
  }
  input.send("quit");
  EXPECT_EQ(input.wait_exit(), 0);
  EXPECT_EQ(recorder.stop(), 0);
}

TEST(ScreenRun, PainterFollowsAModeChangeAndMonitorsSplitAndGo) {
  VELM_START_XVFB_OR_SKIP(server, 1920, 1080);
  ScreenProcess painter({"paint", "--display", server->display_name()});
  ASSERT_TRUE(painter.wait_for([](const json& l) { return has(l, "paint"); }).has_value());

  ScreenProcess mode({"randr", "--display", server->display_name(), "mode", "1280x720"});
  auto changed = mode.wait_for([](const json& l) { return has(l, "randr"); });
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(mode.wait_exit(), 0);
  EXPECT_EQ((*changed)["width"], 1280);
  auto resized = painter.wait_for([](const json& l) { return has(l, "paint"); });
  ASSERT_TRUE(resized.has_value());
  EXPECT_EQ((*resized)["paint"], "resized");
  EXPECT_EQ((*resized)["width"], 1280);
  EXPECT_EQ((*resized)["height"], 720);

  ScreenProcess split({"randr", "--display", server->display_name(), "monitors", "split"});
  auto monitors = split.wait_for([](const json& l) { return has(l, "randr"); });
  ASSERT_TRUE(monitors.has_value());
  EXPECT_EQ(split.wait_exit(), 0);
  std::vector<std::string> names;
  for (const json& m : (*monitors)["monitors"]) names.push_back(m["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"LEFT", "RIGHT"})) << monitors->dump();
  EXPECT_EQ((*monitors)["monitors"][0]["w"], 640);

  ScreenProcess remove({"randr", "--display", server->display_name(), "monitor-remove", "LEFT"});
  auto left = remove.wait_for([](const json& l) { return has(l, "randr"); });
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(remove.wait_exit(), 0);
  ASSERT_EQ((*left)["monitors"].size(), 1u) << left->dump();
  EXPECT_EQ((*left)["monitors"][0]["name"], "RIGHT");
  EXPECT_EQ((*left)["monitors"][0]["x"], 640);
  EXPECT_EQ(painter.stop(), 0);
}

TEST(ScreenRun, BadArgumentsEndWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"dance"},
      {"paint"},
      {"read", "--display", ":1"},
      {"read", "--display", ":1", "--source", "0x10"},
      {"randr", "--display", ":1", "mode", "big"},
      {"paint", "--display", ":1", "--seconds", "-1"},
  };
  for (const auto& args : cases) {
    ScreenProcess run(args);
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.wait_exit(), 2) << testing::PrintToString(args);
  }
}

TEST(ScreenRun, UnreachableDisplayEndsWithOne) {
  ScreenProcess run({"paint", "--display", ":65000"});
  ASSERT_TRUE(run.started());
  auto error = run.wait_for([](const json& l) { return has(l, "error"); });
  ASSERT_TRUE(error.has_value());
  EXPECT_NE((*error)["error"].get<std::string>().find("XOpenDisplay"), std::string::npos);
  EXPECT_EQ(run.wait_exit(), 1);
}

}  // namespace
}  // namespace velm::screen
