#include "windows/mf/mf_h264_decoder.hpp"

#include <cstring>
#include <limits>

#include "windows/d3d11_device.hpp"
#include "windows/media_startup.hpp"
#include "windows/mf/device_manager.hpp"
#include "windows/platform_error.hpp"
#include "windows_rules/newest_picture.hpp"

namespace velm::media::windows_platform {
namespace {

MediaError failure(const char* context, const char* call, HRESULT result) {
  return platform_error(context, call, result);
}

MediaResult<MfSampleRef> input_sample(std::span<const uint8_t> bytes, bool keyframe) {
  constexpr const char* kBuffer = "creating an input buffer";
  if (bytes.size() > std::numeric_limits<DWORD>::max()) {
    return velm::unexpected(failure(kBuffer, "MFCreateMemoryBuffer", E_INVALIDARG));
  }
  const auto length = static_cast<DWORD>(bytes.size());
  MfMediaBufferRef buffer;
  if (const HRESULT result = MFCreateMemoryBuffer(length, buffer.put());
      FAILED(result) || !buffer) {
    return velm::unexpected(
        failure(kBuffer, "MFCreateMemoryBuffer", FAILED(result) ? result : E_POINTER));
  }
  BYTE* data = nullptr;
  if (const HRESULT result = buffer->Lock(&data, nullptr, nullptr); FAILED(result)) {
    return velm::unexpected(failure("locking an input buffer", "IMFMediaBuffer::Lock", result));
  }
  if (length > 0) std::memcpy(data, bytes.data(), length);
  (void)buffer->Unlock();
  (void)buffer->SetCurrentLength(length);

  constexpr const char* kSample = "creating an input sample";
  MfSampleRef sample;
  if (const HRESULT result = MFCreateSample(sample.put()); FAILED(result) || !sample) {
    return velm::unexpected(
        failure(kSample, "MFCreateSample", FAILED(result) ? result : E_POINTER));
  }
  if (const HRESULT result = sample->AddBuffer(buffer.get()); FAILED(result)) {
    return velm::unexpected(failure(kSample, "IMFSample::AddBuffer", result));
  }
  if (keyframe) (void)sample->SetUINT32(MFSampleExtension_CleanPoint, 1);
  return sample;
}

// The picture of one output sample, holding the sample.
MediaResult<DecodedFrame> picture_of(MfSampleRef sample) {
  MfMediaBufferRef buffer;
  if (const HRESULT result = sample->GetBufferByIndex(0, buffer.put()); FAILED(result) || !buffer) {
    return velm::unexpected(failure("decoder output", "IMFSample::GetBufferByIndex",
                                    FAILED(result) ? result : E_POINTER));
  }
  MfDxgiBufferRef dxgi_buffer;
  if (const HRESULT result = buffer.query(dxgi_buffer); FAILED(result)) {
    return velm::unexpected(failure("decoder output is not on the GPU", "QueryInterface", result));
  }
  D3D11Texture2DRef texture;
  if (const HRESULT result =
          dxgi_buffer->GetResource(__uuidof(ID3D11Texture2D), texture.put_void());
      FAILED(result) || !texture) {
    return velm::unexpected(failure("decoder texture", "IMFDXGIBuffer::GetResource",
                                    FAILED(result) ? result : E_POINTER));
  }
  UINT subresource = 0;
  if (FAILED(dxgi_buffer->GetSubresourceIndex(&subresource))) subresource = 0;
  D3D11_TEXTURE2D_DESC description{};
  texture->GetDesc(&description);
  DecodedFrame frame;
  frame.width = description.Width;
  frame.height = description.Height;
  frame.picture =
      std::make_unique<MfDecodedPicture>(std::move(sample), std::move(texture), subresource);
  return frame;
}

}  // namespace

MediaResult<void> select_nv12_output(IMFTransform& transform) {
  for (DWORD index = 0;; ++index) {
    MfMediaTypeRef type;
    if (FAILED(transform.GetOutputAvailableType(0, index, type.put())) || !type) return {};
    GUID subtype{};
    if (FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) || subtype != MFVideoFormat_NV12) continue;
    if (const HRESULT result = transform.SetOutputType(0, type.get(), 0); FAILED(result)) {
      return velm::unexpected(
          failure("setting the NV12 output type", "IMFTransform::SetOutputType", result));
    }
    return {};
  }
}

MediaResult<std::optional<DecodedFrame>> MfH264Decoder::decode(std::span<const uint8_t> bytes,
                                                               bool keyframe) {
  auto sample = input_sample(bytes, keyframe);
  if (!sample) return velm::unexpected(std::move(sample.error()));
  if (const HRESULT result = transform_->ProcessInput(0, sample->get(), 0); FAILED(result)) {
    return velm::unexpected(failure("feeding the decoder", "IMFTransform::ProcessInput", result));
  }

  using Output = windows_rules::DecoderOutput<DecodedFrame>;
  IMFTransform& transform = *transform_.get();
  auto take = [&]() -> MediaResult<Output> {
    MFT_OUTPUT_DATA_BUFFER output{};
    output.dwStreamID = 0;
    DWORD status = 0;
    // Bound to the device, the decoder hands out samples of its own pool.
    const HRESULT result = transform.ProcessOutput(0, 1, &output, &status);
    const MfCollectionRef events = MfCollectionRef::adopt(output.pEvents);
    MfSampleRef produced = MfSampleRef::adopt(output.pSample);
    if (result == MF_E_TRANSFORM_STREAM_CHANGE) return Output{Output::Step::StreamChange, {}};
    if (result == MF_E_TRANSFORM_NEED_MORE_INPUT) return Output{Output::Step::Done, {}};
    if (FAILED(result)) {
      return velm::unexpected(failure("decoding", "IMFTransform::ProcessOutput", result));
    }
    if (!produced) return Output{Output::Step::Done, {}};
    auto picture = picture_of(std::move(produced));
    if (!picture) return velm::unexpected(std::move(picture.error()));
    return Output{Output::Step::Picture, std::move(*picture)};
  };
  return windows_rules::take_newest_picture<DecodedFrame>(
      take, [&] { return select_nv12_output(transform); },
      failure("decoding", "IMFTransform::ProcessOutput", MF_E_TRANSFORM_STREAM_CHANGE));
}

MediaResult<std::unique_ptr<MfH264Decoder>> create_h264_decoder(const GpuDevice& device) {
  auto handles = d3d11_handles(device);
  if (!handles) return velm::unexpected(std::move(handles.error()));
  if (auto started = start_media_foundation(); !started) {
    return velm::unexpected(std::move(started.error()));
  }
  MfTransformRef transform;
  if (const HRESULT result =
          CoCreateInstance(CLSID_CMSH264DecoderMFT, nullptr, CLSCTX_INPROC_SERVER,
                           __uuidof(IMFTransform), transform.put_void());
      FAILED(result) || !transform) {
    return velm::unexpected(failure("creating the H.264 decoder", "CoCreateInstance",
                                    FAILED(result) ? result : E_POINTER));
  }
  MfAttributesRef attributes;
  if (const HRESULT result = transform->GetAttributes(attributes.put());
      FAILED(result) || !attributes) {
    return velm::unexpected(failure("decoder attributes", "IMFTransform::GetAttributes",
                                    FAILED(result) ? result : E_POINTER));
  }
  (void)attributes->SetUINT32(MF_LOW_LATENCY, TRUE);

  auto manager = bind_device_manager(*transform.get(), **handles, "enabling hardware decoding");
  if (!manager) return velm::unexpected(std::move(manager.error()));

  MfMediaTypeRef input;
  if (const HRESULT result = MFCreateMediaType(input.put()); FAILED(result) || !input) {
    return velm::unexpected(
        failure("creating a media type", "MFCreateMediaType", FAILED(result) ? result : E_POINTER));
  }
  if (const HRESULT result = input->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video); FAILED(result)) {
    return velm::unexpected(failure("media type", "IMFMediaType::SetGUID(MAJOR_TYPE)", result));
  }
  if (const HRESULT result = input->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264); FAILED(result)) {
    return velm::unexpected(failure("media type", "IMFMediaType::SetGUID(SUBTYPE)", result));
  }
  if (const HRESULT result = transform->SetInputType(0, input.get(), 0); FAILED(result)) {
    return velm::unexpected(
        failure("setting the decoder input type", "IMFTransform::SetInputType", result));
  }
  // The decoder may offer NV12 only once it has seen the stream; the first stream change
  // then chooses it.
  if (auto selected = select_nv12_output(*transform.get()); !selected) {
    return velm::unexpected(std::move(selected.error()));
  }
  (void)transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
  (void)transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
  return std::make_unique<MfH264Decoder>(std::move(transform), std::move(*manager));
}

}  // namespace velm::media::windows_platform
