#include "support/viewer_end.hpp"

#include <cstdlib>
#include <future>
#include <map>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "velm/proto/input_datagram.hpp"
#include "velm/proto/stream_header.hpp"

namespace velm::stream::testing {

struct ViewerEnd::MediaStream {
  std::optional<net::FramedReader> reader;
  std::optional<net::FramedWriter> writer;
  Guarded<std::vector<proto::MediaControlMessage>> received;
};

namespace {

asio::awaitable<void> collect_datagrams(
    core::SharedSessionConnection connection,
    std::shared_ptr<Guarded<std::vector<std::vector<uint8_t>>>> into) {
  for (;;) {
    auto datagram = co_await connection->read_datagram();
    if (!datagram) co_return;
    into->lock()->push_back(std::move(*datagram));
  }
}

template <class Record, class Reader>
std::vector<Record> read_kind(const std::vector<std::vector<uint8_t>>& datagrams,
                              proto::DatagramKind kind, Reader reader) {
  std::vector<Record> out;
  for (const auto& datagram : datagrams) {
    auto header = proto::parse_datagram_header(datagram);
    if (!header || header->kind != kind) continue;
    auto record = reader(header->payload);
    if (record) out.push_back(*record);
  }
  return out;
}

}  // namespace

void run_on(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto future = asio::co_spawn(executor, std::move(task), asio::use_future);
  if (future.wait_for(kWaitLimit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    std::abort();
  }
  future.get();
}

ViewerEnd::ViewerEnd(const asio::any_io_executor& executor,
                     core::SharedSessionConnection connection)
    : executor_(executor),
      connection_(std::move(connection)),
      datagrams_(std::make_shared<Guarded<std::vector<std::vector<uint8_t>>>>()) {
  collector_.emplace(net::spawn_task(executor_, collect_datagrams(connection_, datagrams_)));
}

ViewerEnd::~ViewerEnd() = default;

std::vector<std::vector<uint8_t>> ViewerEnd::datagrams() const { return *datagrams_->lock(); }

std::vector<VideoPacket> ViewerEnd::video_packets() const {
  std::vector<VideoPacket> out;
  for (const auto& datagram : datagrams()) {
    auto header = proto::parse_datagram_header(datagram);
    if (!header || header->kind != proto::DatagramKind::Video) continue;
    auto video = proto::read_video_packet_header(header->payload);
    if (!video) continue;
    VideoPacket packet;
    packet.counter = header->counter;
    packet.header = *video;
    packet.fragment.assign(header->payload.begin() + proto::kVideoPacketHeaderSize,
                           header->payload.end());
    out.push_back(std::move(packet));
  }
  return out;
}

std::vector<proto::CursorPositionRecord> ViewerEnd::cursor_positions() const {
  return read_kind<proto::CursorPositionRecord>(
      datagrams(), proto::DatagramKind::CursorPosition,
      [](std::span<const uint8_t> payload) { return proto::read_cursor_position(payload); });
}

std::vector<uint32_t> ViewerEnd::input_acks() const {
  return read_kind<uint32_t>(
      datagrams(), proto::DatagramKind::InputAck,
      [](std::span<const uint8_t> payload) { return proto::read_input_ack(payload); });
}

std::vector<proto::ClockSyncRecord> ViewerEnd::clock_responses() const {
  return read_kind<proto::ClockSyncRecord>(
      datagrams(), proto::DatagramKind::ClockSync,
      [](std::span<const uint8_t> payload) { return proto::read_clock_sync(payload); });
}

std::vector<ReceivedFrame> ViewerEnd::frames() const {
  std::vector<uint32_t> order;
  std::map<uint32_t, std::map<uint16_t, VideoPacket>> by_frame;
  for (auto& packet : video_packets()) {
    const uint32_t id = packet.header.frame_id;
    if (!by_frame.contains(id)) order.push_back(id);
    by_frame[id].emplace(packet.header.packet_index, std::move(packet));
  }
  std::vector<ReceivedFrame> out;
  for (uint32_t id : order) {
    auto& packets = by_frame[id];
    const auto first = packets.find(0);
    if (first == packets.end() || packets.size() != first->second.header.data_packet_count) {
      continue;
    }
    ReceivedFrame frame;
    frame.first = first->second.header;
    for (auto& [index, packet] : packets) {
      frame.bytes.insert(frame.bytes.end(), packet.fragment.begin(), packet.fragment.end());
    }
    out.push_back(std::move(frame));
  }
  return out;
}

void ViewerEnd::send_input(uint32_t first_sequence, const std::vector<proto::InputEvent>& events,
                           uint16_t counter) {
  proto::InputBatch batch;
  batch.set_first_sequence(first_sequence);
  for (const auto& event : events) *batch.add_events() = event;
  std::vector<uint8_t> datagram(proto::input_datagram_size(batch));
  ASSERT_TRUE(proto::encode_input_datagram(counter, batch, datagram));
  send_raw(std::move(datagram));
}

void ViewerEnd::send_raw(std::vector<uint8_t> datagram) {
  ASSERT_TRUE(connection_->send_datagram(datagram));
}

void ViewerEnd::open_media_control(int32_t kind) {
  proto::StreamHeader header;
  header.set_kind(kind);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(proto::encode_frame(header, proto::kStreamHeaderMaxFrameLen, bytes));
  open_media_control_raw(std::move(bytes));
}

void ViewerEnd::open_media_control_raw(std::vector<uint8_t> first_bytes) {
  close_media_control();
  auto stream = std::make_shared<MediaStream>();
  run_on(executor_,
         [](core::SharedSessionConnection connection, std::shared_ptr<MediaStream> into,
            std::vector<uint8_t> bytes) -> asio::awaitable<void> {
           auto opened = co_await connection->open_stream();
           if (!opened) co_return;
           std::span<const uint8_t> rest(bytes);
           while (!rest.empty()) {
             auto wrote = co_await opened->send->write_some(rest);
             if (!wrote) co_return;
             rest = rest.subspan(*wrote);
           }
           into->reader.emplace(std::move(opened->receive), proto::kMediaControlMaxFrameLen);
           into->writer.emplace(std::move(opened->send), proto::kMediaControlMaxFrameLen);
         }(connection_, stream, std::move(first_bytes)));
  ASSERT_TRUE(stream->reader.has_value()) << "the stream did not open";
  media_ = stream;
  media_reader_.emplace(
      net::spawn_task(executor_, [](std::shared_ptr<MediaStream> from) -> asio::awaitable<void> {
        for (;;) {
          auto message = co_await from->reader->read_message<proto::MediaControlMessage>();
          if (!message || !*message) co_return;
          from->received.lock()->push_back(std::move(**message));
        }
      }(stream)));
}

std::vector<proto::MediaControlMessage> ViewerEnd::media_control() const {
  if (!media_) return {};
  return *media_->received.lock();
}

void ViewerEnd::send_media_control(const proto::MediaControlMessage& message) {
  ASSERT_TRUE(media_);
  run_on(executor_,
         [](std::shared_ptr<MediaStream> to,
            proto::MediaControlMessage sent) -> asio::awaitable<void> {
           auto written = co_await to->writer->write_message(sent);
           EXPECT_TRUE(written) << written.error().message();
         }(media_, message));
}

void ViewerEnd::close_media_control() {
  if (media_ && media_->writer) (void)media_->writer->finish();
  media_reader_.reset();
  media_.reset();
}

}  // namespace velm::stream::testing
