#include "linux/libav_encoder_backends.hpp"

#include <dlfcn.h>

#include <climits>
#include <filesystem>
#include <string>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/hwcontext.h>
}

#include "linux/memory_bgrx_image.hpp"
#include "linux/swscale_converter.hpp"

namespace velm::media::linux_platform {
namespace {

constexpr const char* kCreating = "creating the encoder";

struct AvDictionaryFree {
  void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};
using AvDictionaryPtr = std::unique_ptr<AVDictionary, AvDictionaryFree>;

int64_t vbv_bits(uint32_t bitrate, uint32_t intervals, uint32_t fps) {
  return int64_t{bitrate} * intervals / (fps == 0 ? 1 : fps);
}

// A context with what every backend shares: size, frame rate, rate control, no B-frames,
// BT.709 limited range signalled in the stream.
MediaResult<AvCodecContextPtr> new_context(const char* codec_name, const EncoderSettings& settings,
                                           uint32_t vbv_frame_intervals) {
  const AVCodec* codec = avcodec_find_encoder_by_name(codec_name);
  if (codec == nullptr)
    return velm::unexpected(unavailable(std::string(codec_name) + " in libavcodec"));
  AvCodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context)
    return velm::unexpected(av_failure(kCreating, "avcodec_alloc_context3", AVERROR(ENOMEM)));
  const int fps = static_cast<int>(settings.fps == 0 ? 1 : settings.fps);
  context->width = static_cast<int>(settings.width);
  context->height = static_cast<int>(settings.height);
  context->time_base = AVRational{1, fps};
  context->framerate = AVRational{fps, 1};
  context->pix_fmt = AV_PIX_FMT_NV12;
  context->bit_rate = settings.bitrate;
  context->rc_max_rate = settings.bitrate;
  context->rc_buffer_size =
      static_cast<int>(vbv_bits(settings.bitrate, vbv_frame_intervals, settings.fps));
  context->max_b_frames = 0;
  context->color_range = AVCOL_RANGE_MPEG;
  context->colorspace = AVCOL_SPC_BT709;
  context->color_primaries = AVCOL_PRI_BT709;
  context->color_trc = AVCOL_TRC_BT709;
  return context;
}

MediaResult<void> open_context(AVCodecContext& context, AVDictionary* options) {
  AvDictionaryPtr owned(options);
  AVDictionary* left = owned.release();
  const int code = avcodec_open2(&context, context.codec, &left);
  av_dict_free(&left);
  if (code < 0) return velm::unexpected(av_failure(kCreating, "avcodec_open2", code));
  return {};
}

MediaResult<std::unique_ptr<CapturedImage>> desktop_probe_image(uint32_t width, uint32_t height) {
  auto image = std::make_unique<MemoryBgrxImage>(width, height);
  draw_desktop_like(*image);
  return std::unique_ptr<CapturedImage>(std::move(image));
}

MediaResult<std::unique_ptr<FrameConverter>> nv12_converter(const CapturedImage& image,
                                                            uint32_t capture_width,
                                                            uint32_t capture_height,
                                                            const EncoderSettings& settings) {
  const auto* bgrx = dynamic_cast<const BgrxImage*>(&image);
  if (bgrx == nullptr) {
    return velm::unexpected(platform_failure("creating the frame converter", "not a BGRX image"));
  }
  auto converter = SwscaleConverter::create(
      *bgrx, ConverterFormat{capture_width, capture_height, settings.width, settings.height,
                             AV_PIX_FMT_NV12, kConverterThreads});
  if (!converter) return velm::unexpected(std::move(converter.error()));
  return std::unique_ptr<FrameConverter>(std::move(*converter));
}

// What the three backends share: the converter and the probe image.
class LibavBackend : public EncoderBackend {
 public:
  MediaResult<std::unique_ptr<FrameConverter>> create_converter(
      const GpuDevice&, const CapturedImage& image, uint32_t capture_width, uint32_t capture_height,
      const EncoderSettings& settings) override {
    return nv12_converter(image, capture_width, capture_height, settings);
  }
  MediaResult<std::unique_ptr<CapturedImage>> create_probe_image(const GpuDevice&, uint32_t width,
                                                                 uint32_t height) override {
    return desktop_probe_image(width, height);
  }
};

// Hardware encoders: the same low-latency shape, keyframes only when forced.
constexpr int kInfiniteGop = INT_MAX / 2;
constexpr uint32_t kHardwareVbvIntervals = 4;

class X264Backend final : public LibavBackend {
 public:
  explicit X264Backend(X264Settings settings) : settings_(std::move(settings)) {}
  std::string name() const override { return "x264"; }
  uint32_t keyframe_resubmissions() const override { return settings_.keyframe_resubmissions; }
  MediaResult<std::shared_ptr<AsyncTransform>> create_transform(
      const GpuDevice&, const EncoderSettings& settings) override {
    auto transform = open_x264_transform(settings, settings_);
    if (!transform) return velm::unexpected(std::move(transform.error()));
    return std::shared_ptr<AsyncTransform>(std::move(*transform));
  }

 private:
  X264Settings settings_;
};

class VaapiBackend final : public LibavBackend {
 public:
  std::string name() const override { return "vaapi"; }
  MediaResult<std::shared_ptr<AsyncTransform>> create_transform(
      const GpuDevice&, const EncoderSettings& settings) override {
    std::string node;
    std::error_code error;
    for (int minor = 128; minor < 192 && node.empty(); ++minor) {
      const std::string path = "/dev/dri/renderD" + std::to_string(minor);
      if (std::filesystem::exists(path, error)) node = path;
    }
    if (node.empty()) return velm::unexpected(unavailable("DRM render node"));
    AVBufferRef* device = nullptr;
    if (int code =
            av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0);
        code < 0) {
      return velm::unexpected(av_failure(kCreating, "av_hwdevice_ctx_create", code));
    }
    AvBufferRefPtr device_ref(device);
    AvBufferRefPtr frames(av_hwframe_ctx_alloc(device_ref.get()));
    if (!frames)
      return velm::unexpected(av_failure(kCreating, "av_hwframe_ctx_alloc", AVERROR(ENOMEM)));
    auto* pool = reinterpret_cast<AVHWFramesContext*>(frames->data);
    pool->format = AV_PIX_FMT_VAAPI;
    pool->sw_format = AV_PIX_FMT_NV12;
    pool->width = static_cast<int>(settings.width);
    pool->height = static_cast<int>(settings.height);
    pool->initial_pool_size = 4;
    if (int code = av_hwframe_ctx_init(frames.get()); code < 0) {
      return velm::unexpected(av_failure(kCreating, "av_hwframe_ctx_init", code));
    }
    auto context = new_context("h264_vaapi", settings, kHardwareVbvIntervals);
    if (!context) return velm::unexpected(std::move(context.error()));
    (*context)->pix_fmt = AV_PIX_FMT_VAAPI;
    (*context)->gop_size = kInfiniteGop;
    (*context)->hw_frames_ctx = av_buffer_ref(frames.get());
    AVDictionary* options = nullptr;
    av_dict_set(&options, "rc_mode", "CBR", 0);
    av_dict_set(&options, "async_depth", "1", 0);
    if (auto opened = open_context(**context, options); !opened) {
      return velm::unexpected(std::move(opened.error()));
    }
    return std::shared_ptr<AsyncTransform>(std::make_shared<LibavTransform>(
        std::move(*context), std::move(frames),
        LibavRateControl{false, kHardwareVbvIntervals, settings.fps}));
  }
};

class NvencBackend final : public LibavBackend {
 public:
  std::string name() const override { return "nvenc"; }
  MediaResult<std::shared_ptr<AsyncTransform>> create_transform(
      const GpuDevice&, const EncoderSettings& settings) override {
    // libavcodec loads the driver itself; asking first gives a clear reason where it is missing.
    void* cuda = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (cuda == nullptr) return velm::unexpected(unavailable("CUDA driver library (libcuda.so.1)"));
    dlclose(cuda);
    auto context = new_context("h264_nvenc", settings, kHardwareVbvIntervals);
    if (!context) return velm::unexpected(std::move(context.error()));
    (*context)->gop_size = kInfiniteGop;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", "p1", 0);
    av_dict_set(&options, "tune", "ull", 0);
    av_dict_set(&options, "zerolatency", "1", 0);
    av_dict_set(&options, "delay", "0", 0);
    av_dict_set(&options, "forced-idr", "1", 0);
    av_dict_set(&options, "rc", "cbr", 0);
    if (auto opened = open_context(**context, options); !opened) {
      return velm::unexpected(std::move(opened.error()));
    }
    return std::shared_ptr<AsyncTransform>(std::make_shared<LibavTransform>(
        std::move(*context), nullptr,
        LibavRateControl{false, kHardwareVbvIntervals, settings.fps}));
  }
};

}  // namespace

std::string x264_params(const X264Settings& settings) {
  std::string params;
  if (!settings.periodic_keyframes) params = "keyint=infinite:scenecut=0";
  return params;
}

MediaResult<std::shared_ptr<LibavTransform>> open_x264_transform(const EncoderSettings& settings,
                                                                 const X264Settings& x264) {
  auto context = new_context("libx264", settings, x264.vbv_frame_intervals);
  if (!context) return velm::unexpected(std::move(context.error()));
  AVCodecContext& codec = **context;
  codec.max_b_frames = x264.b_frames;
  // libav's own interval would override x264's; -1 leaves it to the params below.
  codec.gop_size = x264.periodic_keyframes ? codec.gop_size : -1;
  codec.thread_count = x264.threads;
  codec.thread_type = FF_THREAD_SLICE;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", x264.preset.c_str(), 0);
  av_dict_set(&options, "tune", x264.tune.c_str(), 0);
  av_dict_set(&options, "forced-idr", x264.forced_idr ? "1" : "0", 0);
  if (const std::string params = x264_params(x264); !params.empty()) {
    av_dict_set(&options, "x264-params", params.c_str(), 0);
  }
  if (auto opened = open_context(codec, options); !opened) {
    return velm::unexpected(std::move(opened.error()));
  }
  return std::make_shared<LibavTransform>(
      std::move(*context), nullptr, LibavRateControl{true, x264.vbv_frame_intervals, settings.fps});
}

std::unique_ptr<EncoderBackend> make_vaapi_backend() { return std::make_unique<VaapiBackend>(); }
std::unique_ptr<EncoderBackend> make_nvenc_backend() { return std::make_unique<NvencBackend>(); }
std::unique_ptr<EncoderBackend> make_x264_backend(X264Settings settings) {
  return std::make_unique<X264Backend>(std::move(settings));
}

std::vector<std::unique_ptr<EncoderBackend>> linux_encoder_backends() {
  std::vector<std::unique_ptr<EncoderBackend>> backends;
  backends.push_back(make_vaapi_backend());
  backends.push_back(make_nvenc_backend());
  backends.push_back(make_x264_backend());
  return backends;
}

}  // namespace velm::media::linux_platform
