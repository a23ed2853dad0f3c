#include "event_stream.hpp"

#include <string>

#include "velm/bridge/strict_decode.hpp"

namespace velm::bridge {

// One stream. Its recursive lock is held while the client's callback runs, so calls never
// overlap and a close from inside the callback (same thread) does not wait on itself.
struct EventStream {
  EventStream(velm_event_fn fn, void* c) : event(fn), ctx(c) {}

  std::recursive_mutex lock;
  velm_event_fn event;
  void* ctx;
  bool closed = false;            // guarded by lock: the client closed it
  bool ended = false;             // guarded by lock: the end notice went out
  std::weak_ptr<SinkState> sink;  // guarded by lock: the native holder while it lives
};

// The one native holder of a stream; its end sends the end-of-stream call.
struct SinkState {
  explicit SinkState(std::shared_ptr<EventStream> s) : stream(std::move(s)) {}
  SinkState(const SinkState&) = delete;
  SinkState& operator=(const SinkState&) = delete;

  ~SinkState() {
    if (!stream) return;
    std::lock_guard guard(stream->lock);
    if (stream->closed || stream->ended) return;
    stream->ended = true;
    if (stream->event != nullptr) stream->event(stream->ctx, nullptr, 0);
  }

  std::shared_ptr<EventStream> stream;  // null for a refusing sink
};

bool EventSink::add(const velm::bridge::wire::BridgeEvent& event) const {
  if (!state_ || !state_->stream) return false;
  return add_encoded(encode(event));
}

bool EventSink::add_encoded(std::string_view event) const {
  if (!state_ || !state_->stream) return false;
  EventStream& stream = *state_->stream;
  std::lock_guard guard(stream.lock);
  if (stream.closed || stream.ended) return false;
  if (stream.event != nullptr) {
    stream.event(stream.ctx, reinterpret_cast<const uint8_t*>(event.data()), event.size());
  }
  return true;
}

uint64_t StreamTable::open(velm_event_fn event, void* ctx) {
  auto stream = std::make_shared<EventStream>(event, ctx);
  std::lock_guard guard(lock_);
  const uint64_t number = next_++;
  streams_.emplace(number, std::move(stream));
  return number;
}

void StreamTable::close(uint64_t number) {
  std::shared_ptr<EventStream> stream;
  {
    std::lock_guard guard(lock_);
    const auto it = streams_.find(number);
    if (it == streams_.end()) return;
    stream = std::move(it->second);
    streams_.erase(it);
  }
  // Waits for a callback in flight on another thread; re-enters on the callback's own thread.
  std::lock_guard guard(stream->lock);
  stream->closed = true;
}

EventSink StreamTable::sink(uint64_t number) {
  std::shared_ptr<EventStream> stream;
  {
    std::lock_guard guard(lock_);
    const auto it = streams_.find(number);
    if (it != streams_.end()) stream = it->second;
  }
  if (!stream) return EventSink(std::make_shared<SinkState>(nullptr));
  std::lock_guard guard(stream->lock);
  if (stream->closed || stream->ended) return EventSink(std::make_shared<SinkState>(nullptr));
  if (auto holder = stream->sink.lock()) return EventSink(std::move(holder));
  auto holder = std::make_shared<SinkState>(stream);
  stream->sink = holder;
  return EventSink(std::move(holder));
}

}  // namespace velm::bridge
