// Where the bridge's input operations find a running viewer: the process-wide map from a
// session's ID text to its viewer's InputSender. Each viewer enters its own sender once its
// link has started and removes that entry, and only that one, on every way out.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velm/base/owned_map.hpp"
#include "velm/core/state/session_id.hpp"
#include "velm/stream/link/input_sender.hpp"

namespace velm::stream {

// A mutex-guarded map with at most one sender per session ID; safe from any thread.
class ViewerRegistry {
  using Map = OwnedMap<std::string, std::shared_ptr<InputSender>>;

 public:
  // The inserting viewer's hold on its entry: destroying it removes the entry only while it is
  // still this insertion's, so a viewer that ends after a newer one of the same session
  // entered its sender leaves the newer sender in place.
  using Entry = Map::Owner;

  // Enters `sender` under the session's 32 lower-case hexadecimal digits, replacing whatever
  // was there.
  [[nodiscard]] Entry insert(const core::SessionId& session_id,
                             std::shared_ptr<InputSender> sender);

  // The sender under `session_id` as the bridge writes it (32 lower-case hexadecimal digits);
  // null when there is none. The caller sends through it after the registry's lock is gone.
  std::shared_ptr<InputSender> find(std::string_view session_id) const;

 private:
  mutable Map entries_;
};

// The one registry of the process.
ViewerRegistry& viewer_registry();

}  // namespace velm::stream
