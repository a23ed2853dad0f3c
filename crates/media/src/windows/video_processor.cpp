#include "windows/video_processor.hpp"

#include <algorithm>

#include "windows/platform_error.hpp"

namespace velm::media::windows_platform {

MediaResult<VideoProcessor> create_video_processor(const D3D11DeviceHandles& device,
                                                   uint32_t input_width, uint32_t input_height,
                                                   uint32_t output_width, uint32_t output_height,
                                                   uint32_t fps, ProcessorDirection direction,
                                                   D3D11_VIDEO_PROCESSOR_ROTATION rotation) {
  VideoProcessor made;
  made.input_width = input_width;
  made.input_height = input_height;
  if (const HRESULT result = device.device.query(made.video_device); FAILED(result)) {
    return velm::unexpected(platform_error("ID3D11VideoDevice", "QueryInterface", result));
  }
  if (const HRESULT result = device.context.query(made.video_context); FAILED(result)) {
    return velm::unexpected(platform_error("ID3D11VideoContext", "QueryInterface", result));
  }

  const UINT rate = std::max<uint32_t>(fps, 1);
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
  content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
  content.InputFrameRate = DXGI_RATIONAL{rate, 1};
  content.InputWidth = input_width;
  content.InputHeight = input_height;
  content.OutputFrameRate = DXGI_RATIONAL{rate, 1};
  content.OutputWidth = output_width;
  content.OutputHeight = output_height;
  content.Usage = D3D11_VIDEO_USAGE_OPTIMAL_SPEED;
  if (const HRESULT result =
          made.video_device->CreateVideoProcessorEnumerator(&content, made.enumerator.put());
      FAILED(result) || !made.enumerator) {
    return velm::unexpected(platform_error("creating the video processor enumerator",
                                           "ID3D11VideoDevice::CreateVideoProcessorEnumerator",
                                           FAILED(result) ? result : E_POINTER));
  }
  if (const HRESULT result =
          made.video_device->CreateVideoProcessor(made.enumerator.get(), 0, made.processor.put());
      FAILED(result) || !made.processor) {
    return velm::unexpected(platform_error("creating the video processor",
                                           "ID3D11VideoDevice::CreateVideoProcessor",
                                           FAILED(result) ? result : E_POINTER));
  }

  ID3D11VideoProcessor* processor = made.processor.get();
  D3D11VideoContext1Ref context1;
  if (SUCCEEDED(made.video_context.query(context1))) {
    const bool to_nv12 = direction == ProcessorDirection::ToNv12;
    const DXGI_COLOR_SPACE_TYPE rgb = DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709;
    const DXGI_COLOR_SPACE_TYPE yuv = DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709;
    context1->VideoProcessorSetStreamColorSpace1(processor, 0, to_nv12 ? rgb : yuv);
    context1->VideoProcessorSetOutputColorSpace1(processor, to_nv12 ? yuv : rgb);
  }
  made.video_context->VideoProcessorSetStreamFrameFormat(processor, 0,
                                                         D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
  made.video_context->VideoProcessorSetStreamAutoProcessingMode(processor, 0, FALSE);

  if (rotation != D3D11_VIDEO_PROCESSOR_ROTATION_IDENTITY) {
    // Without the turn a display in portrait would be encoded lying on its side.
    D3D11_VIDEO_PROCESSOR_CAPS caps{};
    if (FAILED(made.enumerator->GetVideoProcessorCaps(&caps)) ||
        (caps.FeatureCaps & D3D11_VIDEO_PROCESSOR_FEATURE_CAPS_ROTATION) == 0) {
      return velm::unexpected(unavailable("video processor rotation"));
    }
    made.video_context->VideoProcessorSetStreamRotation(processor, 0, TRUE, rotation);
  }
  return made;
}

MediaResult<D3D11VideoProcessorInputViewRef> create_input_view(const VideoProcessor& processor,
                                                               ID3D11Texture2D& texture,
                                                               uint32_t array_slice) {
  D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC description{};
  description.FourCC = 0;
  description.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
  description.Texture2D.MipSlice = 0;
  description.Texture2D.ArraySlice = array_slice;
  D3D11VideoProcessorInputViewRef view;
  if (const HRESULT result = processor.video_device->CreateVideoProcessorInputView(
          &texture, processor.enumerator.get(), &description, view.put());
      FAILED(result)) {
    return velm::unexpected(platform_error("creating a video processor input view",
                                           "ID3D11VideoDevice::CreateVideoProcessorInputView",
                                           result));
  }
  if (!view) return velm::unexpected(unavailable("input view"));
  return view;
}

MediaResult<D3D11VideoProcessorOutputViewRef> create_output_view(const VideoProcessor& processor,
                                                                 ID3D11Texture2D& texture) {
  D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC description{};
  description.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
  description.Texture2D.MipSlice = 0;
  D3D11VideoProcessorOutputViewRef view;
  if (const HRESULT result = processor.video_device->CreateVideoProcessorOutputView(
          &texture, processor.enumerator.get(), &description, view.put());
      FAILED(result)) {
    return velm::unexpected(platform_error("creating a video processor output view",
                                           "ID3D11VideoDevice::CreateVideoProcessorOutputView",
                                           result));
  }
  if (!view) return velm::unexpected(unavailable("output view"));
  return view;
}

HRESULT blit_frame(const VideoProcessor& processor, ID3D11VideoProcessorInputView& input,
                   ID3D11VideoProcessorOutputView& output) {
  D3D11_VIDEO_PROCESSOR_STREAM stream{};
  stream.Enable = TRUE;
  stream.OutputIndex = 0;
  stream.InputFrameOrField = 0;
  stream.PastFrames = 0;
  stream.FutureFrames = 0;
  stream.pInputSurface = &input;
  return processor.video_context->VideoProcessorBlt(processor.processor.get(), &output, 0, 1,
                                                    &stream);
}

MediaResult<void> convert_frame(const VideoProcessor& processor,
                                ID3D11VideoProcessorInputView& input,
                                ID3D11VideoProcessorOutputView& output) {
  if (const HRESULT result = blit_frame(processor, input, output); FAILED(result)) {
    return velm::unexpected(
        platform_error("converting a frame", "ID3D11VideoContext::VideoProcessorBlt", result));
  }
  return {};
}

}  // namespace velm::media::windows_platform
