// A blocking UDP socket on 127.0.0.1 for the fixtures' tests: sends, and receives with a time
// limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <poll.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

namespace velm::testing {

class LoopbackSocket {
 public:
  using Endpoint = asio::ip::udp::endpoint;

  struct Received {
    std::vector<uint8_t> bytes;
    Endpoint from;
  };

  LoopbackSocket() : socket_(context_, Endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  Endpoint address() const { return socket_.local_endpoint(); }

  void send(std::span<const uint8_t> bytes, const Endpoint& to) {
    socket_.send_to(asio::buffer(bytes.data(), bytes.size()), to);
  }

  // The next datagram, or none when nothing arrives within `limit`.
  std::optional<Received> receive(std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    Received got;
    got.bytes.resize(65536);
    got.bytes.resize(socket_.receive_from(asio::buffer(got.bytes), got.from));
    return got;
  }

 private:
  asio::io_context context_;
  asio::ip::udp::socket socket_;
};

}  // namespace velm::testing
