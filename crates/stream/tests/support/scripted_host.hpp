// The host end of a viewer test, scripted: it accepts the viewer's media-control stream,
// writes the configurations the test gives it, records keyframe requests, takes the viewer's
// input through the real acceptor (acknowledging it), answers clock probes, and sends the
// video datagrams the test hands it. Runs as tasks on the test's runtime; every member is
// safe from the test thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "velm/core/session/session_connection.hpp"
#include "velm/net/async/channel.hpp"
#include "velm/net/async/task.hpp"
#include "velm/proto/in_session.pb.h"
#include "velm/proto/input.pb.h"
#include "velm/proto/media_control.pb.h"

namespace velm::stream::testing {

class ScriptedHost {
 public:
  struct Shared;

  // `connection` is the host's end; the tasks start at once.
  ScriptedHost(const asio::any_io_executor& executor, core::SharedSessionConnection connection);
  // Aborts the tasks.
  ~ScriptedHost();
  ScriptedHost(const ScriptedHost&) = delete;
  ScriptedHost& operator=(const ScriptedHost&) = delete;

  // Queues a message for the media-control stream; written once the viewer has opened it.
  void send_media_control(proto::MediaControlMessage message);
  void send_config(const proto::VideoStreamConfig& config);
  // From now on input is taken in but not acknowledged (the viewer keeps resending it).
  void stop_acknowledging();
  // Sends one datagram on the connection now; false when the connection refused it.
  bool send_datagram(std::span<const uint8_t> datagram);

  // True once the viewer's media-control stream arrived with a MediaControl header.
  bool stream_opened() const;
  // True when a stream arrived whose first frame was not a MediaControl header.
  bool bad_header() const;
  // Every message the viewer wrote on the media-control stream, in order.
  std::vector<proto::MediaControlMessage> received_control() const;
  std::vector<proto::KeyframeRequest> keyframe_requests() const;
  // Every input event taken in (each once, in sequence order), and the datagrams they came in.
  std::vector<proto::InputEvent> input_events() const;
  uint64_t input_datagrams() const;
  uint64_t clock_probes() const;

 private:
  std::shared_ptr<Shared> shared_;
  std::optional<net::UnboundedSender<proto::MediaControlMessage>> outbound_;
  // The writer starts once the stream is open; held here so that it ends with the host.
  std::shared_ptr<std::optional<net::ScopedTask>> writer_task_;
  std::vector<net::ScopedTask> tasks_;
};

}  // namespace velm::stream::testing
