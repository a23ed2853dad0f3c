#include "velm/core/session/control_stream.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "support/memory_stream.hpp"
#include "velm/proto/codec.hpp"
#include "velm/proto/session_control.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using net::testing::MemoryPipe;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> body) {
  auto future = asio::co_spawn(io, std::move(body), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

Bytes prefix(uint64_t len) {
  Bytes out;
  for (;;) {
    if (len < 0x80) {
      out.push_back(static_cast<uint8_t>(len));
      return out;
    }
    out.push_back(static_cast<uint8_t>(len | 0x80));
    len >>= 7;
  }
}

Bytes frame_of(const Bytes& body) {
  Bytes out = prefix(body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

proto::ControlMessage approval(uint32_t timeout_ms) {
  proto::ApprovalPending pending;
  pending.set_timeout_ms(timeout_ms);
  return proto::make_control_message(pending);
}

// A CursorShape message whose encoding is exactly `size` bytes.
proto::ControlMessage message_of_size(size_t size) {
  proto::CursorShape shape;
  shape.set_width(1);
  size_t rgba = size;
  for (int i = 0; i < 8; ++i) {
    shape.mutable_rgba()->assign(rgba, '\x7f');
    const size_t now = proto::encoded_size(proto::make_control_message(shape));
    if (now == size) break;
    rgba = rgba + size - now;
  }
  return proto::make_control_message(shape);
}

class ControlStreamIo : public ::testing::Test {
 protected:
  asio::io_context io;
  MemoryPipe pipe{io.get_executor()};
  net::FramedReader reader{pipe.reader(), kControlFrameLimit};

  velm::expected<ReceivedControl, SessionError> read(std::chrono::nanoseconds limit = 10s) {
    return run(io, read_control_message(reader, limit));
  }
};

TEST_F(ControlStreamIo, ReadsMessagesThenClosedAtTheEnd) {
  const Bytes body = proto::encode_to_vector(approval(60'000));
  pipe.push(frame_of(body));
  pipe.push(frame_of(body));
  pipe.finish();
  for (int i = 0; i < 2; ++i) {
    auto got = read();
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(got->message.approvalpending().timeout_ms(), 60'000u);
    EXPECT_EQ(*got->body, body);
  }
  auto end = read();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), SessionError(SessionError::Closed{}));
}

TEST_F(ControlStreamIo, TimesOutWithoutLosingTheStream) {
  const auto started = std::chrono::steady_clock::now();
  auto got = read(30ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), SessionError(SessionError::Timeout{}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);

  // Half a frame arrives, then the limit passes; the rest later completes the same frame.
  const Bytes frame = frame_of(proto::encode_to_vector(approval(7)));
  pipe.push(Bytes(frame.begin(), frame.begin() + 2));
  EXPECT_EQ(read(20ms).error(), SessionError(SessionError::Timeout{}));
  pipe.push(Bytes(frame.begin() + 2, frame.end()));
  auto later = read(1s);
  ASSERT_TRUE(later.has_value()) << later.error().debug();
  EXPECT_EQ(later->message.approvalpending().timeout_ms(), 7u);

  // A limit that cannot be added to the current time means no limit.
  pipe.push(frame);
  EXPECT_TRUE(read(std::chrono::nanoseconds::max()).has_value());
}

TEST_F(ControlStreamIo, FailuresAreTypedSessionErrors) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool finish;
    std::string debug;
  };
  const Bytes over_limit = prefix(kControlFrameLimit + 1);  // no body follows, no end
  const Case cases[] = {
      {"ends inside a frame", {0x05, 0x2A, 0x00}, true, "Stream(Truncated)"},
      {"ends inside the prefix", {0x80}, true, "Stream(Truncated)"},
      {"declares 524,289 bytes", over_limit, false,
       "Stream(Framing(TooLarge { len: 524289, max: 524288 }))"},
      {"zero-length frame", {0x00}, false, "Protocol(\"empty control message\")"},
      {"unknown field only",
       {0x03, 0xF8, 0x07, 0x01},
       false,
       "Protocol(\"empty control message\")"},
      {"malformed prefix", Bytes(10, 0xFF), false, "Stream(Framing(MalformedLength))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryPipe p(io.get_executor());
    net::FramedReader r(p.reader(), kControlFrameLimit);
    p.push(c.bytes);
    if (c.finish) p.finish();
    auto got = run(io, read_control_message(r, 1s));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().debug(), c.debug);
  }

  // A body that is no valid ControlMessage (field 1 with a 64-bit wire type).
  pipe.push(frame_of({0x09, 1, 2, 3, 4, 5, 6, 7, 8}));
  auto bad = read();
  ASSERT_FALSE(bad.has_value());
  const auto* stream = bad.error().get_if<SessionError::Stream>();
  ASSERT_NE(stream, nullptr) << bad.error().debug();
  const auto* framing = stream->error.get_if<net::FramedError::Framing>();
  ASSERT_NE(framing, nullptr);
  EXPECT_NE(framing->error.get_if<proto::FrameError::Decode>(), nullptr);

  // A failing stream.
  MemoryPipe failing(io.get_executor());
  net::FramedReader r(failing.reader(), kControlFrameLimit);
  failing.fail(net::StreamError::reset(9));
  auto io_error = run(io, read_control_message(r, 1s));
  ASSERT_FALSE(io_error.has_value());
  EXPECT_EQ(io_error.error().debug(), "Stream(Io(stream reset by peer: error 9))");
}

TEST_F(ControlStreamIo, LargestFrameIsAcceptedAndSentBodiesEqualReadBodies) {
  MemoryPipe wire(io.get_executor());
  ControlStream sender = make_control_stream(MemoryPipe(io.get_executor()).reader(), wire.writer());
  net::FramedReader receiver(wire.reader(), kControlFrameLimit);

  const proto::ControlMessage largest = message_of_size(kControlFrameLimit);
  ASSERT_EQ(proto::encoded_size(largest), kControlFrameLimit);
  const proto::ControlMessage messages[] = {approval(1), largest, approval(300'000)};
  for (const auto& m : messages) {
    auto sent = run(io, send_control_message(sender.writer, m));
    ASSERT_TRUE(sent.has_value()) << sent.error().debug();
    EXPECT_EQ(**sent, proto::encode_to_vector(m));
    auto got = run(io, read_control_message(receiver, 1s));
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(*got->body, **sent);
  }

  // One byte more is refused before anything is written; the writer stays usable.
  auto too_large =
      run(io, send_control_message(sender.writer, message_of_size(kControlFrameLimit + 1)));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().debug(), "Stream(Framing(TooLarge { len: 524289, max: 524288 }))");
  EXPECT_TRUE(wire.contents().empty());
  EXPECT_TRUE(run(io, send_control_message(sender.writer, approval(2))).has_value());

  wire.fail(net::StreamError::stopped(3));
  auto failed = run(io, send_control_message(sender.writer, approval(3)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().debug(), "Stream(Io(sending stopped by peer: error 3))");
}

TEST(SessionErrorDebug, NamesTheCaseAndItsPayload) {
  proto::AuthResult result;
  result.set_failure_reason(proto::AuthFailureReason::WrongPassword);
  result.set_attempts_remaining(4);
  struct Case {
    SessionError error;
    std::string debug;
  };
  const Case cases[] = {
      {SessionError::Timeout{}, "Timeout"},
      {SessionError::Closed{}, "Closed"},
      {SessionError::Version{}, "Version"},
      {SessionError::Protocol{"expected HelloAck"}, "Protocol(\"expected HelloAck\")"},
      {SessionError::Internal{"TLS exporter unavailable"},
       "Internal(\"TLS exporter unavailable\")"},
      {SessionError::Refused{proto::AuthFailureReason::MethodNotAllowed},
       "Refused(MethodNotAllowed)"},
      {SessionError::Stream{net::FramedError(net::FramedError::Truncated{})}, "Stream(Truncated)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.debug(), c.debug);
  const std::string auth = SessionError(SessionError::Auth{result}).debug();
  EXPECT_EQ(auth.rfind("Auth(AuthResult {", 0), 0u) << auth;
  EXPECT_NE(auth.find("failure_reason: WrongPassword"), std::string::npos) << auth;
  EXPECT_NE(auth.find("attempts_remaining: 4"), std::string::npos) << auth;
}

}  // namespace
}  // namespace velm::core
