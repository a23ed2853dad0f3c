// The media-control stream: the whole input as one MediaControlMessage body through the
// differential decode check, then the same bytes as a stream of frames (a StreamHeader
// frame first, as a host reads it).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "message_differential.hpp"
#include "velm/proto/media_control.hpp"

namespace {

using namespace velm::proto;

template <WireMessage T>
bool frame_round_trip(const T& message, uint64_t max_frame_len) {
  std::vector<uint8_t> frame;
  if (!write_media_control_message(message, frame, max_frame_len)) return true;
  auto back = read_media_control_message<T>(frame, max_frame_len);
  return back && *back && (*back)->frame_size == frame.size() &&
         google::protobuf::util::MessageDifferencer::Equals((*back)->message, message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  if (auto message = fuzzing::differential_decode<MediaControlMessage>(input)) {
    if (!frame_round_trip(*message, kMediaControlMaxFrameLen)) __builtin_trap();
  }

  auto header = read_media_control_message<StreamHeader>(input, kStreamHeaderMaxFrameLen);
  if (!header || !*header) return 0;
  if (!frame_round_trip((*header)->message, kStreamHeaderMaxFrameLen)) __builtin_trap();
  (void)check_stream_header((*header)->message, StreamKind::MediaControl);
  for (auto rest = input.subspan((*header)->frame_size); !rest.empty();) {
    auto frame = read_media_control_message(rest);
    if (!frame) {
      const auto* decode = frame.error().get_if<FrameError::Decode>();
      if (decode == nullptr) break;
      if (decode->frame_size == 0 || decode->frame_size > rest.size()) __builtin_trap();
      rest = rest.subspan(decode->frame_size);
      continue;
    }
    if (!*frame) break;
    if ((*frame)->frame_size == 0 || (*frame)->frame_size > rest.size()) __builtin_trap();
    rest = rest.subspan((*frame)->frame_size);
  }
  return 0;
}
