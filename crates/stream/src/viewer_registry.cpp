#include "velm/stream/viewer_registry.hpp"

#include <utility>

namespace velm::stream {

ViewerRegistry::Entry ViewerRegistry::insert(const core::SessionId& session_id,
                                             std::shared_ptr<InputSender> sender) {
  return entries_.insert(core::session_id_hex(session_id), std::move(sender));
}

std::shared_ptr<InputSender> ViewerRegistry::find(std::string_view session_id) const {
  auto found = entries_.with(std::string(session_id),
                             [](const std::shared_ptr<InputSender>& sender) { return sender; });
  return found ? std::move(*found) : nullptr;
}

ViewerRegistry& viewer_registry() {
  // An entry left after the registry's destruction at exit finds it gone and does nothing
  // (its owner holds the map weakly).
  static ViewerRegistry registry;
  return registry;
}

}  // namespace velm::stream
