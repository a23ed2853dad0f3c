// What the tests of the core-side bodies share: a recorder of bridge events delivered through
// a real event stream, and sessions registered in a test core with their outbox kept.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "event_stream.hpp"
#include "velm/base/owned_map.hpp"
#include "velm/bridge/bridge.pb.h"
#include "velm/core/session/session_handle.hpp"
#include "velm/core/state/core_shared.hpp"
#include "velm/net/async/channel.hpp"
#include "velm/net/async/watch.hpp"

namespace velm::bridge::testing {

// Every event a stream delivered, decoded, and whether its end came.
class EventRecorder {
 public:
  static void on_event(void* ctx, const uint8_t* bytes, size_t len) {
    auto* self = static_cast<EventRecorder*>(ctx);
    std::lock_guard guard(self->lock_);
    if (bytes == nullptr) {
      self->ended_ = true;
      return;
    }
    wire::BridgeEvent event;
    event.ParseFromArray(bytes, static_cast<int>(len));
    self->events_.push_back(std::move(event));
  }
  std::vector<wire::BridgeEvent> events() const {
    std::lock_guard guard(lock_);
    return events_;
  }
  bool ended() const {
    std::lock_guard guard(lock_);
    return ended_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<wire::BridgeEvent> events_;
  bool ended_ = false;
};

// A session in a core's registry with no connection behind it; its outbox and commands are
// kept for the test to read, and it ends when the test records its end.
struct RegisteredSession {
  std::shared_ptr<velm::core::SessionHandle> handle;
  velm::net::UnboundedReceiver<velm::proto::ControlMessage> outbox;
  velm::net::UnboundedReceiver<velm::core::SessionEndCode> commands;
  OwnedMap<velm::core::SessionId, std::shared_ptr<velm::core::SessionHandle>,
           velm::core::SessionIdHash>::Owner entry;

  void record_end(velm::core::SessionEndCode code) const { handle->end_watch.send(code); }
};

inline RegisteredSession register_session(velm::core::CoreShared& core,
                                          const asio::any_io_executor& executor,
                                          const velm::core::SessionSnapshot& snapshot) {
  auto [outbox_tx, outbox_rx] =
      velm::net::make_unbounded_channel<velm::proto::ControlMessage>(executor);
  auto [commands_tx, commands_rx] =
      velm::net::make_unbounded_channel<velm::core::SessionEndCode>(executor);
  auto [end_tx, end_rx] =
      velm::net::make_watch<std::optional<velm::core::SessionEndCode>>(executor, std::nullopt);
  auto handle = std::make_shared<velm::core::SessionHandle>(
      nullptr, std::move(outbox_tx), std::move(commands_tx), std::move(end_tx), snapshot,
      std::nullopt);
  auto entry = core.session_registry.insert(snapshot.session_id, handle);
  return {std::move(handle), std::move(outbox_rx), std::move(commands_rx), std::move(entry)};
}

}  // namespace velm::bridge::testing
