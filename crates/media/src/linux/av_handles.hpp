// One owning alias per libav handle, each bound to its release function, and the error text of
// a failed libav call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "velm/media/media_error.hpp"

namespace velm::media::linux_platform {

struct AvCodecContextFree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using AvCodecContextPtr = std::unique_ptr<AVCodecContext, AvCodecContextFree>;

struct AvFrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using AvFramePtr = std::unique_ptr<AVFrame, AvFrameFree>;

struct AvPacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using AvPacketPtr = std::unique_ptr<AVPacket, AvPacketFree>;

struct SwsContextFree {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextFree>;

struct AvBufferRefFree {
  void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};
using AvBufferRefPtr = std::unique_ptr<AVBufferRef, AvBufferRefFree>;

// libav's text for an AVERROR code ("Invalid argument").
inline std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// "{context}: {call}: {AVERROR text}".
inline MediaError av_failure(std::string context, std::string_view call, int code) {
  return platform_failure(std::move(context), std::string(call) + ": " + av_error_text(code));
}

}  // namespace velm::media::linux_platform
