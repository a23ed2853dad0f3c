#include "velm/stream/host/host_stream.hpp"

#include <utility>

#include "velm/base/log.hpp"
#include "velm/stream/host/host_datagrams.hpp"
#include "velm/stream/host/host_media_thread.hpp"
#include "velm/stream/host/host_threads.hpp"
#include "velm/stream/host/media_control_server.hpp"
#include "velm/stream/host/quality_watch.hpp"

namespace velm::stream {
namespace {

constexpr ModuleLog<"velm_stream::host"> kLog;

// For a platform without input injection: the stream still acknowledges input.
class DiscardingInputSink final : public media::InputSink {
 public:
  void send(std::span<const media::SyntheticInput>) override {}
  media::VirtualScreen virtual_screen() const override { return {}; }
};

}  // namespace

HostStream::HostStream(std::vector<net::TaskHandle> tasks, std::shared_ptr<std::atomic<bool>> stop)
    : tasks_(std::move(tasks)), stop_(std::move(stop)) {}

HostStream::~HostStream() {
  if (!stop_) return;  // moved from
  stop_->store(true);
  for (const auto& task : tasks_) task.abort();
}

HostTasks spawn_host_tasks(const asio::any_io_executor& executor,
                           const std::shared_ptr<core::SessionHandle>& session,
                           const HostSettings& settings, const HostEnvironment& environment) {
  auto [outbox_sender, outbox_receiver] =
      net::make_unbounded_channel<proto::MediaControlMessage>(executor);
  HostTasks out{{}, HostShared{}, std::move(outbox_sender)};
  const core::SharedSessionConnection connection = session->connection;

  if (auto events = core::take_stream_events(*session)) {
    out.tasks.push_back(net::spawn_task(
        executor,
        watch_quality_preference(settings, std::move(*events), out.shared.pending_settings)));
  }
  out.tasks.push_back(net::spawn_task(
      executor,
      serve_media_control(connection, out.shared.keyframe_wanted, std::move(outbox_receiver))));

  const bool control_allowed = core::snapshot_session(*session).permissions.control();
  std::shared_ptr<media::InputSink> sink;
  if (environment.platform.input_sink) sink = environment.platform.input_sink();
  if (!sink) sink = std::make_shared<DiscardingInputSink>();
  out.tasks.push_back(net::spawn_task(
      executor,
      receive_host_datagrams(connection, control_allowed, std::move(sink), environment.clock)));
  return out;
}

HostStream start_host_stream(const asio::any_io_executor& executor,
                             const std::shared_ptr<core::SessionHandle>& session,
                             const HostSettings& settings, HostEnvironment environment) {
  HostTasks started = spawn_host_tasks(executor, session, settings, environment);
  HostStream stream(std::move(started.tasks), started.shared.stop);
  HostMediaArguments arguments{settings,
                               session,
                               started.shared,
                               std::move(started.media_outbox),
                               std::move(environment.platform.start_thread),
                               std::move(environment.platform.display_source),
                               std::move(environment.platform.encoder_factory),
                               environment.timings,
                               std::move(environment.clock)};
  auto thread =
      start_host_thread(kHostMediaThreadName, [arguments = std::move(arguments)]() mutable {
        run_host_media_thread(std::move(arguments));
      });
  if (!thread) {
    kLog->error("cannot start the streaming thread error={}", thread.error());
    return stream;
  }
  thread->detach();
  return stream;
}

}  // namespace velm::stream
