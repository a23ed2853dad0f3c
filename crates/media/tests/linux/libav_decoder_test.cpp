// The libavcodec H.264 decoder against libx264's stream: a still desktop sharpens past 35 dB
// over the refine frames, damage is an error the next keyframe recovers from, and a held
// picture is never overwritten by later ones.
#include "linux/libav_decoder.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "linux/av_picture.hpp"
#include "linux/encode_session.hpp"

namespace velm::media::linux_platform {
namespace {

using testing::EncodeSession;
using testing::luma_psnr;

std::unique_ptr<LibavH264Decoder> new_decoder() {
  auto decoder = LibavH264Decoder::create();
  EXPECT_TRUE(decoder) << decoder.error().message();
  return decoder ? std::move(*decoder) : nullptr;
}

const AVFrame& frame_of(const DecodedFrame& decoded) {
  return static_cast<const AvPicture&>(*decoded.picture).frame();
}

TEST(LibavDecoder, AStillDesktopReaches35DbAfterTheRefineFrames) {
  const X264Settings x264;
  EncodeSession session({1920, 1080, 60, 16'000'000}, x264);
  ASSERT_TRUE(session.ready());
  auto decoder = new_decoder();
  ASSERT_TRUE(decoder);
  draw_desktop_like(session.image());
  std::vector<double> psnr;
  for (uint32_t i = 0; i <= x264.keyframe_resubmissions; ++i) {
    auto packet = session.encode(i == 0);
    ASSERT_TRUE(packet);
    auto decoded = decoder->decode(packet->bytes, packet->keyframe);
    ASSERT_TRUE(decoded) << decoded.error().message();
    ASSERT_TRUE(decoded->has_value());
    psnr.push_back(luma_psnr(session.input(), frame_of(**decoded)));
  }
  std::printf("keyframe %.1f dB, after %u refine frames %.1f dB\n", psnr.front(),
              x264.keyframe_resubmissions, psnr.back());
  EXPECT_GE(psnr.back(), 35.0);
  EXPECT_GT(psnr.back(), psnr.front()) << "the resubmissions refine the picture";
}

TEST(LibavDecoder, ADamagedFrameIsAnErrorAndTheNextKeyframeDecodes) {
  EncodeSession session({640, 360, 30, 4'000'000});
  ASSERT_TRUE(session.ready());
  auto decoder = new_decoder();
  ASSERT_TRUE(decoder);
  draw_desktop_like(session.image(), 1);
  auto first = session.encode(true);
  ASSERT_TRUE(first);
  ASSERT_TRUE(decoder->decode(first->bytes, true));

  draw_desktop_like(session.image(), 2);
  auto damaged = session.encode();
  ASSERT_TRUE(damaged);
  ASSERT_GT(damaged->bytes.size(), 200u);
  // Keep the slice header, garble the macroblock data.
  for (size_t i = 40; i < damaged->bytes.size(); i += 3) damaged->bytes[i] ^= 0x5A;
  auto result = decoder->decode(damaged->bytes, false);
  ASSERT_FALSE(result) << "a damaged frame decoded without error";
  EXPECT_NE(result.error().message().find("decoding a frame: "), std::string::npos)
      << result.error().message();

  // Random bytes are no better than garbled ones.
  std::vector<uint8_t> noise(3000);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 7919 >> 3);
  (void)decoder->decode(noise, false);

  draw_desktop_like(session.image(), 3);
  auto keyframe = session.encode(true);
  ASSERT_TRUE(keyframe);
  auto recovered = decoder->decode(keyframe->bytes, true);
  ASSERT_TRUE(recovered) << recovered.error().message();
  ASSERT_TRUE(recovered->has_value());
  // Exactly the picture a decoder that never saw the damage makes of the keyframe.
  auto fresh = new_decoder();
  ASSERT_TRUE(fresh);
  auto clean = fresh->decode(keyframe->bytes, true);
  ASSERT_TRUE(clean && clean->has_value());
  EXPECT_EQ(luma_psnr(frame_of(**clean), frame_of(**recovered)), 99.0);
}

TEST(LibavDecoder, AHeldPictureIsNotOverwrittenByLaterOnes) {
  EncodeSession session({640, 360, 30, 4'000'000});
  ASSERT_TRUE(session.ready());
  auto decoder = new_decoder();
  ASSERT_TRUE(decoder);
  // Keyframes each: the decoder keeps no reference of its own, so A's buffer would be the
  // first one its pool hands out again.
  std::optional<DecodedFrame> held;
  std::vector<uint8_t> held_luma;
  for (uint32_t i = 0; i < 6; ++i) {
    session.image().fill(static_cast<uint8_t>(40 * i), static_cast<uint8_t>(200 - 30 * i), 90);
    draw_desktop_like(session.image(), i);
    auto packet = session.encode(true);
    ASSERT_TRUE(packet);
    auto decoded = decoder->decode(packet->bytes, true);
    ASSERT_TRUE(decoded) << decoded.error().message();
    ASSERT_TRUE(decoded->has_value());
    if (i == 0) {
      held = std::move(**decoded);
      const AVFrame& frame = frame_of(*held);
      for (int y = 0; y < frame.height; ++y) {
        held_luma.insert(held_luma.end(), frame.data[0] + y * frame.linesize[0],
                         frame.data[0] + y * frame.linesize[0] + frame.width);
      }
    }
  }
  const AVFrame& frame = frame_of(*held);
  std::vector<uint8_t> now;
  for (int y = 0; y < frame.height; ++y) {
    now.insert(now.end(), frame.data[0] + y * frame.linesize[0],
               frame.data[0] + y * frame.linesize[0] + frame.width);
  }
  EXPECT_TRUE(now == held_luma) << "picture A changed while held";
}

TEST(LibavDecoder, RefusesAnEmptyFrameAndStaysUsable) {
  auto decoder = new_decoder();
  ASSERT_TRUE(decoder);
  auto empty = decoder->decode({}, false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "decoding a frame: an empty frame");
  EncodeSession session({320, 192, 30, 1'000'000});
  ASSERT_TRUE(session.ready());
  draw_desktop_like(session.image());
  auto packet = session.encode(true);
  ASSERT_TRUE(packet);
  auto decoded = decoder->decode(packet->bytes, true);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_TRUE(decoded->has_value());
}

TEST(LibavDecoder, ThePlatformFactoryGivesAWorkingDecoder) {
  auto decoder = make_ffmpeg_decoder();
  ASSERT_TRUE(decoder) << decoder.error().message();
  EncodeSession session({320, 192, 30, 1'000'000});
  ASSERT_TRUE(session.ready());
  draw_desktop_like(session.image());
  auto packet = session.encode(true);
  ASSERT_TRUE(packet);
  auto decoded = (*decoder)->decode(packet->bytes, true);
  ASSERT_TRUE(decoded) << decoded.error().message();
  ASSERT_TRUE(decoded->has_value());
  EXPECT_EQ((*decoded)->width, 320u);
  EXPECT_EQ((*decoded)->height, 192u);
}

}  // namespace
}  // namespace velm::media::linux_platform
