#include "velm/bridge_client/bridge_client.hpp"

#include <google/protobuf/stubs/logging.h>

#include <cstdio>
#include <future>
#include <utility>

#include "library_loader.hpp"
#include "reply_codec.hpp"
#include "velm/bridge/operations.hpp"
#include "velm_bridge.h"
#include "velm_bridge_fingerprint.h"

namespace velm::bridge_client {

using velm::bridge::Op;
using velm::bridge::OpTypes;

// The library's entry points, resolved once at load.
struct BridgeClient::Entries {
  LoadedLibrary library;
  uint32_t (*fingerprint)() = nullptr;
  velm_buffer (*call_sync)(uint32_t, const uint8_t*, size_t) = nullptr;
  void (*call_async)(uint32_t, const uint8_t*, size_t, velm_reply_fn, void*) = nullptr;
  void (*buffer_free)(velm_buffer) = nullptr;
  uint64_t (*stream_open)(velm_event_fn, void*) = nullptr;
  void (*stream_close)(uint64_t) = nullptr;
};

namespace {

template <class Fn>
bool resolve(const LoadedLibrary& library, const char* name, Fn& out) {
  void* address = library.symbol(name);
  if (address == nullptr) return false;
  out = reinterpret_cast<Fn>(address);
  return true;
}

std::string hex32(uint32_t value) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

template <Op op>
std::string encode_args(const typename OpTypes<op>::Args& args) {
  return velm::bridge::encode(args);
}

// Ownership of an asynchronous call's completion while the library holds it.
struct PendingReply {
  Completion<std::string> done;
};

void on_reply(void* ctx, const uint8_t* bytes, size_t len) {
  std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(ctx));
  pending->done(decode_reply({bytes, len}));
}

// Turns a completion of the decoded value into one of the raw result bytes.
template <Op op, class T, class Convert>
Completion<std::string> decoding(Completion<T> done, Convert convert) {
  return [done = std::move(done), convert](CallResult<std::string> raw) {
    if (!raw) return done(velm::unexpected(std::move(raw.error())));
    using ResultMessage = typename OpTypes<op>::Result;
    auto decoded = velm::bridge::decode_strict<ResultMessage>(velm::bridge::as_bytes(*raw));
    if (!decoded) {
      return done(velm::unexpected(CallFailure{
          CallFailure::Kind::Undecodable, "undecodable answer: " + decoded.error(), std::nullopt}));
    }
    done(convert(*decoded));
  };
}

template <class T>
CallResult<T> wait_for(const std::function<void(Completion<T>)>& start) {
  auto promise = std::make_shared<std::promise<CallResult<T>>>();
  auto future = promise->get_future();
  start([promise](CallResult<T> result) { promise->set_value(std::move(result)); });
  return future.get();
}

const auto kNothing = [](const auto&) { return Nothing{}; };

}  // namespace

velm::expected<std::unique_ptr<BridgeClient>, std::string> BridgeClient::load(
    const std::string& path) {
  // The client decodes strictly itself; libprotobuf's own log lines would only be noise.
  google::protobuf::SetLogHandler(nullptr);
  auto library = LoadedLibrary::open(path);
  if (!library) return velm::unexpected(library.error());
  auto entries = std::make_shared<Entries>(Entries{*library});

  // The fingerprint first: nothing else is called in a library from another API.
  if (!resolve(entries->library, "velm_api_fingerprint", entries->fingerprint)) {
    return velm::unexpected(path + " has no velm_api_fingerprint: it is not the bridge library");
  }
  const uint32_t theirs = entries->fingerprint();
  if (theirs != fingerprint()) {
    return velm::unexpected("the native library's API fingerprint " + hex32(theirs) +
                            " differs from the client's " + hex32(fingerprint()) +
                            ": the two halves are out of step (one was rebuilt without the "
                            "other)");
  }
  const bool complete = resolve(entries->library, "velm_call_sync", entries->call_sync) &&
                        resolve(entries->library, "velm_call_async", entries->call_async) &&
                        resolve(entries->library, "velm_buffer_free", entries->buffer_free) &&
                        resolve(entries->library, "velm_event_stream_open", entries->stream_open) &&
                        resolve(entries->library, "velm_event_stream_close", entries->stream_close);
  if (!complete) return velm::unexpected(path + " lacks one of the bridge's entry points");
  return std::unique_ptr<BridgeClient>(new BridgeClient(std::move(entries)));
}

uint32_t BridgeClient::fingerprint() { return VELM_BRIDGE_API_FINGERPRINT; }

// ---- Raw calls ----

CallResult<std::string> BridgeClient::call_sync_raw(uint32_t op, std::string_view args) const {
  const velm_buffer buffer =
      entries_->call_sync(op, reinterpret_cast<const uint8_t*>(args.data()), args.size());
  if (buffer.data == nullptr) {
    return velm::unexpected(
        CallFailure{CallFailure::Kind::Fault, "the library gave no answer", std::nullopt});
  }
  auto result = decode_reply({buffer.data, buffer.len});
  entries_->buffer_free(buffer);
  return result;
}

void BridgeClient::call_async_raw(uint32_t op, std::string_view args,
                                  Completion<std::string> done) const {
  auto pending = std::make_unique<PendingReply>(PendingReply{std::move(done)});
  // The library owns the completion until its one reply; on_reply frees it.
  entries_->call_async(op, reinterpret_cast<const uint8_t*>(args.data()), args.size(), on_reply,
                       pending.release());
}

CallResult<std::string> BridgeClient::call_async_raw_wait(uint32_t op,
                                                          std::string_view args) const {
  return wait_for<std::string>(
      [&](Completion<std::string> done) { call_async_raw(op, args, std::move(done)); });
}

namespace {

template <Op op, class T, class Convert>
CallResult<T> sync_call(const BridgeClient& client, const typename OpTypes<op>::Args& args,
                        Convert convert) {
  auto raw = client.call_sync_raw(static_cast<uint32_t>(op), encode_args<op>(args));
  CallResult<T> out = velm::unexpected(CallFailure{});
  decoding<op, T>([&](CallResult<T> r) { out = std::move(r); }, convert)(std::move(raw));
  return out;
}

template <Op op, class T, class Convert>
void async_call(const BridgeClient& client, const typename OpTypes<op>::Args& args, Convert convert,
                Completion<T> done) {
  client.call_async_raw(static_cast<uint32_t>(op), encode_args<op>(args),
                        decoding<op, T>(std::move(done), convert));
}

}  // namespace

// ---- Operations ----

void BridgeClient::default_permissions(Completion<BridgePermissions> done) const {
  async_call<Op::default_permissions, BridgePermissions>(
      *this, {}, [](const auto& r) { return from_wire(r.permissions()); }, std::move(done));
}

CallResult<Nothing> BridgeClient::cancel_connect() const {
  return sync_call<Op::cancel_connect, Nothing>(*this, {}, kNothing);
}

void BridgeClient::connect(std::string_view device_id, std::optional<std::string> password,
                           const BridgePermissions& requested, bool relay_only,
                           Completion<BridgeSession> done) const {
  wire::ConnectArgs args;
  args.set_device_id(std::string(device_id));
  if (password) args.set_password(std::move(*password));
  *args.mutable_requested() = to_wire(requested);
  args.set_relay_only(relay_only);
  async_call<Op::connect, BridgeSession>(
      *this, args, [](const auto& r) { return from_wire(r.session()); }, std::move(done));
}

CallResult<std::string> BridgeClient::device_id() const {
  return sync_call<Op::device_id, std::string>(*this, {},
                                               [](const auto& r) { return r.device_id(); });
}

CallResult<Nothing> BridgeClient::end_session(std::string_view session_id) const {
  wire::EndSessionArgs args;
  args.set_session_id(std::string(session_id));
  return sync_call<Op::end_session, Nothing>(*this, args, kNothing);
}

CallResult<bool> BridgeClient::has_permanent_password() const {
  return sync_call<Op::has_permanent_password, bool>(
      *this, {}, [](const auto& r) { return r.has_permanent_password(); });
}

void BridgeClient::init_app(Completion<Nothing> done) const {
  async_call<Op::init_app, Nothing>(*this, {}, kNothing, std::move(done));
}

CallResult<Nothing> BridgeClient::input_global_action(std::string_view session_id,
                                                      uint32_t action) const {
  wire::InputGlobalActionArgs args;
  args.set_session_id(std::string(session_id));
  args.set_action(action);
  return sync_call<Op::input_global_action, Nothing>(*this, args, kNothing);
}

CallResult<Nothing> BridgeClient::input_key(std::string_view session_id, uint32_t usage,
                                            bool pressed) const {
  wire::InputKeyArgs args;
  args.set_session_id(std::string(session_id));
  args.set_usage(usage);
  args.set_pressed(pressed);
  return sync_call<Op::input_key, Nothing>(*this, args, kNothing);
}

CallResult<Nothing> BridgeClient::input_pointer_button(std::string_view session_id, uint32_t button,
                                                       bool pressed, double x, double y) const {
  wire::InputPointerButtonArgs args;
  args.set_session_id(std::string(session_id));
  args.set_button(button);
  args.set_pressed(pressed);
  args.set_x(x);
  args.set_y(y);
  return sync_call<Op::input_pointer_button, Nothing>(*this, args, kNothing);
}

CallResult<Nothing> BridgeClient::input_pointer_move(std::string_view session_id, double x,
                                                     double y) const {
  wire::InputPointerMoveArgs args;
  args.set_session_id(std::string(session_id));
  args.set_x(x);
  args.set_y(y);
  return sync_call<Op::input_pointer_move, Nothing>(*this, args, kNothing);
}

CallResult<Nothing> BridgeClient::input_scroll(std::string_view session_id, int32_t delta_x,
                                               int32_t delta_y, bool pixels) const {
  wire::InputScrollArgs args;
  args.set_session_id(std::string(session_id));
  args.set_delta_x(delta_x);
  args.set_delta_y(delta_y);
  args.set_pixels(pixels);
  return sync_call<Op::input_scroll, Nothing>(*this, args, kNothing);
}

CallResult<Nothing> BridgeClient::input_text(std::string_view session_id,
                                             std::string_view text) const {
  wire::InputTextArgs args;
  args.set_session_id(std::string(session_id));
  args.set_text(std::string(text));
  return sync_call<Op::input_text, Nothing>(*this, args, kNothing);
}

CallResult<std::string> BridgeClient::one_time_password() const {
  return sync_call<Op::one_time_password, std::string>(*this, {},
                                                       [](const auto& r) { return r.password(); });
}

CallResult<Nothing> BridgeClient::open_viewer(std::string_view session_id) const {
  wire::OpenViewerArgs args;
  args.set_session_id(std::string(session_id));
  return sync_call<Op::open_viewer, Nothing>(*this, args, kNothing);
}

void BridgeClient::presence(const std::vector<std::string>& device_ids,
                            Completion<std::vector<std::string>> done) const {
  wire::PresenceArgs args;
  for (const auto& id : device_ids) args.add_device_ids(id);
  async_call<Op::presence, std::vector<std::string>>(
      *this, args,
      [](const auto& r) { return std::vector<std::string>(r.online().begin(), r.online().end()); },
      std::move(done));
}

CallResult<bool> BridgeClient::respond(std::string_view session_id, bool accept,
                                       const std::optional<BridgePermissions>& granted) const {
  wire::RespondArgs args;
  args.set_session_id(std::string(session_id));
  args.set_accept(accept);
  if (granted) *args.mutable_granted() = to_wire(*granted);
  return sync_call<Op::respond, bool>(*this, args, [](const auto& r) { return r.answered(); });
}

void BridgeClient::rotate_one_time_password(Completion<std::string> done) const {
  async_call<Op::rotate_one_time_password, std::string>(
      *this, {}, [](const auto& r) { return r.password(); }, std::move(done));
}

CallResult<std::vector<BridgeSession>> BridgeClient::sessions() const {
  return sync_call<Op::sessions, std::vector<BridgeSession>>(*this, {}, [](const auto& r) {
    std::vector<BridgeSession> out;
    for (const auto& s : r.sessions()) out.push_back(from_wire(s));
    return out;
  });
}

void BridgeClient::set_permanent_password(std::optional<std::string> password,
                                          Completion<Nothing> done) const {
  wire::SetPermanentPasswordArgs args;
  if (password) args.set_password(std::move(*password));
  async_call<Op::set_permanent_password, Nothing>(*this, args, kNothing, std::move(done));
}

CallResult<bool> BridgeClient::set_quality(std::string_view session_id,
                                           std::string_view mode) const {
  wire::SetQualityArgs args;
  args.set_session_id(std::string(session_id));
  args.set_mode(std::string(mode));
  return sync_call<Op::set_quality, bool>(*this, args, [](const auto& r) { return r.queued(); });
}

void BridgeClient::shutdown(Completion<Nothing> done) const {
  async_call<Op::shutdown, Nothing>(*this, {}, kNothing, std::move(done));
}

void BridgeClient::start(const BridgeConfig& config, const EventStream& events,
                         Completion<Nothing> done) const {
  wire::StartArgs args;
  *args.mutable_config() = to_wire(config);
  args.set_events(events.number());
  async_call<Op::start, Nothing>(*this, args, kNothing, std::move(done));
}

// ---- Waiting forms ----

CallResult<BridgePermissions> BridgeClient::default_permissions_wait() const {
  return wait_for<BridgePermissions>([&](auto done) { default_permissions(std::move(done)); });
}

CallResult<BridgeSession> BridgeClient::connect_wait(std::string_view device_id,
                                                     std::optional<std::string> password,
                                                     const BridgePermissions& requested,
                                                     bool relay_only) const {
  return wait_for<BridgeSession>([&](auto done) {
    connect(device_id, std::move(password), requested, relay_only, std::move(done));
  });
}

CallResult<Nothing> BridgeClient::init_app_wait() const {
  return wait_for<Nothing>([&](auto done) { init_app(std::move(done)); });
}

CallResult<std::vector<std::string>> BridgeClient::presence_wait(
    const std::vector<std::string>& device_ids) const {
  return wait_for<std::vector<std::string>>(
      [&](auto done) { presence(device_ids, std::move(done)); });
}

CallResult<std::string> BridgeClient::rotate_one_time_password_wait() const {
  return wait_for<std::string>([&](auto done) { rotate_one_time_password(std::move(done)); });
}

CallResult<Nothing> BridgeClient::set_permanent_password_wait(
    std::optional<std::string> password) const {
  return wait_for<Nothing>(
      [&](auto done) { set_permanent_password(std::move(password), std::move(done)); });
}

CallResult<Nothing> BridgeClient::shutdown_wait() const {
  return wait_for<Nothing>([&](auto done) { shutdown(std::move(done)); });
}

CallResult<Nothing> BridgeClient::start_wait(const BridgeConfig& config,
                                             const EventStream& events) const {
  return wait_for<Nothing>([&](auto done) { start(config, events, std::move(done)); });
}

// ---- Event streams ----

namespace {

void on_event(void* ctx, const uint8_t* bytes, size_t len) {
  const auto& callbacks = *static_cast<const EventStream::Callbacks*>(ctx);
  if (bytes == nullptr) {
    if (callbacks.on_end) callbacks.on_end();
    return;
  }
  auto decoded = decode_event({bytes, len});
  if (!decoded) {
    if (callbacks.on_undecodable) callbacks.on_undecodable(decoded.error());
    return;
  }
  if (callbacks.on_event) callbacks.on_event(*decoded);
}

}  // namespace

velm::expected<std::unique_ptr<EventStream>, std::string> BridgeClient::open_event_stream(
    EventStream::Callbacks callbacks) const {
  auto entries = entries_;
  std::unique_ptr<EventStream> stream(
      new EventStream([entries](uint64_t number) { entries->stream_close(number); },
                      std::make_unique<EventStream::Callbacks>(std::move(callbacks))));
  stream->number_ = entries_->stream_open(on_event, stream->callbacks_.get());
  if (stream->number_ == 0) {
    stream->closed_ = true;
    return velm::unexpected(std::string("the library could not open an event stream"));
  }
  return stream;
}

EventStream::EventStream(std::function<void(uint64_t)> close_entry,
                         std::unique_ptr<Callbacks> callbacks)
    : close_entry_(std::move(close_entry)), callbacks_(std::move(callbacks)) {}

EventStream::~EventStream() { close(); }

void EventStream::close() {
  if (closed_) return;
  closed_ = true;
  close_entry_(number_);
}

}  // namespace velm::bridge_client
