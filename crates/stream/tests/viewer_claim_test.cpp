#include "velm/stream/viewer/viewer_claim.hpp"

#include <gtest/gtest.h>

#include "support/viewer_fixture.hpp"
#include "velm/core/lib/core_runtime.hpp"

namespace velm::stream {
namespace {

using testing::make_viewer_session;
using testing::viewer_session_id;
using testing::viewer_snapshot;

TEST(ViewerClaim, OneViewerPerControllerSession) {
  core::CoreRuntime runtime;
  auto first = make_viewer_session(runtime.executor(), viewer_snapshot(viewer_session_id(1)));
  // A second session under the same ID (a newer handle of it) is a session of its own.
  auto same_id = make_viewer_session(runtime.executor(), viewer_snapshot(viewer_session_id(1)));
  auto controlled = make_viewer_session(
      runtime.executor(), viewer_snapshot(viewer_session_id(2), proto::PeerRole::Controlled));
  auto unknown_role = make_viewer_session(
      runtime.executor(), viewer_snapshot(viewer_session_id(3), proto::PeerRole::Unspecified));

  EXPECT_EQ(claim_viewer(*controlled.handle).error(), ViewerRefusal::NotController);
  EXPECT_EQ(claim_viewer(*unknown_role.handle).error(), ViewerRefusal::NotController);

  {
    auto claim = claim_viewer(*first.handle);
    ASSERT_TRUE(claim.has_value());
    EXPECT_EQ(claim_viewer(*first.handle).error(), ViewerRefusal::AlreadyRunning);
    auto other = claim_viewer(*same_id.handle);
    EXPECT_TRUE(other.has_value());

    // A moved claim is still the one claim: the moved-from one releases nothing.
    ViewerClaim moved = std::move(*claim);
    claim = velm::expected<ViewerClaim, ViewerRefusal>(ViewerClaim());
    EXPECT_EQ(claim_viewer(*first.handle).error(), ViewerRefusal::AlreadyRunning);
  }
  // Both claims ended with their scope: the sessions take a viewer again.
  EXPECT_TRUE(claim_viewer(*first.handle).has_value());
  EXPECT_TRUE(claim_viewer(*same_id.handle).has_value());
}

TEST(ViewerClaim, RefusalsSayWhy) {
  EXPECT_EQ(viewer_refusal_text(ViewerRefusal::NotController), "not a controller session");
  EXPECT_EQ(viewer_refusal_text(ViewerRefusal::AlreadyRunning),
            "a viewer is already running for this session");
}

}  // namespace
}  // namespace velm::stream
