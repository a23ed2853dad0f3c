// One viewer per controller-side session. Every viewer reads its session's one datagram queue
// and numbers its input from the same start, so a second viewer would take half the video and
// have its input skipped as repeats by the host; a viewer on a controlled session would take
// the host's own input and clock probes. A viewer therefore claims its session first and
// starts nothing when the claim is refused.
#pragma once

#include <string_view>

#include "velm/base/expected.hpp"
#include "velm/core/session/session_handle.hpp"

namespace velm::stream {

enum class ViewerRefusal {
  NotController,   // "not a controller session"
  AlreadyRunning,  // "a viewer is already running for this session"
};

std::string_view viewer_refusal_text(ViewerRefusal refusal);

// The claim of one session's viewer; releasing it (destruction) lets a later viewer of the
// session start. Move-only; safe from any thread.
class ViewerClaim {
 public:
  ViewerClaim() = default;
  ViewerClaim(ViewerClaim&& other) noexcept;
  ViewerClaim& operator=(ViewerClaim&& other) noexcept;
  ViewerClaim(const ViewerClaim&) = delete;
  ViewerClaim& operator=(const ViewerClaim&) = delete;
  ~ViewerClaim();

 private:
  friend velm::expected<ViewerClaim, ViewerRefusal> claim_viewer(const core::SessionHandle&);
  explicit ViewerClaim(const core::SessionHandle* session) : session_(session) {}
  void release();

  const core::SessionHandle* session_ = nullptr;
};

// Claims the viewer of `session` (the caller holds the handle for as long as the claim): the
// session must be on the controller side and have no claimed viewer. Process-wide.
velm::expected<ViewerClaim, ViewerRefusal> claim_viewer(const core::SessionHandle& session);

}  // namespace velm::stream
