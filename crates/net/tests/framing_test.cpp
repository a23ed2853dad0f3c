#include "velm/net/framing/framing.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "support/memory_stream.hpp"
#include "velm/net/async/select.hpp"
#include "velm/net/async/sleep.hpp"
#include "velm/proto/common.pb.h"

namespace velm::net {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using testing::MemoryPipe;

Bytes hex(std::string_view text) {
  Bytes out;
  auto digit = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    std::abort();  // a typo in a table must not pass silently
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') continue;
    out.push_back(static_cast<uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
    ++i;
  }
  return out;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes head(Bytes bytes, size_t n) {
  bytes.resize(n);
  return bytes;
}

// A frame whose body is `body_len` bytes of 0xAB (not a valid message; read as a raw body).
Bytes raw_frame(uint64_t body_len) {
  Bytes out;
  for (uint64_t v = body_len;; v >>= 7) {
    if (v < 0x80) {
      out.push_back(static_cast<uint8_t>(v));
      break;
    }
    out.push_back(static_cast<uint8_t>(v | 0x80));
  }
  out.resize(out.size() + body_len, 0xAB);
  return out;
}

proto::DeviceInfo device(std::string name) {
  proto::DeviceInfo info;
  info.set_device_name(std::move(name));
  return info;
}

Bytes message_frame(const google::protobuf::Message& m) {
  Bytes out;
  EXPECT_TRUE(proto::encode_frame(m, UINT64_MAX, out));
  return out;
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> body) {
  auto future = asio::co_spawn(io, std::move(body), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

// What one read_frame call gave, in a comparable form.
struct Outcome {
  std::string kind;  // "frame", "end", "error"
  size_t body_len = 0;
  std::string error;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << o.kind << " " << o.body_len << " '" << o.error << "'";
}

asio::awaitable<Outcome> read_one(FramedReader& reader) {
  auto got = co_await reader.read_frame();
  if (!got) co_return Outcome{"error", 0, got.error().message()};
  if (!*got) co_return Outcome{"end", 0, {}};
  co_return Outcome{"frame", (*got)->size(), {}};
}

TEST(Framing, ReaderTable) {
  struct Case {
    const char* name;
    Bytes input;
    bool finish;       // the peer finishes the stream after `input`
    size_t max_chunk;  // bytes per stream read
    uint64_t limit;
    std::vector<Outcome> want;
  };
  const Outcome end{"end", 0, {}};
  const Case cases[] = {
      {"prefix split across reads", raw_frame(128), true, 1, 65'536, {{"frame", 128, {}}, end}},
      {"two-byte prefix 80 01 announces 128 bytes",
       concat(hex("80 01"), Bytes(128, 1)),
       true,
       SIZE_MAX,
       65'536,
       {{"frame", 128, {}}, end}},
      {"zero-length body", hex("00"), true, SIZE_MAX, 256, {{"frame", 0, {}}, end}},
      {"ten-byte prefix of a small length",
       concat(hex("83 80 80 80 80 80 80 80 80 00"), Bytes(3)),
       true,
       4,
       256,
       {{"frame", 3, {}}, end}},
      {"ten-byte prefix beyond 64 bits",
       hex("FF FF FF FF FF FF FF FF FF 02"),
       false,
       SIZE_MAX,
       65'536,
       {{"error", 0, "malformed frame length prefix"}}},
      {"ten-byte prefix of 2^63",
       hex("80 80 80 80 80 80 80 80 80 01"),
       false,
       SIZE_MAX,
       524'288,
       {{"error", 0, "frame of 9223372036854775808 bytes exceeds the 524288-byte limit"}}},
      {"frame at the limit", raw_frame(65'536), true, 1000, 65'536, {{"frame", 65'536, {}}, end}},
      {"one byte over the limit, body never sent",
       hex("81 80 04"),
       false,
       SIZE_MAX,
       65'536,
       {{"error", 0, "frame of 65537 bytes exceeds the 65536-byte limit"},
        {"error", 0, "frame of 65537 bytes exceeds the 65536-byte limit"}}},
      {"header limit 256",
       hex("AC 02"),
       false,
       SIZE_MAX,
       256,
       {{"error", 0, "frame of 300 bytes exceeds the 256-byte limit"}}},
      {"finished after a frame",
       concat(raw_frame(5), raw_frame(0)),
       true,
       SIZE_MAX,
       256,
       {{"frame", 5, {}}, {"frame", 0, {}}, end, end}},
      {"finished inside a prefix",
       hex("80"),
       true,
       SIZE_MAX,
       256,
       {{"error", 0, "stream ended inside a frame"}}},
      {"finished inside a body",
       head(raw_frame(10), 6),
       true,
       SIZE_MAX,
       256,
       {{"error", 0, "stream ended inside a frame"}}},
      {"finished at once", {}, true, SIZE_MAX, 256, {end}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    MemoryPipe pipe(io.get_executor());
    pipe.set_max_chunk(c.max_chunk);
    pipe.push(c.input);
    if (c.finish) pipe.finish();
    FramedReader reader(pipe.reader(), c.limit);
    for (const Outcome& want : c.want) EXPECT_EQ(run(io, read_one(reader)), want);
  }
}

TEST(Framing, TwoFramesInOneReadNeedOneStreamRead) {
  asio::io_context io;
  MemoryPipe pipe(io.get_executor());
  pipe.push(concat(message_frame(device("first")), message_frame(device("second"))));
  FramedReader reader(pipe.reader(), 256);
  auto first = run(io, reader.read_message<proto::DeviceInfo>());
  auto second = run(io, reader.read_message<proto::DeviceInfo>());
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ((*first)->device_name(), "first");
  EXPECT_EQ((*second)->device_name(), "second");
  EXPECT_EQ(pipe.reads(), 1u);
}

TEST(Framing, StreamErrorsAndBadBodies) {
  asio::io_context io;
  MemoryPipe pipe(io.get_executor());
  // A body that is no DeviceInfo (field 5 with wire type 7), then a good frame.
  pipe.push(concat(hex("01 2F"), message_frame(device("after"))));
  FramedReader reader(pipe.reader(), 256);
  auto bad = run(io, reader.read_message<proto::DeviceInfo>());
  ASSERT_FALSE(bad);
  ASSERT_TRUE(bad.error().get_if<FramedError::Framing>());
  EXPECT_TRUE(bad.error().message().starts_with("invalid frame body: ")) << bad.error().message();
  auto good = run(io, reader.read_message<proto::DeviceInfo>());
  ASSERT_TRUE(good && *good) << (good ? "" : good.error().message());
  EXPECT_EQ((*good)->device_name(), "after");

  pipe.fail(StreamError::reset(7));
  auto io_error = run(io, reader.read_message<proto::DeviceInfo>());
  ASSERT_FALSE(io_error);
  EXPECT_EQ(io_error.error(), FramedError(FramedError::Io{StreamError::reset(7)}));
  EXPECT_EQ(io_error.error().message(), "stream I/O: stream reset by peer: error 7");
}

TEST(Framing, RaisedLimitKeepsBytesBehindTheHeader) {
  asio::io_context io;
  MemoryPipe pipe(io.get_executor());
  const auto header = device("header");
  const auto big = device(std::string(400'000, 'x'));
  pipe.set_max_chunk(100'000);
  pipe.push(concat(message_frame(header), message_frame(big)));
  FramedReader reader(pipe.reader(), 256);
  auto first = run(io, reader.read_frame());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(proto::decode<proto::DeviceInfo>(**first)->device_name(), "header");
  auto refused = run(io, read_one(reader));
  EXPECT_EQ(refused.error, "frame of 400004 bytes exceeds the 256-byte limit");
  reader.set_max_frame_len(524'288);
  auto second = run(io, reader.read_message<proto::DeviceInfo>());
  ASSERT_TRUE(second && *second) << (second ? "" : second.error().message());
  EXPECT_EQ((*second)->device_name().size(), 400'000u);
}

TEST(Framing, CancelledReadResumesWithoutLoss) {
  asio::io_context io;
  MemoryPipe pipe(io.get_executor());
  const Bytes frame = message_frame(device("resumed across a cancelled read"));
  const size_t half = frame.size() / 2;
  pipe.push(Bytes(frame.begin(), frame.begin() + static_cast<long>(half)));
  FramedReader reader(pipe.reader(), 256);

  // The read loses a race against a timer while only half the frame has arrived.
  auto raced = run(io, [&]() -> asio::awaitable<size_t> {
    auto result = co_await select(reader.read_message<proto::DeviceInfo>(), sleep_for(20ms));
    co_return result.index();
  }());
  EXPECT_EQ(raced, 1u);
  EXPECT_EQ(reader.buffered(), half);

  pipe.push(Bytes(frame.begin() + static_cast<long>(half), frame.end()));
  auto resumed = run(io, reader.read_message<proto::DeviceInfo>());
  ASSERT_TRUE(resumed && *resumed);
  EXPECT_EQ((*resumed)->device_name(), "resumed across a cancelled read");
}

TEST(Framing, WriterRefusesOversizedMessagesAndWritesWhole) {
  asio::io_context io;
  MemoryPipe pipe(io.get_executor());
  pipe.set_max_chunk(7);  // every write is partial
  FramedWriter writer(pipe.writer(), 65'536);

  const auto too_big = device(std::string(69'996, 'y'));  // encodes to 70,000 bytes
  ASSERT_EQ(proto::encoded_size(too_big), 70'000u);
  auto refused = run(io, writer.write_message(too_big));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FramedError(FramedError::Framing{
                                 proto::FrameError(proto::FrameError::TooLarge{70'000, 65'536})}));
  EXPECT_TRUE(pipe.contents().empty());

  const auto at_limit = device(std::string(65'532, 'z'));  // encodes to exactly 65,536 bytes
  ASSERT_EQ(proto::encoded_size(at_limit), 65'536u);
  ASSERT_TRUE(run(io, writer.write_message(at_limit)));
  auto body = run(io, writer.write_message_with_body(device("small")));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, proto::encode_to_vector(device("small")));
  EXPECT_EQ(pipe.contents(), concat(message_frame(at_limit), message_frame(device("small"))));

  ASSERT_TRUE(writer.finish());
  auto again = writer.finish();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "stream I/O: stream already closed");
  auto late = run(io, writer.write_message(device("late")));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "stream I/O: stream already closed");
}

TEST(Framing, WriterReportsAWriteThatTakesNothing) {
  asio::io_context io;
  MemoryPipe pipe(io.get_executor());
  pipe.set_max_chunk(0);
  FramedWriter writer(pipe.writer(), 256);
  auto written = run(io, writer.write_message(device("x")));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "stream I/O: stream accepted no bytes");
}

}  // namespace
}  // namespace velm::net
