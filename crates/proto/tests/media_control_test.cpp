#include "velm/proto/media_control.hpp"

#include <gtest/gtest.h>

#include "hex_bytes.hpp"

namespace velm::proto {
namespace {

using testing::Bytes;
using testing::hex;
using testing::to_hex;

// A MediaControlMessage whose body is exactly `body_len` bytes (at least 8): a
// VideoStreamConfig carrying only codec_config, both lengths three-byte varints.
MediaControlMessage message_of_body_size(size_t body_len) {
  VideoStreamConfig config;
  config.set_codec_config(std::string(body_len - 8, 'x'));
  return make_media_control_message(std::move(config));
}

TEST(MediaControlFrames, BodyOf65536BytesPassesAnd65537Fails) {
  const MediaControlMessage fits = message_of_body_size(65'536);
  ASSERT_EQ(encoded_size(fits), 65'536u);
  Bytes stream;
  ASSERT_TRUE(write_media_control_message(fits, stream));
  EXPECT_EQ(to_hex(std::span(stream).first(3)), "80 80 04");
  auto read = read_media_control_message(stream);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->frame_size, stream.size());
  EXPECT_TRUE(testing::same_message((*read)->message, fits));

  const MediaControlMessage too_big = message_of_body_size(65'537);
  ASSERT_EQ(encoded_size(too_big), 65'537u);
  Bytes untouched = hex("01 02");
  auto write = write_media_control_message(too_big, untouched);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), FrameError(FrameError::TooLarge{65'537, 65'536}));
  EXPECT_EQ(to_hex(untouched), "01 02");

  // The reader refuses the same length from its prefix alone.
  auto refused = read_media_control_message(hex("81 80 04"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FrameError(FrameError::TooLarge{65'537, 65'536}));
}

TEST(MediaControlFrames, StreamHeaderGoesThroughTheSameFunctions) {
  Bytes stream;
  ASSERT_TRUE(write_media_control_message(make_stream_header(StreamKind::MediaControl), stream));
  ASSERT_TRUE(write_media_control_message(make_media_control_message(make_keyframe_request(
                                              VideoStreamConfig(), KeyframeReason::DecoderFailed)),
                                          stream));
  EXPECT_EQ(to_hex(stream), "02 08 02 04 1A 02 10 02");

  // The host reads the header with its 256-byte limit, then the rest with the stream's.
  auto header = read_media_control_message<StreamHeader>(stream, kStreamHeaderMaxFrameLen);
  ASSERT_TRUE(header && *header);
  EXPECT_TRUE(check_stream_header((*header)->message, StreamKind::MediaControl));
  auto next = read_media_control_message(std::span(stream).subspan((*header)->frame_size));
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->message.keyframerequest().reason(), KeyframeReason::DecoderFailed);

  const Bytes long_header = hex("81 02");  // 257 bytes declared
  auto refused = read_media_control_message<StreamHeader>(long_header, kStreamHeaderMaxFrameLen);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FrameError(FrameError::TooLarge{257, 256}));
}

TEST(MediaControlFrames, IncompleteFramesNeedMoreData) {
  for (const char* bytes : {"", "80", "05 12 03", "82 01 12"}) {
    SCOPED_TRACE(bytes);
    auto read = read_media_control_message(hex(bytes));
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read);
  }
}

TEST(MediaControlMessages, DecodesBodiesByTheMergeRules) {
  struct Case {
    const char* name;
    const char* body;
    MediaControlMessage want;
  };
  auto config = [](uint32_t width, uint32_t height) {
    VideoStreamConfig c;
    c.set_width(width);
    c.set_height(height);
    return make_media_control_message(std::move(c));
  };
  auto capabilities = [](std::initializer_list<int> codecs) {
    MediaCapabilities c;
    for (int codec : codecs) c.add_audio_codecs(static_cast<AudioCodec::Value>(codec));
    return make_media_control_message(std::move(c));
  };
  KeyframeRequest negative;
  negative.set_reason(static_cast<KeyframeReason::Value>(-1));
  const Case cases[] = {
      {"zero-length body: no kind", "", MediaControlMessage()},
      {"a later member replaces an earlier one", "12 02 30 05 1A 02 08 04",
       make_media_control_message([] {
         KeyframeRequest r;
         r.set_stream_id(4);
         return r;
       }())},
      {"the same member twice merges, later scalars win", "12 04 30 05 38 03 12 02 30 07",
       config(7, 3)},
      {"field numbers 10 and above are skipped", "52 00 58 01 A2 06 00", MediaControlMessage()},
      {"audio_codecs packed", "0A 04 1A 02 01 02", capabilities({1, 2})},
      {"audio_codecs unpacked", "0A 04 18 01 18 02", capabilities({1, 2})},
      {"reason -1 in ten bytes", "1A 0B 10 FF FF FF FF FF FF FF FF FF 01",
       make_media_control_message(negative)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = decode<MediaControlMessage>(hex(c.body));
    ASSERT_TRUE(message) << message.error().message();
    EXPECT_TRUE(testing::same_message(*message, c.want)) << to_text(*message);
  }
  EXPECT_EQ(to_hex(encode_to_vector(make_media_control_message(negative))),
            "1A 0B 10 FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(to_hex(encode_to_vector(capabilities({1, 2}))), "0A 04 1A 02 01 02");
}

TEST(MediaControlMessages, DecodeErrorNamesMemberAndField) {
  // VideoStreamConfig.width as a length-delimited field.
  auto read = read_media_control_message(hex("04 12 02 32 00"));
  ASSERT_FALSE(read);
  const auto* decode = read.error().get_if<FrameError::Decode>();
  ASSERT_NE(decode, nullptr);
  EXPECT_EQ(decode->frame_size, 5u);
  const std::vector<DecodePathStep> path = {{"VideoStreamConfig", "width"},
                                            {"MediaControlMessage", "kind"}};
  EXPECT_EQ(decode->error.path(), path);
}

TEST(MediaControlMessages, HostConfigurationCarriesTheFixedStreamValues) {
  const VideoStreamConfig config = make_video_stream_config(1, 0, 1920, 1080, 60, "encoder");
  EXPECT_EQ(to_hex(encode_to_vector(config)),
            "08 01 18 01 20 01 28 08 30 80 0F 38 B8 08 40 3C 48 01 62 07 65 6E 63 6F 64 65 72");
}

TEST(MediaControlMessages, ViewerFindsTheRemoteDisplayOfTheStream) {
  DisplayList displays;
  auto add = [&](uint32_t id, int32_t x, int32_t y, uint32_t w, uint32_t h) {
    DisplayInfo* d = displays.add_displays();
    d->set_display_id(id);
    d->set_x(x);
    d->set_y(y);
    d->set_width(w);
    d->set_height(h);
  };
  add(0, 0, 0, 2560, 1440);
  add(1, -1920, 120, 1920, 1080);
  add(1, 5000, 0, 10, 10);  // a duplicate id: the first entry counts

  struct Case {
    uint32_t stream_id;
    DisplayRect want;
  };
  const Case cases[] = {
      {0, {0, 0, 2560, 1440}},
      {1, {-1920, 120, 1920, 1080}},
      {7, {0, 0, 1280, 720}},  // no such display: the configuration's size at 0, 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream_id);
    const VideoStreamConfig config = make_video_stream_config(c.stream_id, 1, 1280, 720, 60, "");
    EXPECT_EQ(remote_display_rect(displays, config), c.want);
  }
}

}  // namespace
}  // namespace velm::proto
