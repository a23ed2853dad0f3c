// The libavcodec encoder backends: the transform conformance suite over each compiled-in
// backend (hardware ones skip where this machine lacks them), then libx264's own behaviour read
// back through the decoder: keyframes on request, bit-rate changes, the settings in force.
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "linux/av_picture.hpp"
#include "linux/encode_session.hpp"
#include "linux/libav_decoder.hpp"
#include "linux/libav_encoder_backends.hpp"
#include "linux/memory_bgrx_image.hpp"
#include "linux/swscale_converter.hpp"
#include "support/async_transform_conformance.hpp"
#include "support/media_log_capture.hpp"

namespace velm::media::linux_platform {
namespace {

using media::testing::TransformConformanceSubject;
using testing::EncodeSession;

TransformConformanceSubject subject(std::string label, std::unique_ptr<EncoderBackend> (*make)(),
                                    bool hardware) {
  TransformConformanceSubject result{std::move(label), [make] { return make(); },
                                     [] {
                                       return GpuDevice{"software", 0, {}, nullptr};
                                     }};
  result.skip_without_transform = hardware;
  return result;
}

std::unique_ptr<EncoderBackend> x264() { return make_x264_backend(); }

VELM_INSTANTIATE_TRANSFORM_CONFORMANCE(Linux, subject("Vaapi", make_vaapi_backend, true),
                                       subject("Nvenc", make_nvenc_backend, true),
                                       subject("X264", x264, false));

std::unique_ptr<LibavH264Decoder> new_decoder() {
  auto decoder = LibavH264Decoder::create();
  EXPECT_TRUE(decoder) << decoder.error().message();
  return decoder ? std::move(*decoder) : nullptr;
}

TEST(X264Transform, NamesItselfAndGivesOnePacketPerFrameAtOnce) {
  EncodeSession session({320, 192, 30, 2'000'000});
  ASSERT_TRUE(session.ready());
  EXPECT_EQ(session.transform().name(), "libx264");
  for (uint32_t i = 0; i < 5; ++i) {
    draw_desktop_like(session.image(), i);
    auto packet = session.encode();
    ASSERT_TRUE(packet) << "frame " << i;
    EXPECT_FALSE(packet->bytes.empty());
  }
}

TEST(X264Transform, AForcedKeyframeIsAnIdrThatAFreshDecoderDecodesAlone) {
  EncodeSession session({640, 360, 30, 4'000'000});
  ASSERT_TRUE(session.ready());
  std::vector<testing::EncodedPacket> packets;
  for (uint32_t i = 0; i < 12; ++i) {
    draw_desktop_like(session.image(), i);
    auto packet = session.encode(i == 8);
    ASSERT_TRUE(packet);
    packets.push_back(std::move(*packet));
  }
  EXPECT_FALSE(packets[7].keyframe);
  ASSERT_TRUE(packets[8].keyframe);
  // An IDR access unit carries NAL type 5 (after SPS/PPS); a recovery-point I frame would not.
  bool idr = false;
  const auto& bytes = packets[8].bytes;
  for (size_t i = 0; i + 3 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0x1F) == 5) {
      idr = true;
    }
  }
  EXPECT_TRUE(idr);

  // A decoder that never saw the stream's start decodes the keyframe and what follows.
  auto decoder = new_decoder();
  ASSERT_TRUE(decoder);
  for (size_t i = 8; i < packets.size(); ++i) {
    auto decoded = decoder->decode(packets[i].bytes, packets[i].keyframe);
    ASSERT_TRUE(decoded) << "packet " << i << ": " << decoded.error().message();
    ASSERT_TRUE(decoded->has_value()) << "packet " << i;
    EXPECT_EQ((*decoded)->width, 640u);
    EXPECT_EQ((*decoded)->height, 360u);
  }
}

TEST(X264Transform, ABitrateChangeShowsInTheSizesOfABusySequence) {
  EncodeSession session({1280, 720, 30, 16'000'000});
  ASSERT_TRUE(session.ready());
  const auto mean_size = [&](uint32_t first, uint32_t count) {
    size_t total = 0;
    for (uint32_t i = first; i < first + count; ++i) {
      draw_desktop_like(session.image(), i);  // every frame new text: the encoder is starved
      auto packet = session.encode();
      EXPECT_TRUE(packet);
      if (packet) total += packet->bytes.size();
    }
    return total / count;
  };
  mean_size(0, 10);  // past the first keyframe
  const size_t at_16 = mean_size(10, 15);
  ASSERT_TRUE(session.transform().set_bitrate(4'000'000));
  mean_size(25, 5);  // the buffer drains
  const size_t at_4 = mean_size(30, 15);
  // 16 Mbit/s at 30 fps is 66.7 KB a frame; 4 Mbit/s is 16.7 KB.
  EXPECT_GT(at_16, 40'000u);
  EXPECT_LT(at_4, 25'000u);
  EXPECT_LT(at_4 * 2, at_16) << "16 Mbit/s: " << at_16 << " B, 4 Mbit/s: " << at_4 << " B";
}

TEST(X264Transform, TheSettingsAreInForceInTheDecodedStream) {
  EncodeSession session({640, 360, 30, 4'000'000});
  ASSERT_TRUE(session.ready());
  auto decoder = new_decoder();
  ASSERT_TRUE(decoder);
  int keyframes = 0;
  // Far past libav's default interval of 12 and x264's of 250, with every frame new.
  for (uint32_t i = 0; i < 300; ++i) {
    draw_desktop_like(session.image(), i % 7 == 0 ? 1000 + i : i / 7);
    auto packet = session.encode();
    ASSERT_TRUE(packet) << "frame " << i;
    if (packet->keyframe) ++keyframes;
    auto decoded = decoder->decode(packet->bytes, packet->keyframe);
    ASSERT_TRUE(decoded) << decoded.error().message();
    // No reordering: each packet gives its own picture at once.
    ASSERT_TRUE(decoded->has_value()) << "frame " << i;
    const AVFrame& frame = static_cast<const AvPicture&>(*(*decoded)->picture).frame();
    EXPECT_NE(frame.pict_type, AV_PICTURE_TYPE_B);
    if (i == 0) {
      EXPECT_EQ(frame.color_range, AVCOL_RANGE_MPEG);
      EXPECT_EQ(frame.colorspace, AVCOL_SPC_BT709);
      EXPECT_EQ(frame.color_primaries, AVCOL_PRI_BT709);
      EXPECT_EQ(frame.color_trc, AVCOL_TRC_BT709);
    }
  }
  EXPECT_EQ(keyframes, 1) << "keyframes only when forced";
  EXPECT_EQ(decoder->context().has_b_frames, 0);
}

TEST(X264Transform, ErrorsNameTheStepAndTheCall) {
  auto unopenable = open_x264_transform({0, 0, 30, 1'000'000}, X264Settings{});
  ASSERT_FALSE(unopenable);
  EXPECT_EQ(unopenable.error().message(), "creating the encoder: avcodec_open2: Invalid argument");

  // A slot of another size is refused before the encoder could read past it.
  auto transform = open_x264_transform({320, 192, 30, 1'000'000}, X264Settings{});
  ASSERT_TRUE(transform) << transform.error().message();
  MemoryBgrxImage image(160, 96);
  auto converter = SwscaleConverter::create(image, ConverterFormat{160, 96, 160, 96});
  ASSERT_TRUE(converter);
  auto slot = (*converter)->create_slot();
  ASSERT_TRUE(slot);
  auto early = (*transform)->submit_input(**slot, 0, 0);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(),
            "submitting a frame: a slot of 160x96 for an encoder of 320x192");
  (*transform)->shutdown();
}

TEST(LinuxEncoderBackends, TheFactoryLogsItsChoiceAndWhyEarlierBackendsWereSkipped) {
  media::testing::MediaLogCapture log("velm_media::windows::mf");
  auto backends = linux_encoder_backends();
  std::vector<std::string> names;
  for (const auto& backend : backends) names.push_back(backend->name());
  ASSERT_EQ(names, (std::vector<std::string>{"vaapi", "nvenc", "x264"}));
  EXPECT_EQ(backends.back()->keyframe_resubmissions(), 30u);

  EncoderFactory factory(std::move(backends));
  auto chosen = factory.choose_backend(GpuDevice{"software", 0, {}, nullptr});
  ASSERT_TRUE(chosen) << chosen.error().message();
  const std::string text = log.text();
  EXPECT_NE(text.find("backend=" + (*chosen)->name()), std::string::npos) << text;
  for (const std::string& name : names) {
    if (name == (*chosen)->name()) break;
    EXPECT_NE(text.find(name + ": "), std::string::npos)
        << "no reason for " << name << ": " << text;
  }
}

}  // namespace
}  // namespace velm::media::linux_platform
