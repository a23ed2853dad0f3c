// Whole-stream helpers for endpoint tests: a recognisable byte pattern, and writing or reading
// a stream to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <asio/awaitable.hpp>

#include "velm/net/quic/quic_stream.hpp"

namespace velm::net::testing {

// `n` bytes whose period (4099) is prime to any buffer or packet size, so a shifted, lost or
// repeated piece shows.
std::vector<uint8_t> pattern(size_t n, uint8_t seed);

// Writes `data` in pieces of 64 KiB, then finishes the stream; the first error.
asio::awaitable<velm::expected<void, StreamError>> write_all(SendStream& stream,
                                                             std::vector<uint8_t> data);

// Every byte up to the peer's end; the first error.
asio::awaitable<velm::expected<std::vector<uint8_t>, StreamError>> read_all(RecvStream& stream);

}  // namespace velm::net::testing
