// Two cores (controller and controlled) on shared pools for handshake tests, with password
// credentials made once per test binary, helpers to run coroutines to their end, and the
// message builders the scripted peers use.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "support/memory_session_connection.hpp"
#include "velm/core/auth/password.hpp"
#include "velm/core/session/handshake_controlled.hpp"
#include "velm/core/session/handshake_controller.hpp"
#include "velm/core/state/core_shared.hpp"
#include "velm/proto/session_control.pb.h"

namespace velm::core::testing {

inline constexpr std::chrono::seconds kTestLimit{30};
inline constexpr uint64_t kControllerDeviceId = 123'456'789;
inline constexpr uint64_t kControlledDeviceId = 987'654'321;
inline constexpr SessionId kSessionId = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
                                         0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x60};

// A one-time and a permanent password with their credentials. Made once per test binary:
// stretching costs 19 MiB and two passes by design.
struct TestPasswords {
  std::string one_time_text;
  PasswordCredential one_time;
  std::string permanent_text;
  PasswordCredential permanent;
};
const TestPasswords& test_passwords();

// Which passwords a controlled core holds, and how it admits.
struct CoreSetup {
  CoreTimings timings;
  bool one_time = true;
  bool permanent = true;
  bool allow_approval = true;
  bool parallel_stretching = true;  // as controller
};

class HandshakeFixture : public ::testing::Test {
 protected:
  ~HandshakeFixture() override;

  // A core with a fresh identity and the passwords `setup` names.
  CoreWithChannels make_core(const CoreSetup& setup = {});

  // A connected in-memory pair: `first` is the controller's end, `second` the controlled one.
  MemoryConnectionPair connect();

  // The controller as the controlled side's caller would name it.
  static IncomingController controller_of(const CoreShared& controller_core);
  // The session as the controller's caller would name it.
  static OutgoingSession session_to(const CoreShared& controlled_core,
                                    std::optional<std::string> password,
                                    proto::Permissions requested = {});

  // Starts `task` on a strand of the runtime.
  template <class T>
  std::future<std::optional<T>> spawn(asio::awaitable<T> task) {
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    return asio::co_spawn(asio::make_strand(runtime), wrapped(std::move(task)), asio::use_future);
  }

  // Waits for a spawned task (at most kTestLimit; a task that hangs aborts the binary because
  // its frame still refers to the fixture).
  template <class T>
  static T wait(std::future<std::optional<T>> future) {
    if (future.wait_for(kTestLimit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish";
      std::abort();
    }
    return std::move(*future.get());
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return wait(spawn(std::move(task)));
  }

  // The next event within `limit`; none when nothing came.
  static std::optional<EngineEvent> next_event(net::UnboundedReceiver<EngineEvent>& events,
                                               std::chrono::milliseconds limit = kTestLimit);
  // Every event queued now, in order.
  static std::vector<EngineEvent> queued_events(net::UnboundedReceiver<EngineEvent>& events);

  asio::thread_pool runtime{4};
  asio::thread_pool blocking{2};

 private:
  std::vector<std::shared_ptr<CoreShared>> cores_;
};

// Message builders for scripts.
proto::ControlMessage hello_message(uint64_t device_id,
                                    std::vector<proto::AuthMethod::Value> methods,
                                    bool with_version = true);
proto::ControlMessage hello_ack_message(std::vector<proto::AuthMethod::Value> methods,
                                        std::vector<proto::PasswordSlot> slots = {},
                                        bool with_version = true);
proto::AuthResult auth_result(bool success, proto::AuthFailureReason::Value reason,
                              uint32_t retry_after_ms = 0, uint32_t attempts_remaining = 0);
proto::ControlMessage session_start_message(const std::string& session_id,
                                            std::optional<proto::Permissions> permissions = {});

proto::Permissions permissions_of(bool view, bool control, bool clipboard, bool files, bool audio,
                                  bool restart, bool chat);

}  // namespace velm::core::testing
