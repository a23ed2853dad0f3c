// The host's send thread: every encoded frame of one pipeline cut into Video datagrams on
// the session's connection, and the host's frame statistics once a period.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "velm/core/session/session_connection.hpp"
#include "velm/media/encoder/encoded_frame.hpp"
#include "velm/media/time_base.hpp"

namespace velm::stream {

// "velm-host-send".
inline constexpr char kHostSendThreadName[] = "velm-host-send";

// Handed to each send thread and taken back when it ends, so frame numbers continue across
// pipelines. (The datagram buffers belong to each thread's packetiser.)
struct SendThreadState {
  uint32_t next_frame_id = 1;  // the frame_id of the next frame; never 0
  uint64_t frames = 0;         // frames received by the thread that returned this state
};

struct SendThreadArguments {
  media::EncodedFrameReceiver frames;
  SendThreadState state;
  core::SharedSessionConnection connection;
  uint8_t stream_id = 0;
  uint8_t epoch = 0;
  std::shared_ptr<media::MediaClock> clock;  // capture-to-send times and the period
  std::chrono::milliseconds statistics_period{1000};
};

// Runs until the frame channel closes (the encoder's output thread ended). A frame is sent as
// the fewest datagrams the connection's datagram size allows; a frame too large for the
// viewer's reassembly is refused with the warning "packetisation failed" and its frame_id
// used up, so the viewer sees the gap. Send failures are ignored. Logs "host" at debug level
// (target velm_stream::host::windows) with frames, encode_p50_us and capture_to_send_p50_us
// once a period. Gives back the state with `frames` counting this thread's frames.
SendThreadState run_host_send_thread(SendThreadArguments arguments);

}  // namespace velm::stream
