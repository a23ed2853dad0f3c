// The Direct3D 11 video processor: colour conversion, scaling and rotation on the GPU, from
// the capture's BGRA texture to the encoder's NV12 textures and from the decoder's NV12
// textures to the viewer's back buffer.
#pragma once

#include <cstdint>

#include "velm/media/media_error.hpp"
#include "windows/com_handles.hpp"
#include "windows/d3d11_device.hpp"

namespace velm::media::windows_platform {

enum class ProcessorDirection : uint8_t {
  ToNv12,    // full-range RGB in, studio-range BT.709 YCbCr out (the encoder)
  FromNv12,  // the other way (the presenter)
};

// Made for one input size, one output size and one frame rate.
struct VideoProcessor {
  D3D11VideoDeviceRef video_device;
  D3D11VideoContextRef video_context;
  D3D11VideoProcessorEnumeratorRef enumerator;
  D3D11VideoProcessorRef processor;
  uint32_t input_width = 0;
  uint32_t input_height = 0;
};

// A processor from the input to the output size at max(fps, 1) frames per second: progressive
// frames, automatic processing off, the direction's colour spaces where the context offers
// ID3D11VideoContext1. `rotation` (a D3D11_VIDEO_PROCESSOR_ROTATION) turns stream 0 by a
// multiple of a quarter; a turn the processor cannot do is Unavailable "video processor
// rotation". Errors: "ID3D11VideoDevice", "ID3D11VideoContext", "creating the video
// processor enumerator", "creating the video processor".
MediaResult<VideoProcessor> create_video_processor(
    const D3D11DeviceHandles& device, uint32_t input_width, uint32_t input_height,
    uint32_t output_width, uint32_t output_height, uint32_t fps, ProcessorDirection direction,
    D3D11_VIDEO_PROCESSOR_ROTATION rotation = D3D11_VIDEO_PROCESSOR_ROTATION_IDENTITY);

// A view of `array_slice` of `texture` as the processor's input. Errors: "creating a video
// processor input view", Unavailable "input view".
MediaResult<D3D11VideoProcessorInputViewRef> create_input_view(const VideoProcessor& processor,
                                                               ID3D11Texture2D& texture,
                                                               uint32_t array_slice);

// A view of `texture` as the processor's output. Errors: "creating a video processor output
// view", Unavailable "output view".
MediaResult<D3D11VideoProcessorOutputViewRef> create_output_view(const VideoProcessor& processor,
                                                                 ID3D11Texture2D& texture);

// One pass of stream 0 from `input` into `output`: the whole input to the whole output unless
// rectangles were set; VideoProcessorBlt's result.
HRESULT blit_frame(const VideoProcessor& processor, ID3D11VideoProcessorInputView& input,
                   ID3D11VideoProcessorOutputView& output);

// blit_frame with its failure as "converting a frame".
MediaResult<void> convert_frame(const VideoProcessor& processor,
                                ID3D11VideoProcessorInputView& input,
                                ID3D11VideoProcessorOutputView& output);

}  // namespace velm::media::windows_platform
