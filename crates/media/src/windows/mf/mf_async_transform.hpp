// The media core's AsyncTransform over an asynchronous Media Foundation encoder: its
// input-request and output events, its input samples (the converter's NV12 slots) and its
// output samples, its codec settings and its shutdown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velm/media/async_transform.hpp"
#include "windows/com_handles.hpp"

namespace velm::media::windows_platform {

// The media event types the output thread answers.
inline constexpr MediaEventType kTransformNeedInput = 601;   // METransformNeedInput
inline constexpr MediaEventType kTransformHaveOutput = 602;  // METransformHaveOutput

// What the configured transform reports about its output stream.
struct MfOutputStream {
  uint32_t buffer_size = 0;       // bytes of an output buffer we make
  bool provides_samples = false;  // the transform hands out its own samples
};

class MfAsyncTransform final : public AsyncTransform {
 public:
  // `codec_api` may be null (the transform has none).
  MfAsyncTransform(std::string name, MfActivateRef activate, MfTransformRef transform,
                   MfDxgiDeviceManagerRef manager, MfMediaEventGeneratorRef events,
                   CodecApiRef codec_api, MfOutputStream output);
  MfAsyncTransform(const MfAsyncTransform&) = delete;
  MfAsyncTransform& operator=(const MfAsyncTransform&) = delete;
  // Shuts the activation object down, which frees the hardware encoder's resources.
  ~MfAsyncTransform() override;

  std::string name() const override { return name_; }
  // Flush, begin streaming, start of stream. Error: "starting the encoder".
  MediaResult<void> begin_streaming() override;
  // GetEvent; Ended once it or the event's type fails (as after shutdown). Starts Media
  // Foundation on the reader thread at its first call.
  TransformEvent wait_event() override;
  // The slot must be one of this backend's converter. Errors: "submitting a frame", SourceLost
  // when the device is lost.
  MediaResult<void> submit_input(EncoderInputSlot& slot, uint64_t sample_time,
                                 uint64_t duration) override;
  // Errors: "creating an output sample", "creating an output buffer", "reading encoded
  // output", "reading encoder output", "locking encoder output".
  MediaResult<std::optional<TransformOutput>> take_output(std::vector<uint8_t>& bytes) override;
  // False without ICodecAPI.
  bool set_bitrate(uint32_t bitrate) override;
  void force_keyframe() override;
  // IMFShutdown; the pending GetEvent then fails.
  void shutdown() override;

 private:
  MediaResult<MfSampleRef> new_output_sample() const;

  const std::string name_;
  const MfActivateRef activate_;  // the transform's activation object
  const MfTransformRef transform_;
  const MfDxgiDeviceManagerRef manager_;  // binds the transform to the capture's device
  const MfMediaEventGeneratorRef events_;
  const CodecApiRef codec_api_;
  const MfOutputStream output_;
};

}  // namespace velm::media::windows_platform
