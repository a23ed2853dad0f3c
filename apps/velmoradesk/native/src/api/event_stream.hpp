// The event streams that the client opens and the sinks through which the native side adds
// events to them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "velm/bridge/bridge.pb.h"
#include "velm_bridge.h"

namespace velm::bridge {

struct EventStream;
struct SinkState;

// The native end of one event stream (BridgeEventSink). Copies share one holder; when the last
// copy goes, the stream gets its end-of-stream call (null bytes, length 0) unless the client
// closed it first. A sink made for an unknown, closed or ended stream refuses every event.
// Thread-safe; add() may be called from any thread.
class EventSink {
 public:
  EventSink() = default;  // refuses every event

  // Delivers one whole event after every event added before it; false once the client has
  // closed the stream (the event is then dropped).
  bool add(const velm::bridge::wire::BridgeEvent& event) const;
  bool add_encoded(std::string_view event) const;

  // Lets go of this copy now (the end notice follows when it was the last one).
  void release() { state_.reset(); }

 private:
  friend class StreamTable;
  explicit EventSink(std::shared_ptr<SinkState> state) : state_(std::move(state)) {}
  std::shared_ptr<SinkState> state_;
};

// The open streams by number. Numbers start at 1 and are never reused.
class StreamTable {
 public:
  // A new stream delivering to `event(ctx, …)`; returns its number.
  uint64_t open(velm_event_fn event, void* ctx);

  // Stops delivery: once this returns, `event` is never called again for that stream. Safe
  // from inside the stream's own callback; unknown numbers are ignored.
  void close(uint64_t number);

  // The native end of stream `number`: the holder already handed out while it lives, else a
  // new one; a refusing sink when the number is unknown, closed or the stream has ended.
  EventSink sink(uint64_t number);

 private:
  std::mutex lock_;
  uint64_t next_ = 1;                                         // guarded by lock_
  std::map<uint64_t, std::shared_ptr<EventStream>> streams_;  // guarded by lock_
};

}  // namespace velm::bridge
