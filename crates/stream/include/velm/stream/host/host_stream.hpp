// Starting and stopping the host stream of one controlled session: the shared state, the
// tasks on the core's runtime and the media thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "velm/core/session/session_handle.hpp"
#include "velm/media/media_platform.hpp"
#include "velm/media/media_timings.hpp"
#include "velm/media/time_base.hpp"
#include "velm/net/async/task.hpp"
#include "velm/stream/host/host_settings.hpp"
#include "velm/stream/host/host_state.hpp"

namespace velm::stream {

// What a host stream needs of the platform, and its timings and clock.
struct HostEnvironment {
  // The host uses its thread start (on the media thread), display source (made once on the
  // media thread), encoder factory and input sink (made once when the stream starts; none
  // injects nothing).
  media::MediaPlatform platform;
  media::MediaTimings timings;
  // Capture stamps, pacing, pointer repeats, statistics and clock probes.
  std::shared_ptr<media::MediaClock> clock =
      std::shared_ptr<media::MediaClock>(std::shared_ptr<void>(), &media::system_media_clock());
};

// What the caller keeps of a running stream. Dropping it stops the stream without waiting:
// `stop` is set (the media thread sees it within one capture wait) and every task is
// aborted, in order; the datagram task's abort releases every key and button the viewer
// held. The media thread is not in it: it ends by itself (wait_for_host_threads).
class HostStream {
 public:
  HostStream(std::vector<net::TaskHandle> tasks, std::shared_ptr<std::atomic<bool>> stop);
  HostStream(HostStream&&) noexcept = default;
  HostStream& operator=(HostStream&&) = delete;
  HostStream(const HostStream&) = delete;
  ~HostStream();

  // The quality task (when it runs), the media-control task and the datagram task.
  const std::vector<net::TaskHandle>& tasks() const { return tasks_; }

 private:
  std::vector<net::TaskHandle> tasks_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// The tasks of one stream and what the media thread gets of the shared state.
struct HostTasks {
  std::vector<net::TaskHandle> tasks;
  HostShared shared;
  MediaOutboxSender media_outbox;
};

// Creates the shared state and spawns on `executor`: watch_quality_preference when the
// session's stream-event receiver was still there (otherwise the first settings stay),
// serve_media_control, and receive_host_datagrams with the session's control permission as
// it is now (a later change does not reach the stream).
HostTasks spawn_host_tasks(const asio::any_io_executor& executor,
                           const std::shared_ptr<core::SessionHandle>& session,
                           const HostSettings& settings, const HostEnvironment& environment);

// spawn_host_tasks, then the detached media thread "velm-host-media". Never fails: when the
// thread cannot be started it logs "cannot start the streaming thread" (target
// velm_stream::host, field error) and the tasks run until the stream is dropped.
HostStream start_host_stream(const asio::any_io_executor& executor,
                             const std::shared_ptr<core::SessionHandle>& session,
                             const HostSettings& settings, HostEnvironment environment);

}  // namespace velm::stream
