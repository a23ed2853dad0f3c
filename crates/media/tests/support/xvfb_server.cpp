#include "support/xvfb_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

namespace velm::media::testing {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopGrace = std::chrono::seconds(3);

std::string find_xvfb() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/Xvfb";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string errno_text(std::string_view call) {
  return std::string(call) + ": " + std::strerror(errno);
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string XvfbServer::missing_reason() {
  return find_xvfb().empty() ? "Xvfb is not installed (package xvfb)" : std::string();
}

velm::expected<std::unique_ptr<XvfbServer>, std::string> XvfbServer::start(uint32_t width,
                                                                           uint32_t height) {
  std::string binary = find_xvfb();
  if (binary.empty()) return velm::unexpected(missing_reason());

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return velm::unexpected(errno_text("pipe2"));
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return velm::unexpected(errno_text("open /dev/null"));
  }

  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::string fd_text = std::to_string(fds[1]);
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> args = {binary,  "-displayfd", fd_text,  "-noreset", "-nolisten",
                                   "tcp",   "-screen",    "0",      screen,     "+extension",
                                   "RANDR", "+extension", "MIT-SHM"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    std::string error = errno_text("fork");
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(null_fd);
    return velm::unexpected(error);
  }
  if (pid == 0) {
    // The write end stays open across exec; the rest closes on exec.
    ::fcntl(fds[1], F_SETFD, 0);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    // A server of its own process group, so a terminal's signals reach only the tests.
    ::setpgid(0, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(null_fd);

  std::string received;
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  std::string error;
  while (received.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error = "Xvfb did not report its display within 10 s";
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      error = errno_text("poll");
      break;
    }
    if (ready == 0) continue;
    char buffer[64];
    ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "Xvfb exited before reporting its display";
      break;
    }
    received.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (!error.empty()) {
    stop(pid);
    return velm::unexpected(error);
  }
  std::string number = received.substr(0, received.find('\n'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    stop(pid);
    return velm::unexpected("Xvfb reported an unreadable display number: " + number);
  }
  return std::make_unique<XvfbServer>(Passkey{}, pid, ":" + number);
}

XvfbServer::~XvfbServer() { stop(pid_); }

}  // namespace velm::media::testing
