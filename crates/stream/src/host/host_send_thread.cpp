#include "velm/stream/host/host_send_thread.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "velm/base/log.hpp"
#include "velm/media/packet/video_packetiser.hpp"

namespace velm::stream {
namespace {

constexpr ModuleLog<"velm_stream::host::windows"> kPlatformLog;
constexpr ModuleLog<"velm_stream::host"> kLog;

// The element at index n / 2 of the ascending order (the upper one of two).
template <class T>
T median(std::vector<T>& values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace

SendThreadState run_host_send_thread(SendThreadArguments a) {
  media::VideoPacketiser packetiser(a.state.next_frame_id);
  const media::VideoStreamTag tag{a.stream_id, a.epoch};
  const uint64_t period_us =
      static_cast<uint64_t>(std::max<int64_t>(a.statistics_period.count(), 0)) * 1000;
  std::vector<uint32_t> encode_samples;
  std::vector<uint64_t> send_samples;
  uint64_t last_report_us = a.clock->now_us();
  uint64_t frames = 0;

  while (std::optional<media::EncodedFrame> frame = a.frames.receive()) {
    ++frames;
    const uint64_t now = a.clock->now_us();
    encode_samples.push_back(frame->encode_us);
    send_samples.push_back(now > frame->capture_us ? now - frame->capture_us : 0);
    if (now - std::min(now, last_report_us) >= period_us) {
      const size_t count = encode_samples.size();
      kPlatformLog->debug("host frames={} encode_p50_us={} capture_to_send_p50_us={}", count,
                          median(encode_samples), median(send_samples));
      encode_samples.clear();
      send_samples.clear();
      last_report_us = now;
    }

    if (!a.connection) continue;  // nowhere to send: the frame is lost like a dropped datagram
    const media::VideoFrameInput input{frame->bytes, frame->keyframe, frame->capture_us};
    const uint32_t frame_id = packetiser.next_frame_id();
    auto sent = packetiser.packetise_and_send(
        input, a.connection->max_datagram_size(), tag,
        [&](std::span<const uint8_t> datagram) { (void)a.connection->send_datagram(datagram); });
    if (!sent) {
      kPlatformLog->warn("packetisation failed error={}", sent.error().message());
    } else if (frame->keyframe) {
      // Lets a test count the keyframes that loss and requests cost.
      kLog->debug("keyframe sent frame_id={} bytes={}", frame_id, frame->bytes.size());
    }
  }
  return SendThreadState{packetiser.next_frame_id(), frames};
}

}  // namespace velm::stream
