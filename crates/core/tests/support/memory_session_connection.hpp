// Two connected in-memory SessionConnections for session tests: streams over in-memory pipes
// (a stream reaches the peer with its first byte or its end), the same exporter bytes at both
// ends per label, fixed addresses and keys, closing with a code seen by both ends, a closed
// signal, and datagrams. Safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "velm/core/session/session_connection.hpp"
#include "velm/net/async/channel.hpp"
#include "velm/net/async/watch.hpp"

namespace velm::core::testing {

// How one end presents itself to the other.
struct MemoryEndOptions {
  net::UdpEndpoint address;                    // the peer's remote_address()
  std::optional<net::PublicKey> identity_key;  // the peer's peer_identity_key()
  // Bytes of each stream this end holds unread; the peer's writes wait once they are there.
  size_t receive_window = SIZE_MAX;
};

struct MemoryLink;

class MemorySessionConnection final : public SessionConnection {
 public:
  // The largest datagram either end takes.
  static constexpr size_t kMaxDatagram = 1200;

  MemorySessionConnection(std::shared_ptr<MemoryLink> link, int side,
                          net::UnboundedReceiver<SessionStream> incoming,
                          net::UnboundedReceiver<std::vector<uint8_t>> datagrams);
  // Dropping an end closes the connection with code 0, as the last QUIC handle does.
  ~MemorySessionConnection() override;

  asio::awaitable<velm::expected<SessionStream, net::ConnectionError>> accept_stream() override;
  asio::awaitable<velm::expected<SessionStream, net::ConnectionError>> open_stream() override;
  asio::awaitable<velm::expected<net::Key32, net::QuicSetupError>> export_tls_binding(
      std::string_view label) override;
  net::UdpEndpoint remote_address() const override;
  std::optional<net::PublicKey> peer_identity_key() const override;
  void close(uint64_t code, std::string_view reason) override;
  asio::awaitable<net::ConnectionError> closed() override;
  std::optional<net::ConnectionError> close_reason() const override;
  net::ConnectionStats stats() const override { return {}; }
  std::chrono::microseconds rtt() const override { return std::chrono::microseconds(0); }
  velm::expected<void, net::SendDatagramError> send_datagram(
      std::span<const uint8_t> bytes) override;
  asio::awaitable<velm::expected<std::vector<uint8_t>, net::ConnectionError>> read_datagram()
      override;
  std::optional<size_t> max_datagram_size() const override { return kMaxDatagram; }
  const net::QuicConnection* quic() const override { return nullptr; }

  // From now on both ends fail export_tls_binding ("TLS exporter unavailable").
  void fail_exporter();
  // Streams the peer announced that this end has not accepted yet.
  size_t streams_waiting() const;

 private:
  std::shared_ptr<MemoryLink> link_;
  int side_;
  net::UnboundedReceiver<SessionStream> incoming_;
  net::UnboundedReceiver<std::vector<uint8_t>> datagrams_;
};

struct MemoryConnectionPair {
  std::shared_ptr<MemorySessionConnection> first;
  std::shared_ptr<MemorySessionConnection> second;
};

// A connected pair. `executor`'s context must outlive both ends and every stream of them.
MemoryConnectionPair make_memory_connection_pair(const asio::any_io_executor& executor,
                                                 MemoryEndOptions first = {},
                                                 MemoryEndOptions second = {});

}  // namespace velm::core::testing
