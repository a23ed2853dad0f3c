#include "windows/mf/mf_encoder_backend.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "windows/d3d11_device.hpp"
#include "windows/dxgi_duplication.hpp"
#include "windows/media_startup.hpp"
#include "windows/mf/codec_api.hpp"
#include "windows/mf/device_manager.hpp"
#include "windows/mf/mf_async_transform.hpp"
#include "windows/mf/mf_input_slot.hpp"
#include "windows/mf/video_media_type.hpp"
#include "windows/platform_error.hpp"
#include "windows/probe_image.hpp"
#include "windows/video_processor.hpp"
#include "windows/wide_strings.hpp"
#include "windows_rules/display_rotation.hpp"
#include "windows_rules/duplication_result.hpp"
#include "windows_rules/encoder_transform_choice.hpp"

namespace velm::media::windows_platform {
namespace {

// MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER.
constexpr UINT32 kHardwareSorted = MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER;
// Units of a friendly name read at most.
constexpr UINT32 kFriendlyNameUnits = 256;
// Output buffers we make hold at least this much.
constexpr uint32_t kMinOutputBufferSize = 1'048'576;
// eAVEncH264VProfile_High.
constexpr UINT32 kH264ProfileHigh = 100;

// The activation objects an enumeration handed over: each released, the array freed.
class ActivateList {
 public:
  ActivateList() = default;
  ActivateList(const ActivateList&) = delete;
  ActivateList& operator=(const ActivateList&) = delete;
  ~ActivateList() { clear(); }
  IMFActivate*** array() { return &array_; }
  void clear() {
    for (IMFActivate* activate : items()) {
      if (activate != nullptr) activate->Release();
    }
    CoTaskMemFree(array_);
    array_ = nullptr;
    count_ = 0;
  }
  UINT32* count() { return &count_; }
  std::span<IMFActivate* const> items() const {
    return array_ == nullptr ? std::span<IMFActivate* const>() : std::span(array_, count_);
  }

 private:
  IMFActivate** array_ = nullptr;
  UINT32 count_ = 0;
};

std::string friendly_name(IMFActivate& activate) {
  wchar_t name[kFriendlyNameUnits] = {};
  UINT32 length = 0;
  if (FAILED(activate.GetString(MFT_FRIENDLY_NAME_Attribute, name, kFriendlyNameUnits, &length))) {
    return {};
  }
  return narrow(name, std::min<UINT32>(length, kFriendlyNameUnits));
}

// The encoders of the adapter itself, when this system can enumerate by adapter; a failure
// counts as none.
void enumerate_adapter_encoders(const MFT_REGISTER_TYPE_INFO& input,
                                const MFT_REGISTER_TYPE_INFO& output, IMFAttributes& attributes,
                                ActivateList& list) {
  const MftEnum2Function mft_enum2 = load_mft_enum2();
  if (mft_enum2 == nullptr) return;
  if (FAILED(mft_enum2(MFT_CATEGORY_VIDEO_ENCODER, kHardwareSorted, &input, &output, &attributes,
                       list.array(), list.count()))) {
    list.clear();
  }
}

MediaResult<ChosenEncoder> chosen_from(const ActivateList& list, size_t index,
                                       std::string_view call) {
  const auto items = list.items();
  if (index >= items.size() || items[index] == nullptr) {
    return velm::unexpected(
        platform_error("enumerating hardware encoders", call, static_cast<HRESULT>(E_POINTER)));
  }
  return ChosenEncoder{MfActivateRef::share(items[index]), friendly_name(*items[index])};
}

MediaResult<MfMediaTypeRef> h264_output_type(const EncoderSettings& settings) {
  auto type = make_video_media_type(MFVideoFormat_H264, settings);
  if (!type) return type;
  if (const HRESULT result = (*type)->SetUINT32(MF_MT_AVG_BITRATE, settings.bitrate);
      FAILED(result)) {
    return velm::unexpected(platform_error("media type", "SetUINT32(MF_MT_AVG_BITRATE)", result));
  }
  if (const HRESULT result = (*type)->SetUINT32(MF_MT_MPEG2_PROFILE, kH264ProfileHigh);
      FAILED(result)) {
    return velm::unexpected(platform_error("media type", "SetUINT32(MF_MT_MPEG2_PROFILE)", result));
  }
  return type;
}

// Shuts an activated encoder down unless its transform took the activation object over: a
// hardware encoder keeps its resources until then.
class ActivationShutdown {
 public:
  explicit ActivationShutdown(const MfActivateRef& activate) : activate_(activate) {}
  ActivationShutdown(const ActivationShutdown&) = delete;
  ActivationShutdown& operator=(const ActivationShutdown&) = delete;
  ~ActivationShutdown() {
    if (armed_ && activate_) (void)activate_->ShutdownObject();
  }
  void disarm() { armed_ = false; }

 private:
  const MfActivateRef& activate_;
  bool armed_ = true;
};

// The chosen transform activated and configured, its output thread's events ready; not yet
// streaming.
MediaResult<std::shared_ptr<MfAsyncTransform>> configure_encoder(ChosenEncoder chosen,
                                                                 const D3D11DeviceHandles& device,
                                                                 const EncoderSettings& settings) {
  MfTransformRef transform;
  if (const HRESULT result =
          chosen.activate->ActivateObject(__uuidof(IMFTransform), transform.put_void());
      FAILED(result) || !transform) {
    return velm::unexpected(platform_error("activating the encoder", "IMFActivate::ActivateObject",
                                           FAILED(result) ? result : E_POINTER));
  }
  ActivationShutdown shutdown_on_failure(chosen.activate);
  MfAttributesRef attributes;
  if (const HRESULT result = transform->GetAttributes(attributes.put());
      FAILED(result) || !attributes) {
    return velm::unexpected(platform_error("encoder attributes", "IMFTransform::GetAttributes",
                                           FAILED(result) ? result : E_POINTER));
  }
  // An asynchronous transform refuses every call until it is unlocked.
  if (const HRESULT result = attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, TRUE);
      FAILED(result)) {
    return velm::unexpected(platform_error("unlocking the async encoder",
                                           "SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK)", result));
  }
  (void)attributes->SetUINT32(MF_LOW_LATENCY, TRUE);

  auto manager =
      bind_device_manager(*transform.get(), device, "giving the encoder the D3D11 device");
  if (!manager) return velm::unexpected(std::move(manager.error()));

  CodecApiRef codec_api;
  if (SUCCEEDED(transform.query(IID_ICodecAPI, codec_api))) {
    apply_low_latency_settings(*codec_api.get(), settings);
  } else {
    codec_api.reset();
  }

  // An encoder takes its input type only once its output type is set.
  auto output_type = h264_output_type(settings);
  if (!output_type) return velm::unexpected(std::move(output_type.error()));
  if (const HRESULT result = transform->SetOutputType(0, output_type->get(), 0); FAILED(result)) {
    return velm::unexpected(
        platform_error("setting the H.264 output type", "IMFTransform::SetOutputType", result));
  }
  auto input_type = make_video_media_type(MFVideoFormat_NV12, settings);
  if (!input_type) return velm::unexpected(std::move(input_type.error()));
  if (const HRESULT result = transform->SetInputType(0, input_type->get(), 0); FAILED(result)) {
    return velm::unexpected(
        platform_error("setting the NV12 input type", "IMFTransform::SetInputType", result));
  }

  MFT_OUTPUT_STREAM_INFO info{};
  if (const HRESULT result = transform->GetOutputStreamInfo(0, &info); FAILED(result)) {
    return velm::unexpected(
        platform_error("encoder stream info", "IMFTransform::GetOutputStreamInfo", result));
  }
  MfOutputStream output;
  output.buffer_size = std::max<uint32_t>(info.cbSize, kMinOutputBufferSize);
  output.provides_samples = (info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES |
                                             MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) != 0;

  MfMediaEventGeneratorRef events;
  if (const HRESULT result = transform.query(events); FAILED(result)) {
    return velm::unexpected(platform_error("encoder events", "QueryInterface", result));
  }
  shutdown_on_failure.disarm();
  return std::make_shared<MfAsyncTransform>(std::move(chosen.name), std::move(chosen.activate),
                                            std::move(transform), std::move(*manager),
                                            std::move(events), std::move(codec_api), output);
}

// Converts the capture into the encoder's NV12 slots: one video processor pass, rotated
// upright, scaled to the encoded size.
class MfFrameConverter final : public FrameConverter {
 public:
  MfFrameConverter(GpuDevice device, const D3D11DeviceHandles& handles, VideoProcessor processor,
                   D3D11VideoProcessorInputViewRef input, EncoderSettings settings)
      : device_(std::move(device)),
        handles_(handles),
        processor_(std::move(processor)),
        input_(std::move(input)),
        settings_(settings) {}

  // Errors: "creating a texture", the output view's, "wrapping an NV12 texture", "creating
  // a sample".
  MediaResult<std::unique_ptr<EncoderInputSlot>> create_slot() override {
    auto texture =
        create_texture(*handles_.device.get(), settings_.width, settings_.height, DXGI_FORMAT_NV12,
                       D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, 0);
    if (!texture) return velm::unexpected(std::move(texture.error()));
    auto view = create_output_view(processor_, *texture->get());
    if (!view) return velm::unexpected(std::move(view.error()));
    MfMediaBufferRef buffer;
    if (const HRESULT result = MFCreateDXGISurfaceBuffer(__uuidof(ID3D11Texture2D), texture->get(),
                                                         0, FALSE, buffer.put());
        FAILED(result) || !buffer) {
      return velm::unexpected(platform_error("wrapping an NV12 texture",
                                             "MFCreateDXGISurfaceBuffer",
                                             FAILED(result) ? result : E_POINTER));
    }
    MfSampleRef sample;
    if (const HRESULT result = MFCreateSample(sample.put()); FAILED(result) || !sample) {
      return velm::unexpected(platform_error("creating a sample", "MFCreateSample",
                                             FAILED(result) ? result : E_POINTER));
    }
    if (const HRESULT result = sample->AddBuffer(buffer.get()); FAILED(result)) {
      return velm::unexpected(platform_error("creating a sample", "IMFSample::AddBuffer", result));
    }
    return std::unique_ptr<EncoderInputSlot>(
        std::make_unique<MfInputSlot>(std::move(*texture), std::move(*view), std::move(sample)));
  }

  // Error: "converting a frame"; SourceLost when the device is lost, so the host rebuilds
  // the capture on a new device instead of ending the stream.
  MediaResult<void> convert(EncoderInputSlot& slot) override {
    auto* input_slot = dynamic_cast<MfInputSlot*>(&slot);
    if (input_slot == nullptr) {
      return velm::unexpected(unavailable("an encoder input slot of this platform"));
    }
    if (const HRESULT result = blit_frame(processor_, *input_.get(), input_slot->view());
        FAILED(result)) {
      if (windows_rules::is_device_loss(static_cast<uint32_t>(result))) {
        return velm::unexpected(MediaError(MediaErrorCases::SourceLost{}));
      }
      return velm::unexpected(
          platform_error("converting a frame", "ID3D11VideoContext::VideoProcessorBlt", result));
    }
    // The transform reads the texture on its own threads: the pass must reach the GPU first.
    handles_.context->Flush();
    return {};
  }

 private:
  GpuDevice device_;                   // keeps handles_ alive
  const D3D11DeviceHandles& handles_;  // owned by device_
  VideoProcessor processor_;
  D3D11VideoProcessorInputViewRef input_;
  EncoderSettings settings_;
};

class MfEncoderBackend final : public EncoderBackend {
 public:
  std::string name() const override { return "media foundation"; }

  MediaResult<std::shared_ptr<AsyncTransform>> create_transform(
      const GpuDevice& device, const EncoderSettings& settings) override {
    auto handles = d3d11_handles(device);
    if (!handles) return velm::unexpected(std::move(handles.error()));
    auto chosen = choose_encoder_transform(device);
    if (!chosen) return velm::unexpected(std::move(chosen.error()));
    auto transform = configure_encoder(std::move(*chosen), **handles, settings);
    if (!transform) return velm::unexpected(std::move(transform.error()));
    return std::shared_ptr<AsyncTransform>(std::move(*transform));
  }

  MediaResult<std::unique_ptr<FrameConverter>> create_converter(
      const GpuDevice& device, const CapturedImage& image, uint32_t /*capture_width*/,
      uint32_t /*capture_height*/, const EncoderSettings& settings) override {
    // The capture's own texture size and turn come with the image; the capture size the core
    // passes is the upright one.
    const auto* captured = dynamic_cast<const DxgiCapturedImage*>(&image);
    if (captured == nullptr) {
      return velm::unexpected(unavailable("a captured image of this platform"));
    }
    auto handles = d3d11_handles(device);
    if (!handles) return velm::unexpected(std::move(handles.error()));
    auto processor = create_video_processor(
        **handles, captured->texture_width(), captured->texture_height(), settings.width,
        settings.height, settings.fps, ProcessorDirection::ToNv12,
        static_cast<D3D11_VIDEO_PROCESSOR_ROTATION>(
            windows_rules::video_processor_rotation(captured->rotation())));
    if (!processor) return velm::unexpected(std::move(processor.error()));
    auto input = create_input_view(*processor, captured->texture(), 0);
    if (!input) return velm::unexpected(std::move(input.error()));
    return std::unique_ptr<FrameConverter>(std::make_unique<MfFrameConverter>(
        device, **handles, std::move(*processor), std::move(*input), settings));
  }

  MediaResult<std::unique_ptr<CapturedImage>> create_probe_image(const GpuDevice& device,
                                                                 uint32_t width,
                                                                 uint32_t height) override {
    auto handles = d3d11_handles(device);
    if (!handles) return velm::unexpected(std::move(handles.error()));
    auto texture = create_probe_texture(*(*handles)->device.get(), width, height);
    if (!texture) return velm::unexpected(std::move(texture.error()));
    return std::unique_ptr<CapturedImage>(std::make_unique<DxgiCapturedImage>(
        std::move(*texture), width, height, DisplayRotation::Identity));
  }
};

}  // namespace

MediaResult<ChosenEncoder> choose_encoder_transform(const GpuDevice& device) {
  if (auto started = start_media_foundation(); !started) {
    return velm::unexpected(std::move(started.error()));
  }
  MfAttributesRef attributes;
  if (const HRESULT result = MFCreateAttributes(attributes.put(), 1); FAILED(result)) {
    return velm::unexpected(platform_error("creating attributes", "MFCreateAttributes", result));
  }
  if (!attributes) return velm::unexpected(unavailable("attributes"));
  LUID luid{};
  luid.LowPart = device.luid.low;
  luid.HighPart = device.luid.high;
  if (const HRESULT result = attributes->SetBlob(
          kMftEnumAdapterLuid, reinterpret_cast<const UINT8*>(&luid), sizeof luid);
      FAILED(result)) {
    return velm::unexpected(platform_error("adapter attribute", "IMFAttributes::SetBlob", result));
  }

  const MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_NV12};
  const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
  ActivateList adapter_list;
  enumerate_adapter_encoders(input, output, *attributes.get(), adapter_list);
  if (!adapter_list.items().empty()) {
    auto pick = windows_rules::choose_encoder_transform(adapter_list.items().size(), {},
                                                        device.name, device.vendor_id);
    if (!pick) return velm::unexpected(std::move(pick.error()));
    return chosen_from(adapter_list, pick->index, "MFTEnum2");
  }

  ActivateList all_list;
  if (const HRESULT result = MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, kHardwareSorted, &input, &output,
                                       all_list.array(), all_list.count());
      FAILED(result)) {
    return velm::unexpected(platform_error("enumerating hardware encoders", "MFTEnumEx", result));
  }
  std::vector<std::string> names;
  for (IMFActivate* activate : all_list.items()) {
    names.push_back(activate != nullptr ? friendly_name(*activate) : std::string());
  }
  auto pick = windows_rules::choose_encoder_transform(0, names, device.name, device.vendor_id);
  if (!pick) return velm::unexpected(std::move(pick.error()));
  return chosen_from(all_list, pick->index, "MFTEnumEx");
}

std::vector<std::unique_ptr<EncoderBackend>> windows_encoder_backends() {
  std::vector<std::unique_ptr<EncoderBackend>> backends;
  backends.push_back(std::make_unique<MfEncoderBackend>());
  return backends;
}

}  // namespace velm::media::windows_platform
