// The host's task for the viewer's datagrams: input to inject and acknowledge, clock probes
// to answer.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "velm/core/session/session_connection.hpp"
#include "velm/media/input_sink.hpp"
#include "velm/media/time_base.hpp"

namespace velm::stream {

// Reads the connection's datagrams until reading fails (the connection closed). An Input
// datagram that decodes is acknowledged with the highest event number taken in so far (none
// before the first event), and its new events are injected into `sink` in order when
// `control_allowed`; repeats are skipped. A ClockSync request is answered with `clock`'s
// receive and send times. Everything else, and every send failure, is ignored silently.
// The injector lives as long as the task: its end, or an abort, releases every key and
// button still held.
asio::awaitable<void> receive_host_datagrams(core::SharedSessionConnection connection,
                                             bool control_allowed,
                                             std::shared_ptr<media::InputSink> sink,
                                             std::shared_ptr<media::MediaClock> clock);

}  // namespace velm::stream
