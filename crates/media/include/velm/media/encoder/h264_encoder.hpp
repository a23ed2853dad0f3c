// The H.264 encoder of one capture pipeline, over a backend's transform and frame converter:
// at most one frame inside the transform, input only on the transform's request, output on
// a thread of its own as EncodedFrames. Owned and used by the host media thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "velm/media/desktop_duplication.hpp"
#include "velm/media/display_source.hpp"
#include "velm/media/encoder/encoded_frame.hpp"
#include "velm/media/encoder/encoder_settings.hpp"
#include "velm/media/encoder/encoder_signals.hpp"
#include "velm/media/encoder_factory.hpp"
#include "velm/media/media_error.hpp"
#include "velm/media/media_timings.hpp"
#include "velm/media/time_base.hpp"

namespace velm::media {

// Where an encoder reads time and how long a frame may stay in flight.
struct EncoderOptions {
  MediaClock* clock = &system_media_clock();  // must outlive the encoder and its thread
  std::chrono::milliseconds in_flight_expiry = MediaTimings{}.in_flight_expiry;
};

class H264Encoder {
 public:
  // Input slots in the ring: the transform may still read one slot while the next is filled.
  static constexpr size_t kSlotCount = 4;

  H264Encoder(H264Encoder&&) noexcept;
  H264Encoder& operator=(H264Encoder&&) noexcept;
  // Shuts the transform down (`shutdown_encoder`), which ends the output thread.
  ~H264Encoder();

  // The transform's name for the stream configuration; may be empty.
  const std::string& name() const;
  const EncoderSettings& settings() const;
  // The backend's count of unchanged-image resubmissions after a keyframe (0 by default).
  uint32_t keyframe_resubmissions() const;
  // Frames given to the transform so far.
  uint64_t frame_index() const;
  // Shared with the output thread; lets a caller wait for the thread's end.
  const std::shared_ptr<EncoderSignals>& signals() const;

  struct State;

 private:
  explicit H264Encoder(std::unique_ptr<State> state);
  friend MediaResult<H264Encoder> create_h264_encoder(EncoderBackend&, const GpuDevice&,
                                                      const CapturedImage&, uint32_t, uint32_t,
                                                      const EncoderSettings&,
                                                      const EncoderOptions&);
  friend std::optional<EncodedFrameReceiver> take_encoder_output(H264Encoder&);
  friend MediaResult<bool> submit_encoder_frame(H264Encoder&, uint64_t, std::chrono::nanoseconds);
  friend void set_encoder_bitrate(H264Encoder&, uint32_t);
  friend void force_keyframe(H264Encoder&);
  friend void shutdown_encoder(H264Encoder&);

  std::unique_ptr<State> state_;
};

// Creates the transform, starts the output thread "velm-encoder-ou", then the converter, its
// ring of slots and the streaming. `image` (capture_width x capture_height) is read at every
// submission and must outlive the encoder. A step that fails after the thread started shuts
// the transform down, so the thread ends. The thread failing to start: Unavailable with the
// system's text.
MediaResult<H264Encoder> create_h264_encoder(EncoderBackend& backend, const GpuDevice& device,
                                             const CapturedImage& image, uint32_t capture_width,
                                             uint32_t capture_height,
                                             const EncoderSettings& settings,
                                             const EncoderOptions& options = {});

// The same on the factory's first proven backend for `device`.
MediaResult<H264Encoder> create_h264_encoder(EncoderFactory& factory, const GpuDevice& device,
                                             const CapturedImage& image, uint32_t capture_width,
                                             uint32_t capture_height,
                                             const EncoderSettings& settings,
                                             const EncoderOptions& options = {});

// The receiving end of the EncodedFrame channel; none after the first call.
std::optional<EncodedFrameReceiver> take_encoder_output(H264Encoder& encoder);

// Converts the captured image into the next ring slot and gives it to the transform with
// `capture_us`. False, with nothing changed, while a frame is in flight (in-flight entries
// older than the expiry are first discarded as swallowed) or when no input request comes
// within `wait`. Errors: the output thread has ended (its failure, or Unavailable "encoder
// output"), the converter's or the transform's failure (the credit stays used; a failed
// input leaves the in-flight list as it was).
MediaResult<bool> submit_encoder_frame(H264Encoder& encoder, uint64_t capture_us,
                                       std::chrono::nanoseconds wait);

// Stores `bitrate` in the settings when the transform could take it; otherwise nothing.
void set_encoder_bitrate(H264Encoder& encoder, uint32_t bitrate);

// The next frame given to the transform comes out as a keyframe (when the transform can).
void force_keyframe(H264Encoder& encoder);

// Shuts the transform down; the output thread then ends and closes the channel. Idempotent;
// the destructor calls it.
void shutdown_encoder(H264Encoder& encoder);

}  // namespace velm::media
