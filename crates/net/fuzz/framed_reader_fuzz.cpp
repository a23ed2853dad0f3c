// The framed reader over a stream that delivers the input in chunks. The first byte picks the
// chunk size, the second the body limit; the rest is the stream.
// Checks: no crash; the reader returns exactly the frames (and the final outcome) that
// splitting the whole input at once gives, whatever the chunking; no body exceeds the limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "velm/net/framing/framing.hpp"
#include "velm/proto/common.pb.h"
#include "velm/proto/frame_codec.hpp"

namespace {

// Hands out the input `chunk` bytes at a time, then the end of the stream.
class ChunkReader final : public velm::net::ByteReader {
 public:
  ChunkReader(std::span<const uint8_t> input, size_t chunk) : input_(input), chunk_(chunk) {}

  asio::awaitable<velm::expected<size_t, velm::net::StreamError>> read_some(
      std::span<uint8_t> into) override {
    const size_t n = std::min({chunk_, into.size(), input_.size()});
    std::copy_n(input_.begin(), n, into.begin());
    input_ = input_.subspan(n);
    co_return n;
  }

 private:
  std::span<const uint8_t> input_;
  size_t chunk_;
};

struct Outcome {
  std::vector<std::vector<uint8_t>> bodies;
  std::string end;  // "end" or the error text
};

// Splitting the whole input at once: the reference.
Outcome split_all(std::span<const uint8_t> input, uint64_t limit) {
  Outcome out;
  for (;;) {
    auto slice = velm::proto::split_frame(input, limit);
    if (!slice) {
      out.end = velm::net::FramedError(velm::net::FramedError::Framing{slice.error()}).message();
      return out;
    }
    if (!*slice) {
      out.end = input.empty() ? "end" : "stream ended inside a frame";
      return out;
    }
    out.bodies.emplace_back((*slice)->body.begin(), (*slice)->body.end());
    input = input.subspan((*slice)->frame_size);
  }
}

asio::awaitable<void> read_all(velm::net::FramedReader& reader, Outcome& out) {
  for (;;) {
    auto frame = co_await reader.read_frame();
    if (!frame) {
      out.end = frame.error().message();
      co_return;
    }
    if (!*frame) {
      out.end = "end";
      co_return;
    }
    out.bodies.emplace_back((*frame)->begin(), (*frame)->end());
    // Decoding must never crash, whatever the body.
    (void)velm::proto::decode<velm::proto::DeviceInfo>(**frame);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = data[0] == 0 ? SIZE_MAX : data[0];
  constexpr uint64_t kLimits[] = {0, 1, 256, 65'536, 524'288};
  const uint64_t limit = kLimits[data[1] % std::size(kLimits)];
  const std::span<const uint8_t> input(data + 2, size - 2);

  asio::io_context io;
  velm::net::FramedReader reader(std::make_unique<ChunkReader>(input, chunk), limit);
  Outcome got;
  asio::co_spawn(io, read_all(reader, got), asio::detached);
  io.run();

  const Outcome want = split_all(input, limit);
  if (got.end != want.end || got.bodies != want.bodies) __builtin_trap();
  for (const auto& body : got.bodies) {
    if (body.size() > limit) __builtin_trap();
  }
  return 0;
}
