// The media-control stream's messages as pure frames over byte buffers, and how the host and
// viewer fill and read them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velm/base/expected.hpp"
#include "velm/proto/frame_codec.hpp"
#include "velm/proto/in_session.pb.h"
#include "velm/proto/media_control.pb.h"
#include "velm/proto/stream_header.hpp"

namespace velm::proto {

// Appends `message` (a MediaControlMessage, or the StreamHeader that opens the stream) as
// one frame to `out`. A body above `max_frame_len` fails with TooLarge{len, max} and
// appends nothing.
template <WireMessage T>
velm::expected<void, FrameError> write_media_control_message(
    const T& message, std::vector<uint8_t>& out,
    uint64_t max_frame_len = kMediaControlMaxFrameLen) {
  return encode_frame(message, max_frame_len, out);
}

// Takes the first frame off the front of `buffer` and decodes it as a T (the host reads the
// StreamHeader with kStreamHeaderMaxFrameLen). nullopt: the frame is not complete yet.
// Errors: TooLarge as soon as the prefix declares more than `max_frame_len`,
// MalformedLength, or Decode with the size of the refused frame.
template <WireMessage T = MediaControlMessage>
velm::expected<std::optional<DecodedFrame<T>>, FrameError> read_media_control_message(
    std::span<const uint8_t> buffer, uint64_t max_frame_len = kMediaControlMaxFrameLen) {
  return decode_frame<T>(buffer, max_frame_len);
}

// A MediaControlMessage holding exactly `member`.
MediaControlMessage make_media_control_message(MediaCapabilities member);
MediaControlMessage make_media_control_message(VideoStreamConfig member);
MediaControlMessage make_media_control_message(KeyframeRequest member);
MediaControlMessage make_media_control_message(ReferenceInvalidation member);
MediaControlMessage make_media_control_message(AudioStreamConfig member);
MediaControlMessage make_media_control_message(AudioControl member);
MediaControlMessage make_media_control_message(FrameTimingReport member);
MediaControlMessage make_media_control_message(ReceiverReport member);
MediaControlMessage make_media_control_message(SenderReport member);

// What the host announces when a capture and encoding pipeline starts: H.264, 4:2:0, 8 bits,
// BT.709 limited range, no codec config. `epoch` counts pipeline starts in 8 bits.
VideoStreamConfig make_video_stream_config(uint32_t stream_id, uint8_t epoch, uint32_t width,
                                           uint32_t height, uint32_t fps,
                                           std::string implementation_name);

// The viewer's request for a keyframe of the stream its latest configuration named.
KeyframeRequest make_keyframe_request(const VideoStreamConfig& config,
                                      KeyframeReason::Value reason);

// A rectangle on the host's virtual desktop, pixels.
struct DisplayRect {
  int32_t x;
  int32_t y;
  uint32_t width;
  uint32_t height;
  friend bool operator==(const DisplayRect&, const DisplayRect&) = default;
};

// The remote screen the viewer maps pointer positions to: the first display whose
// display_id equals the configuration's stream_id, else 0, 0 with the configuration's size.
DisplayRect remote_display_rect(const DisplayList& displays, const VideoStreamConfig& config);

}  // namespace velm::proto
