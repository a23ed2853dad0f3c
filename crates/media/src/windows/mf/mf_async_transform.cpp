#include "windows/mf/mf_async_transform.hpp"

#include "windows/media_startup.hpp"
#include "windows/mf/codec_api.hpp"
#include "windows/mf/mf_input_slot.hpp"
#include "windows/platform_error.hpp"
#include "windows_rules/duplication_result.hpp"

namespace velm::media::windows_platform {

MfAsyncTransform::MfAsyncTransform(std::string name, MfActivateRef activate,
                                   MfTransformRef transform, MfDxgiDeviceManagerRef manager,
                                   MfMediaEventGeneratorRef events, CodecApiRef codec_api,
                                   MfOutputStream output)
    : name_(std::move(name)),
      activate_(std::move(activate)),
      transform_(std::move(transform)),
      manager_(std::move(manager)),
      events_(std::move(events)),
      codec_api_(std::move(codec_api)),
      output_(output) {}

MfAsyncTransform::~MfAsyncTransform() {
  if (activate_) (void)activate_->ShutdownObject();
}

MediaResult<void> MfAsyncTransform::begin_streaming() {
  (void)transform_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
  if (const HRESULT result = transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
      FAILED(result)) {
    return velm::unexpected(platform_error(
        "starting the encoder", "IMFTransform::ProcessMessage(BEGIN_STREAMING)", result));
  }
  if (const HRESULT result = transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
      FAILED(result)) {
    return velm::unexpected(platform_error(
        "starting the encoder", "IMFTransform::ProcessMessage(START_OF_STREAM)", result));
  }
  return {};
}

TransformEvent MfAsyncTransform::wait_event() {
  // The reader is the encoder's output thread: Media Foundation is started once on it (a
  // failure shows in GetEvent).
  thread_local const bool started = start_media_foundation().has_value();
  (void)started;
  for (;;) {
    MfMediaEventRef event;
    if (FAILED(events_->GetEvent(0, event.put())) || !event) return TransformEvent::Ended;
    MediaEventType type = 0;
    if (FAILED(event->GetType(&type))) return TransformEvent::Ended;
    if (type == kTransformNeedInput) return TransformEvent::InputWanted;
    if (type == kTransformHaveOutput) return TransformEvent::OutputReady;
  }
}

MediaResult<void> MfAsyncTransform::submit_input(EncoderInputSlot& slot, uint64_t sample_time,
                                                 uint64_t duration) {
  auto* input = dynamic_cast<MfInputSlot*>(&slot);
  if (input == nullptr)
    return velm::unexpected(unavailable("an encoder input slot of this platform"));
  IMFSample& sample = input->sample();
  (void)sample.SetSampleTime(static_cast<LONGLONG>(sample_time));
  (void)sample.SetSampleDuration(static_cast<LONGLONG>(duration));
  if (const HRESULT result = transform_->ProcessInput(0, &sample, 0); FAILED(result)) {
    // The device under the capture and the encoder is gone: the pipeline is rebuilt.
    if (windows_rules::is_device_loss(static_cast<uint32_t>(result))) {
      return velm::unexpected(MediaError(MediaErrorCases::SourceLost{}));
    }
    return velm::unexpected(
        platform_error("submitting a frame", "IMFTransform::ProcessInput", result));
  }
  return {};
}

MediaResult<MfSampleRef> MfAsyncTransform::new_output_sample() const {
  MfSampleRef sample;
  if (const HRESULT result = MFCreateSample(sample.put()); FAILED(result) || !sample) {
    return velm::unexpected(platform_error("creating an output sample", "MFCreateSample",
                                           FAILED(result) ? result : E_POINTER));
  }
  MfMediaBufferRef buffer;
  if (const HRESULT result = MFCreateMemoryBuffer(output_.buffer_size, buffer.put());
      FAILED(result) || !buffer) {
    return velm::unexpected(platform_error("creating an output buffer", "MFCreateMemoryBuffer",
                                           FAILED(result) ? result : E_POINTER));
  }
  if (const HRESULT result = sample->AddBuffer(buffer.get()); FAILED(result)) {
    return velm::unexpected(
        platform_error("creating an output sample", "IMFSample::AddBuffer", result));
  }
  return sample;
}

MediaResult<std::optional<TransformOutput>> MfAsyncTransform::take_output(
    std::vector<uint8_t>& bytes) {
  MfSampleRef ours;
  if (!output_.provides_samples) {
    auto made = new_output_sample();
    if (!made) return velm::unexpected(std::move(made.error()));
    ours = std::move(*made);
  }
  MFT_OUTPUT_DATA_BUFFER output{};
  output.dwStreamID = 0;
  // Ours when we made one; otherwise the transform hands one back here, with a reference for us.
  output.pSample = ours.get();
  DWORD status = 0;
  const HRESULT result = transform_->ProcessOutput(0, 1, &output, &status);
  const MfCollectionRef events = MfCollectionRef::adopt(output.pEvents);
  const MfSampleRef sample =
      output_.provides_samples ? MfSampleRef::adopt(output.pSample) : std::move(ours);
  if (result == MF_E_TRANSFORM_NEED_MORE_INPUT) return std::optional<TransformOutput>();
  if (FAILED(result)) {
    return velm::unexpected(
        platform_error("reading encoded output", "IMFTransform::ProcessOutput", result));
  }
  if (!sample) return std::optional<TransformOutput>();

  MfMediaBufferRef buffer;
  if (const HRESULT converted = sample->ConvertToContiguousBuffer(buffer.put());
      FAILED(converted) || !buffer) {
    return velm::unexpected(platform_error("reading encoder output",
                                           "IMFSample::ConvertToContiguousBuffer",
                                           FAILED(converted) ? converted : E_POINTER));
  }
  BYTE* data = nullptr;
  DWORD length = 0;
  if (const HRESULT locked = buffer->Lock(&data, nullptr, &length); FAILED(locked)) {
    return velm::unexpected(
        platform_error("locking encoder output", "IMFMediaBuffer::Lock", locked));
  }
  bytes.assign(data, data + length);
  (void)buffer->Unlock();

  UINT32 clean_point = 0;
  TransformOutput produced;
  produced.keyframe =
      SUCCEEDED(sample->GetUINT32(MFSampleExtension_CleanPoint, &clean_point)) && clean_point != 0;
  return std::optional<TransformOutput>(produced);
}

bool MfAsyncTransform::set_bitrate(uint32_t bitrate) {
  if (!codec_api_) return false;
  set_codec_value(*codec_api_.get(), CODECAPI_AVEncCommonMeanBitRate, bitrate);
  return true;
}

void MfAsyncTransform::force_keyframe() {
  if (codec_api_) set_codec_value(*codec_api_.get(), CODECAPI_AVEncVideoForceKeyFrame, 1);
}

void MfAsyncTransform::shutdown() {
  MfShutdownRef shutdown;
  if (SUCCEEDED(transform_.query(shutdown))) (void)shutdown->Shutdown();
}

}  // namespace velm::media::windows_platform
