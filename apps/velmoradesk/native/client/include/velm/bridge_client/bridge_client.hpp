// The client half of the bridge: loads the native library, checks that both halves were built
// from the same API, and offers every operation of the table as a method, arguments in the
// API's order. Holds no Qt and no core code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velm/base/expected.hpp"
#include "velm/bridge_client/records.hpp"

namespace velm::bridge_client {

// Why a call failed. Error: the operation's error text. ConnectError: connect's typed failure
// (in `connect_error`). Fault: the library's fault report (bad arguments, an unknown
// operation, the wrong way of calling, a failure inside the operation). Undecodable: the answer
// did not decode.
struct CallFailure {
  enum class Kind { Error, ConnectError, Fault, Undecodable };
  Kind kind = Kind::Fault;
  std::string message;
  std::optional<BridgeConnectError> connect_error;
  bool operator==(const CallFailure&) const = default;
};

template <class T>
using CallResult = velm::expected<T, CallFailure>;

// The result of an operation that answers nothing.
struct Nothing {
  bool operator==(const Nothing&) const = default;
};

// How asynchronous operations and pool jobs answer: once, on a library thread.
template <class T>
using Completion = std::function<void(CallResult<T>)>;

class BridgeClient;

// One event stream of the library. Its callbacks run on the library's threads, one at a time
// and in the order the events were added. Closing it (or destroying it) stops delivery: once
// close() returns no callback runs. Hand number() to start().
class EventStream {
 public:
  struct Callbacks {
    std::function<void(const BridgeEvent&)> on_event;
    std::function<void()> on_end;  // the library let go of the stream
    std::function<void(const std::string&)> on_undecodable;
  };

  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  uint64_t number() const { return number_; }
  // Idempotent; safe from inside this stream's own callbacks.
  void close();

 private:
  friend class BridgeClient;
  EventStream(std::function<void(uint64_t)> close_entry, std::unique_ptr<Callbacks> callbacks);

  std::function<void(uint64_t)> close_entry_;  // keeps the library's entries alive
  std::unique_ptr<Callbacks> callbacks_;
  uint64_t number_ = 0;
  bool closed_ = false;
};

class BridgeClient {
 public:
  // Loads the library at `path` and compares its API fingerprint with this client's before
  // calling anything else; fails with the loader's text, with a missing entry point, or when
  // the fingerprints differ (the two halves are out of step).
  static velm::expected<std::unique_ptr<BridgeClient>, std::string> load(const std::string& path);

  // This client's API fingerprint.
  static uint32_t fingerprint();

  // Opens an event stream before start; fails when the library could not make one.
  velm::expected<std::unique_ptr<EventStream>, std::string> open_event_stream(
      EventStream::Callbacks callbacks) const;

  // ---- Operations, in the API's order ----
  void default_permissions(Completion<BridgePermissions> done) const;
  CallResult<Nothing> cancel_connect() const;
  void connect(std::string_view device_id, std::optional<std::string> password,
               const BridgePermissions& requested, bool relay_only,
               Completion<BridgeSession> done) const;
  CallResult<std::string> device_id() const;
  CallResult<Nothing> end_session(std::string_view session_id) const;
  CallResult<bool> has_permanent_password() const;
  void init_app(Completion<Nothing> done) const;
  CallResult<Nothing> input_global_action(std::string_view session_id, uint32_t action) const;
  CallResult<Nothing> input_key(std::string_view session_id, uint32_t usage, bool pressed) const;
  CallResult<Nothing> input_pointer_button(std::string_view session_id, uint32_t button,
                                           bool pressed, double x, double y) const;
  CallResult<Nothing> input_pointer_move(std::string_view session_id, double x, double y) const;
  CallResult<Nothing> input_scroll(std::string_view session_id, int32_t delta_x, int32_t delta_y,
                                   bool pixels) const;
  CallResult<Nothing> input_text(std::string_view session_id, std::string_view text) const;
  CallResult<std::string> one_time_password() const;
  CallResult<Nothing> open_viewer(std::string_view session_id) const;
  void presence(const std::vector<std::string>& device_ids,
                Completion<std::vector<std::string>> done) const;
  CallResult<bool> respond(std::string_view session_id, bool accept,
                           const std::optional<BridgePermissions>& granted) const;
  void rotate_one_time_password(Completion<std::string> done) const;
  CallResult<std::vector<BridgeSession>> sessions() const;
  void set_permanent_password(std::optional<std::string> password, Completion<Nothing> done) const;
  CallResult<bool> set_quality(std::string_view session_id, std::string_view mode) const;
  void shutdown(Completion<Nothing> done) const;
  void start(const BridgeConfig& config, const EventStream& events, Completion<Nothing> done) const;

  // ---- Waiting forms of the asynchronous operations (for tests and tools) ----
  CallResult<BridgePermissions> default_permissions_wait() const;
  CallResult<BridgeSession> connect_wait(std::string_view device_id,
                                         std::optional<std::string> password,
                                         const BridgePermissions& requested, bool relay_only) const;
  CallResult<Nothing> init_app_wait() const;
  CallResult<std::vector<std::string>> presence_wait(
      const std::vector<std::string>& device_ids) const;
  CallResult<std::string> rotate_one_time_password_wait() const;
  CallResult<Nothing> set_permanent_password_wait(std::optional<std::string> password) const;
  CallResult<Nothing> shutdown_wait() const;
  CallResult<Nothing> start_wait(const BridgeConfig& config, const EventStream& events) const;

  // ---- Raw calls by number, for tools and tests of the interface itself ----
  // The encoded result message on success.
  CallResult<std::string> call_sync_raw(uint32_t op, std::string_view args) const;
  void call_async_raw(uint32_t op, std::string_view args, Completion<std::string> done) const;
  CallResult<std::string> call_async_raw_wait(uint32_t op, std::string_view args) const;

  struct Entries;

 private:
  friend class EventStream;
  explicit BridgeClient(std::shared_ptr<const Entries> entries) : entries_(std::move(entries)) {}
  std::shared_ptr<const Entries> entries_;
};

}  // namespace velm::bridge_client
