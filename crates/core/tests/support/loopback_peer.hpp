// A plain UDP socket on 127.0.0.1 that tests drive synchronously: send raw bytes, receive
// with a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <poll.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

namespace velm::core::testing {

class LoopbackPeer {
 public:
  using Endpoint = asio::ip::udp::endpoint;
  struct Datagram {
    Endpoint from;
    std::vector<uint8_t> bytes;
  };

  LoopbackPeer() : socket_(context_, Endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {}

  Endpoint address() const { return socket_.local_endpoint(); }

  void send(std::span<const uint8_t> bytes, const Endpoint& to) {
    socket_.send_to(asio::buffer(bytes.data(), bytes.size()), to);
  }

  // The next datagram, or nullopt when none arrives within `limit`.
  std::optional<Datagram> receive(std::chrono::milliseconds limit) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> buffer(65536);
    Endpoint from;
    const size_t n = socket_.receive_from(asio::buffer(buffer), from);
    buffer.resize(n);
    return Datagram{from, std::move(buffer)};
  }

 private:
  asio::io_context context_;
  asio::ip::udp::socket socket_;
};

}  // namespace velm::core::testing
