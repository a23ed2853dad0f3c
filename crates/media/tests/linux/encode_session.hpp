// Test fixture: one libx264 transform driven on the test thread frame by frame (wait for the
// input request, convert, submit, take the packet), over an in-memory image the test draws.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "linux/libav_encoder_backends.hpp"
#include "linux/memory_bgrx_image.hpp"
#include "linux/swscale_converter.hpp"

namespace velm::media::linux_platform::testing {

struct EncodedPacket {
  std::vector<uint8_t> bytes;
  bool keyframe = false;
};

class EncodeSession {
 public:
  EncodeSession(const EncoderSettings& settings, const X264Settings& x264 = {})
      : image_(settings.width, settings.height) {
    auto transform = open_x264_transform(settings, x264);
    EXPECT_TRUE(transform) << (transform ? "" : transform.error().message());
    if (transform) transform_ = std::move(*transform);
    auto converter = SwscaleConverter::create(
        image_, ConverterFormat{settings.width, settings.height, settings.width, settings.height});
    EXPECT_TRUE(converter);
    if (converter) converter_ = std::move(*converter);
    if (converter_) {
      auto slot = converter_->create_slot();
      if (slot) slot_ = std::move(*slot);
    }
    if (transform_) {
      EXPECT_TRUE(transform_->begin_streaming());
    }
  }
  ~EncodeSession() {
    if (transform_) transform_->shutdown();
  }

  bool ready() const { return transform_ && converter_ && slot_; }
  MemoryBgrxImage& image() { return image_; }
  LibavTransform& transform() { return *transform_; }
  // The last converted picture, as the encoder saw it.
  const AVFrame& input() const { return static_cast<const AvInputSlot&>(*slot_).frame(); }

  // Encodes the image as it is now; none (with a test failure) when the transform misbehaves.
  std::optional<EncodedPacket> encode(bool keyframe = false) {
    if (!wait_for(TransformEvent::InputWanted)) return std::nullopt;
    if (keyframe) transform_->force_keyframe();
    if (auto converted = converter_->convert(*slot_); !converted) {
      ADD_FAILURE() << converted.error().message();
      return std::nullopt;
    }
    if (auto fed = transform_->submit_input(*slot_, 0, 0); !fed) {
      ADD_FAILURE() << fed.error().message();
      return std::nullopt;
    }
    if (!wait_for(TransformEvent::OutputReady)) return std::nullopt;
    std::vector<uint8_t> bytes;
    auto output = transform_->take_output(bytes);
    if (!output || !output->has_value()) {
      ADD_FAILURE() << "no packet after OutputReady";
      return std::nullopt;
    }
    return EncodedPacket{std::move(bytes), (*output)->keyframe};
  }

 private:
  bool wait_for(TransformEvent wanted) {
    for (;;) {
      const TransformEvent event = transform_->wait_event();
      if (event == wanted) return true;
      if (event == TransformEvent::Ended) {
        ADD_FAILURE() << "the transform ended";
        return false;
      }
      ADD_FAILURE() << "unexpected event " << static_cast<int>(event);
      return false;
    }
  }

  MemoryBgrxImage image_;
  std::shared_ptr<LibavTransform> transform_;
  std::unique_ptr<SwscaleConverter> converter_;
  std::unique_ptr<EncoderInputSlot> slot_;
};

// PSNR of the luma planes of two pictures of the same size, in dB (99 when identical).
inline double luma_psnr(const AVFrame& a, const AVFrame& b) {
  double squared = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const double d =
          static_cast<double>(a.data[0][y * a.linesize[0] + x]) - b.data[0][y * b.linesize[0] + x];
      squared += d * d;
    }
  }
  const double mse = squared / (double{1} * a.width * a.height);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace velm::media::linux_platform::testing
