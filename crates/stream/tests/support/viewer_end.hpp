// The viewer's end of a host stream's connection, driven by a test: it collects every
// datagram the host sends, sends input and clock probes, and opens media-control streams
// whose messages it collects.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "velm/base/guarded.hpp"
#include "velm/core/session/session_connection.hpp"
#include "velm/net/async/task.hpp"
#include "velm/net/framing/framing.hpp"
#include "velm/proto/input.pb.h"
#include "velm/proto/media_control.pb.h"
#include "velm/proto/media_datagram.hpp"

namespace velm::stream::testing {

inline constexpr std::chrono::seconds kWaitLimit{10};

// Polls `condition` every millisecond until it holds; false when it did not within `limit`.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One Video datagram as the viewer reads it.
struct VideoPacket {
  uint16_t counter = 0;
  proto::VideoPacketHeader header;
  std::vector<uint8_t> fragment;
};

// A frame put back together from its packets (all present, in order).
struct ReceivedFrame {
  proto::VideoPacketHeader first;  // the header of packet 0
  std::vector<uint8_t> bytes;
};

// Safe from the test thread; its tasks run on the given executor.
class ViewerEnd {
 public:
  ViewerEnd(const asio::any_io_executor& executor, core::SharedSessionConnection connection);
  ~ViewerEnd();

  // Every datagram received so far, in order.
  std::vector<std::vector<uint8_t>> datagrams() const;
  std::vector<VideoPacket> video_packets() const;
  std::vector<proto::CursorPositionRecord> cursor_positions() const;
  std::vector<uint32_t> input_acks() const;
  std::vector<proto::ClockSyncRecord> clock_responses() const;
  // Video packets regrouped into frames by frame_id, in the order their packet 0 arrived;
  // frames with a missing packet are left out.
  std::vector<ReceivedFrame> frames() const;

  void send_input(uint32_t first_sequence, const std::vector<proto::InputEvent>& events,
                  uint16_t counter = 0);
  void send_raw(std::vector<uint8_t> datagram);

  // Opens a stream with a StreamHeader of `kind` (or the given raw first bytes) and starts
  // collecting what the host writes on it; an earlier stream is dropped.
  void open_media_control(int32_t kind = 2);
  void open_media_control_raw(std::vector<uint8_t> first_bytes);
  // Messages received on the current media-control stream, in order.
  std::vector<proto::MediaControlMessage> media_control() const;
  void send_media_control(const proto::MediaControlMessage& message);
  // Finishes and drops the current stream.
  void close_media_control();

 private:
  struct MediaStream;

  asio::any_io_executor executor_;
  core::SharedSessionConnection connection_;
  std::shared_ptr<Guarded<std::vector<std::vector<uint8_t>>>> datagrams_;
  std::optional<net::ScopedTask> collector_;
  std::shared_ptr<MediaStream> media_;
  std::optional<net::ScopedTask> media_reader_;
};

// Runs `task` on `executor` and waits for its end (at most kWaitLimit, else the test aborts).
void run_on(const asio::any_io_executor& executor, asio::awaitable<void> task);

}  // namespace velm::stream::testing
