#include "velm/stream/viewer/viewer_claim.hpp"

#include <mutex>
#include <unordered_set>
#include <utility>

namespace velm::stream {
namespace {

// Sessions whose viewer runs, by handle: a claimant holds its handle, so an address cannot be
// reused while it is in the set. Two sessions that share a session ID are two handles.
struct RunningViewers {
  std::mutex mutex;
  std::unordered_set<const core::SessionHandle*> sessions;  // guarded by mutex
};

RunningViewers& running_viewers() {
  static RunningViewers running;
  return running;
}

}  // namespace

std::string_view viewer_refusal_text(ViewerRefusal refusal) {
  switch (refusal) {
    case ViewerRefusal::NotController:
      return "not a controller session";
    case ViewerRefusal::AlreadyRunning:
      return "a viewer is already running for this session";
  }
  return "a viewer is already running for this session";
}

ViewerClaim::ViewerClaim(ViewerClaim&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)) {}

ViewerClaim& ViewerClaim::operator=(ViewerClaim&& other) noexcept {
  if (this != &other) {
    release();
    session_ = std::exchange(other.session_, nullptr);
  }
  return *this;
}

ViewerClaim::~ViewerClaim() { release(); }

void ViewerClaim::release() {
  if (session_ == nullptr) return;
  auto& running = running_viewers();
  std::lock_guard lock(running.mutex);
  running.sessions.erase(std::exchange(session_, nullptr));
}

velm::expected<ViewerClaim, ViewerRefusal> claim_viewer(const core::SessionHandle& session) {
  if (core::snapshot_session(session).role != proto::PeerRole::Controller) {
    return velm::unexpected(ViewerRefusal::NotController);
  }
  auto& running = running_viewers();
  std::lock_guard lock(running.mutex);
  if (!running.sessions.insert(&session).second) {
    return velm::unexpected(ViewerRefusal::AlreadyRunning);
  }
  return ViewerClaim(&session);
}

}  // namespace velm::stream
