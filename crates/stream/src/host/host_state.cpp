#include "velm/stream/host/host_state.hpp"

namespace velm::stream {

void store_pending_settings(PendingSettings& pending, const HostSettings& settings) {
  *pending.lock() = settings;
}

std::optional<HostSettings> take_pending_settings(PendingSettings& pending) {
  auto locked = pending.lock();
  std::optional<HostSettings> taken = std::move(*locked);
  locked->reset();
  return taken;
}

}  // namespace velm::stream
