// The values one host stream's media thread and tasks share: the stop flag, the keyframe
// request, settings waiting for the media thread, and the channel of media-control messages
// from the media thread to the viewer.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "velm/base/guarded.hpp"
#include "velm/net/async/channel.hpp"
#include "velm/proto/media_control.pb.h"
#include "velm/stream/host/host_settings.hpp"

namespace velm::stream {

// Settings the quality task stored and the media thread has not taken yet.
using PendingSettings = Guarded<std::optional<HostSettings>>;

// The media thread holds the only sender; the media-control task holds the receiver.
using MediaOutboxSender = net::UnboundedSender<proto::MediaControlMessage>;
using MediaOutboxReceiver = net::UnboundedReceiver<proto::MediaControlMessage>;

// Each item is shared on its own, so a task keeps only what it uses. Safe from any thread.
struct HostShared {
  // Written once (true) when the stream is dropped; read without a lock.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Set by a keyframe request and at each pipeline start; taken with an atomic swap, so
  // requests between two takes make one keyframe.
  std::shared_ptr<std::atomic<bool>> keyframe_wanted = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<PendingSettings> pending_settings = std::make_shared<PendingSettings>();
};

// Replaces whatever settings still wait.
void store_pending_settings(PendingSettings& pending, const HostSettings& settings);

// The waiting settings, leaving none.
std::optional<HostSettings> take_pending_settings(PendingSettings& pending);

// True when a keyframe was asked for since the last take; clears the request.
inline bool take_keyframe_wanted(std::atomic<bool>& keyframe_wanted) {
  return keyframe_wanted.exchange(false);
}

}  // namespace velm::stream
