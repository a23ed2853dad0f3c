// One bridge against the test rendezvous service: the real library loaded through the client,
// the service program started as a child of the test. Each test runs in a process and network
// namespace of its own, so the core's socket and the service see only each other.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "velm/bridge_client/bridge_client.hpp"

namespace velm::bridge_client {
namespace {

using namespace std::chrono_literals;

// A program started by the test as its child, its stdout read line by line; ended with
// SIGTERM to its own PID.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line for which `match` holds, within `limit`; lines before it are skipped.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match,
                                       std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto newline = buffer_.find('\n'); newline != std::string::npos;
           newline = buffer_.find('\n')) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        if (match(line)) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (fd_ < 0 || left.count() <= 0) return std::nullopt;
      pollfd readable{fd_, POLLIN, 0};
      if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

bool starts_with(const std::string& line, std::string_view prefix) {
  return line.rfind(prefix, 0) == 0;
}

// The service program with its server text and key.
class ServiceProcess {
 public:
  ServiceProcess() : child_({VELM_TEST_RENDEZVOUS, "--lifetime-s", "120"}) {
    if (auto line = child_.wait_line([](const std::string& l) { return starts_with(l, "server "); })) {
      server_ = line->substr(7);
    }
    if (auto line = child_.wait_line([](const std::string& l) { return starts_with(l, "key "); })) {
      key_ = line->substr(4);
    }
  }
  bool ready() const { return !server_.empty() && key_.size() == 64; }
  const std::string& server() const { return server_; }
  const std::string& key() const { return key_; }

 private:
  ChildProcess child_;
  std::string server_;
  std::string key_;
};

// Every event of one stream, in order, with a wait for the one a test expects next.
class EventLog {
 public:
  EventStream::Callbacks callbacks() {
    EventStream::Callbacks callbacks;
    callbacks.on_event = [this](const BridgeEvent& event) {
      std::lock_guard guard(lock_);
      events_.push_back(event);
      changed_.notify_all();
    };
    callbacks.on_end = [this] {
      std::lock_guard guard(lock_);
      ended_ = true;
      changed_.notify_all();
    };
    return callbacks;
  }

  // The first event from position `from` on for which `match` holds, within `limit`; its
  // position is stored in `at`.
  template <class Event>
  std::optional<Event> wait_for(const std::function<bool(const Event&)>& match, size_t from = 0,
                                std::chrono::milliseconds limit = 10s, size_t* at = nullptr) {
    std::unique_lock guard(lock_);
    std::optional<Event> found;
    changed_.wait_for(guard, limit, [&] {
      for (size_t i = from; i < events_.size(); ++i) {
        if (const auto* e = std::get_if<Event>(&events_[i]); e != nullptr && match(*e)) {
          found = *e;
          if (at != nullptr) *at = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<BridgeEvent> events() const {
    std::lock_guard guard(lock_);
    return events_;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<BridgeEvent> events_;
  bool ended_ = false;
};

template <class T>
bool any(const T&) {
  return true;
}

class BridgeService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.ready()) << "the service program did not start";
    auto loaded = BridgeClient::load(VELM_BRIDGE_LIBRARY);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    client = std::move(*loaded);
    char pattern[] = "/tmp/velm-bridge-service-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    data_dir = pattern;
  }
  void TearDown() override {
    if (!data_dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(data_dir, ignored);
    }
  }

  BridgeConfig config() const {
    BridgeConfig c;
    c.data_dir = (std::filesystem::path(data_dir) / "state").string();
    c.server = service.server();
    c.server_key = " " + service.key() + "\n";  // white space at both ends is trimmed
    c.device_name = "bridge test";
    c.locale = "en";
    c.accept_incoming = true;
    c.allow_approval = true;
    return c;
  }

  // Starts the core with a new stream into `log`; the result of start.
  CallResult<Nothing> start(EventLog& log, std::unique_ptr<EventStream>& stream,
                            const BridgeConfig& with) {
    auto opened = client->open_event_stream(log.callbacks());
    EXPECT_TRUE(opened.has_value());
    stream = std::move(*opened);
    return client->start_wait(with, *stream);
  }

  // Starts the core and waits for its registration; the registered ID.
  std::string start_online(EventLog& log, std::unique_ptr<EventStream>& stream) {
    auto started = start(log, stream, config());
    EXPECT_TRUE(started.has_value());
    auto online = log.wait_for<event::Status>(
        [](const event::Status& s) { return std::holds_alternative<status::Online>(s.status); });
    EXPECT_TRUE(online.has_value()) << "no Online status";
    return online ? std::get<status::Online>(online->status).device_id : std::string();
  }

  ServiceProcess service;
  std::unique_ptr<BridgeClient> client;
  std::string data_dir;
};

TEST_F(BridgeService, StartReportsThePasswordThenConnectingThenOnline) {
  EventLog log;
  std::unique_ptr<EventStream> stream;
  const std::string id = start_online(log, stream);
  ASSERT_FALSE(id.empty());

  const auto events = log.events();
  ASSERT_GE(events.size(), 3u);
  // The first password was made before the pump ran; it still comes first, then Connecting.
  ASSERT_TRUE(std::holds_alternative<event::OneTimePasswordChanged>(events[0]));
  const auto* connecting = std::get_if<event::Status>(&events[1]);
  ASSERT_NE(connecting, nullptr);
  EXPECT_TRUE(std::holds_alternative<status::Connecting>(connecting->status));

  EXPECT_EQ(client->device_id(), CallResult<std::string>(id));
  EXPECT_EQ(client->one_time_password(),
            CallResult<std::string>(std::get<event::OneTimePasswordChanged>(events[0]).password));
  EXPECT_EQ(client->has_permanent_password(), CallResult<bool>(false));
  EXPECT_EQ(client->sessions(), CallResult<std::vector<BridgeSession>>({}));
  EXPECT_TRUE(std::filesystem::is_directory(config().data_dir));
}

TEST_F(BridgeService, StartFailuresNameTheirCauseAndLeaveTheLibraryStartable) {
  struct Case {
    std::string what;
    std::function<void(BridgeConfig&)> change;
    std::string error;
  };
  const std::string key = service.key();
  const Case cases[] = {
      {"63 digits", [&](BridgeConfig& c) { c.server_key = key.substr(1); },
       "the server key must be 64 hexadecimal characters"},
      {"65 digits", [&](BridgeConfig& c) { c.server_key = key + "a"; },
       "the server key must be 64 hexadecimal characters"},
      {"a non-ASCII character", [&](BridgeConfig& c) { c.server_key = key.substr(2) + "\xC3\xA9"; },
       "the server key must be 64 hexadecimal characters"},
  };
  for (const auto& c : cases) {
    EventLog log;
    std::unique_ptr<EventStream> stream;
    BridgeConfig changed = config();
    c.change(changed);
    auto started = start(log, stream, changed);
    ASSERT_FALSE(started.has_value()) << c.what;
    EXPECT_EQ(started.error().kind, CallFailure::Kind::Error) << c.what;
    EXPECT_EQ(started.error().message, c.error) << c.what;
    EXPECT_FALSE(std::filesystem::exists(changed.data_dir)) << c.what << ": nothing is created";
  }

  // The state folder cannot be made under a file: the engine's own text, then a good start.
  {
    const auto blocker = std::filesystem::path(data_dir) / "file";
    std::FILE* f = std::fopen(blocker.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EventLog log;
    std::unique_ptr<EventStream> stream;
    BridgeConfig changed = config();
    changed.data_dir = (blocker / "state").string();
    auto started = start(log, stream, changed);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, CallFailure::Kind::Error);
    EXPECT_FALSE(started.error().message.empty());
    EXPECT_NE(started.error().message, "the core is already running");
  }
  EXPECT_EQ(client->device_id(), CallResult<std::string>(""));

  EventLog log;
  std::unique_ptr<EventStream> stream;
  EXPECT_FALSE(start_online(log, stream).empty());
}

TEST_F(BridgeService, StartSucceedsWhileTheServiceIsUnreachable) {
  EventLog log;
  std::unique_ptr<EventStream> stream;
  BridgeConfig unreachable = config();
  unreachable.server = "127.0.0.1:9";  // nothing listens there in this namespace
  ASSERT_TRUE(start(log, stream, unreachable).has_value());
  auto connecting = log.wait_for<event::Status>([](const event::Status& s) {
    return std::holds_alternative<status::Connecting>(s.status);
  });
  EXPECT_TRUE(connecting.has_value());
  auto offline = log.wait_for<event::Status>(
      [](const event::Status& s) { return std::holds_alternative<status::Offline>(s.status); },
      0, 30s);
  ASSERT_TRUE(offline.has_value());
  EXPECT_GT(std::get<status::Offline>(offline->status).retry_in_ms, 0u);
  EXPECT_EQ(client->device_id(), CallResult<std::string>(""));
  EXPECT_NE(client->one_time_password(), CallResult<std::string>(""));
}

TEST_F(BridgeService, ASecondStartFailsAndTheFirstCoreKeepsItsStream) {
  EventLog first;
  std::unique_ptr<EventStream> first_stream;
  const std::string id = start_online(first, first_stream);
  ASSERT_FALSE(id.empty());

  EventLog second;
  std::unique_ptr<EventStream> second_stream;
  auto again = start(second, second_stream, config());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "the core is already running");

  // Events keep reaching the first stream: a renewal's announcement.
  const size_t before = first.events().size();
  auto rotated = client->rotate_one_time_password_wait();
  ASSERT_TRUE(rotated.has_value());
  EXPECT_TRUE(first
                  .wait_for<event::OneTimePasswordChanged>(
                      [&](const event::OneTimePasswordChanged& e) { return e.password == *rotated; },
                      before)
                  .has_value());
  EXPECT_EQ(second.events().size(), 0u);
}

TEST_F(BridgeService, OverlappingStartsRunOneAfterTheOther) {
  EventLog first_log;
  EventLog second_log;
  auto first = client->open_event_stream(first_log.callbacks());
  auto second = client->open_event_stream(second_log.callbacks());
  ASSERT_TRUE(first.has_value() && second.has_value());
  std::promise<CallResult<Nothing>> first_done;
  std::promise<CallResult<Nothing>> second_done;
  // Both are on the pool before either has stored its core.
  client->start(config(), **first, [&](CallResult<Nothing> r) { first_done.set_value(r); });
  client->start(config(), **second, [&](CallResult<Nothing> r) { second_done.set_value(r); });
  auto a = first_done.get_future();
  auto b = second_done.get_future();
  ASSERT_EQ(a.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(20s), std::future_status::ready);
  const auto ra = a.get();
  const auto rb = b.get();
  // Exactly one made the core; the other found it.
  ASSERT_NE(ra.has_value(), rb.has_value());
  const auto& refused = ra ? rb : ra;
  EXPECT_EQ(refused.error().message, "the core is already running");
  EventLog& winner = ra ? first_log : second_log;
  EventLog& loser = ra ? second_log : first_log;
  EXPECT_TRUE(winner
                  .wait_for<event::Status>([](const event::Status& s) {
                    return std::holds_alternative<status::Online>(s.status);
                  })
                  .has_value());
  EXPECT_TRUE(loser.events().empty());
}

TEST_F(BridgeService, ShutdownStopsTheCoreForGood) {
  EventLog log;
  std::unique_ptr<EventStream> stream;
  ASSERT_FALSE(start_online(log, stream).empty());

  const auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->shutdown_wait().has_value());
  const auto took = std::chrono::steady_clock::now() - begun;
  // The linger always passes; with no session open nothing holds the endpoint afterwards.
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 1500ms);

  EventLog after;
  std::unique_ptr<EventStream> after_stream;
  auto again = start(after, after_stream, config());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "the core is already running");
  // The stopped core is still there to answer.
  EXPECT_TRUE(client->sessions().has_value());
  EXPECT_TRUE(client->shutdown_wait().has_value());
}

TEST_F(BridgeService, ShutdownEndsARunningSessionAndItsEndStillReachesTheUi) {
  EventLog log;
  std::unique_ptr<EventStream> stream;
  ASSERT_FALSE(start_online(log, stream).empty());

  // Another device: the test driver, with a permanent password, in the same namespace.
  const std::string state = (std::filesystem::path(data_dir) / "peer").string();
  ChildProcess peer({VELM_TEST_DRIVER, "--state", state, "--server", service.server(),
                     "--server-key", service.key(), "--name", "peer desk",
                     "--permanent-password", "correct horse", "--lifetime-ms", "60000"});
  std::string peer_id;
  const std::regex online_id("\"device_id\":([0-9]+)");
  auto online = peer.wait_line([&](const std::string& line) {
    std::smatch m;
    if (!std::regex_search(line, m, online_id)) return false;
    peer_id = m[1];
    return true;
  });
  ASSERT_TRUE(online.has_value()) << "the peer did not register";

  BridgePermissions chat{};
  chat.chat = true;
  auto connected = client->connect_wait(peer_id, std::string("correct horse"), chat, false);
  ASSERT_TRUE(connected.has_value()) << connected.error().message;
  EXPECT_EQ(connected->peer_id, peer_id);
  EXPECT_EQ(connected->role, "controller");
  EXPECT_EQ(connected->peer_name, "peer desk");
  EXPECT_TRUE(connected->via_password);
  EXPECT_TRUE(connected->permissions.view);  // always requested
  auto listed = client->sessions();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].session_id, connected->session_id);
  EXPECT_TRUE(log.wait_for<event::SessionStarted>([&](const event::SessionStarted& e) {
                   return e.session.session_id == connected->session_id;
                 }).has_value());

  ASSERT_TRUE(client->shutdown_wait().has_value());
  auto ended = log.wait_for<event::SessionEnded>([&](const event::SessionEnded& e) {
    return e.session_id == connected->session_id;
  });
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->reason, "localDisconnect");
  EXPECT_TRUE(peer.wait_line([](const std::string& line) {
                    return line.find("\"SessionEnded\"") != std::string::npos &&
                           line.find("RemoteDisconnect") != std::string::npos;
                  }).has_value())
      << "the peer did not see the end";
}

TEST_F(BridgeService, PasswordsThroughTheBridge) {
  EventLog log;
  std::unique_ptr<EventStream> stream;
  ASSERT_FALSE(start_online(log, stream).empty());

  const auto first = client->one_time_password();
  ASSERT_TRUE(first.has_value());
  auto rotated = client->rotate_one_time_password_wait();
  ASSERT_TRUE(rotated.has_value());
  EXPECT_NE(*rotated, *first);
  EXPECT_EQ(client->one_time_password(), CallResult<std::string>(*rotated));

  struct Case {
    std::optional<std::string> password;
    std::optional<std::string> error;  // none: succeeds
    bool has_after;
  };
  const Case cases[] = {
      {"1234567", "the permanent password needs at least 8 characters", false},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",  // seven é, 14 bytes
       "the permanent password needs at least 8 characters", false},
      {"12345678", std::nullopt, true},
      {"1234567", "the permanent password needs at least 8 characters", true},  // old one stays
      {std::nullopt, std::nullopt, false},
      {std::nullopt, std::nullopt, false},  // removing what is not there succeeds
      // Eight Arabic letters.
      {"\xD8\xA7\xD8\xA8\xD8\xAA\xD8\xAB\xD8\xAC\xD8\xAD\xD8\xAE\xD8\xAF", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto set = client->set_permanent_password_wait(c.password);
    const std::string what = c.password ? *c.password : std::string("(none)");
    if (c.error) {
      ASSERT_FALSE(set.has_value()) << what;
      EXPECT_EQ(set.error().kind, CallFailure::Kind::Error) << what;
      EXPECT_EQ(set.error().message, *c.error) << what;
    } else {
      EXPECT_TRUE(set.has_value()) << what;
    }
    EXPECT_EQ(client->has_permanent_password(), CallResult<bool>(c.has_after)) << what;
    EXPECT_EQ(std::filesystem::exists(std::filesystem::path(config().data_dir) /
                                      "permanent-password"),
              c.has_after)
        << what;
  }
}

TEST_F(BridgeService, PresenceAsksOnlyAboutReadableIdsAndReportsOnlineOnes) {
  EventLog log;
  std::unique_ptr<EventStream> stream;
  const std::string id = start_online(log, stream);
  ASSERT_FALSE(id.empty());

  // The device itself is online; unreadable texts are dropped without error.
  auto own = client->presence_wait({"12345", id, "not an id"});
  ASSERT_TRUE(own.has_value()) << own.error().message;
  EXPECT_EQ(*own, std::vector<std::string>{id});

  auto none = client->presence_wait({"12345"});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(BridgeService, ConnectFailuresAndCancelWithoutAPendingConnect) {
  EventLog log;
  std::unique_ptr<EventStream> stream;
  const std::string id = start_online(log, stream);
  ASSERT_FALSE(id.empty());
  const BridgePermissions none{};

  EXPECT_TRUE(client->cancel_connect().has_value());
  for (const std::string bad : {"12345", "123456780", "abc"}) {
    auto connected = client->connect_wait(bad, std::nullopt, none, false);
    ASSERT_FALSE(connected.has_value()) << bad;
    ASSERT_TRUE(connected.error().connect_error.has_value()) << bad;
    const auto* refused = std::get_if<connect_error::Refused>(&*connected.error().connect_error);
    ASSERT_NE(refused, nullptr) << bad;
    EXPECT_EQ(refused->reason, "targetNotFound") << bad;
  }
  // The service refuses a connect to the device itself.
  auto self = client->connect_wait(id, std::string(), none, false);
  ASSERT_FALSE(self.has_value());
  ASSERT_TRUE(self.error().connect_error.has_value());
  const auto* refused = std::get_if<connect_error::Refused>(&*self.error().connect_error);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->reason, "selfConnect");
  EXPECT_TRUE(client->cancel_connect().has_value());
}

TEST_F(BridgeService, SessionOperationsOnUnknownSessionsGiveNeutralValues) {
  EventLog log;
  std::unique_ptr<EventStream> stream;
  ASSERT_FALSE(start_online(log, stream).empty());
  const std::string unknown = "0aff0001020304050607080910203040";
  const BridgePermissions all{true, true, true, true, true, true, true};
  EXPECT_EQ(client->respond(unknown, true, all), CallResult<bool>(false));
  EXPECT_EQ(client->respond("not a session", true, std::nullopt), CallResult<bool>(false));
  EXPECT_EQ(client->set_quality(unknown, "bestSpeed"), CallResult<bool>(false));
  EXPECT_TRUE(client->end_session("not a session").has_value());
  EXPECT_TRUE(client->end_session(unknown).has_value());
  EXPECT_EQ(client->sessions(), CallResult<std::vector<BridgeSession>>({}));
}

}  // namespace
}  // namespace velm::bridge_client
