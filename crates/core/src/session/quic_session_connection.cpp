// SessionConnection over an established QUIC connection: every member forwards to the
// connection handle, which is safe from any thread.
#include "velm/core/session/session_connection.hpp"

#include <utility>

namespace velm::core {

namespace {

class QuicSessionConnection final : public SessionConnection {
 public:
  explicit QuicSessionConnection(net::QuicConnection connection)
      : connection_(std::move(connection)) {}

  asio::awaitable<velm::expected<SessionStream, net::ConnectionError>> accept_stream() override {
    auto stream = co_await connection_.accept_bi();
    if (!stream) co_return velm::unexpected(std::move(stream.error()));
    co_return SessionStream{std::move(stream->recv), std::move(stream->send)};
  }

  asio::awaitable<velm::expected<SessionStream, net::ConnectionError>> open_stream() override {
    auto stream = co_await connection_.open_bi();
    if (!stream) co_return velm::unexpected(std::move(stream.error()));
    co_return SessionStream{std::move(stream->recv), std::move(stream->send)};
  }

  asio::awaitable<velm::expected<net::Key32, net::QuicSetupError>> export_tls_binding(
      std::string_view label) override {
    return connection_.export_tls_binding(label);
  }

  net::UdpEndpoint remote_address() const override { return connection_.remote_address(); }

  std::optional<net::PublicKey> peer_identity_key() const override {
    return connection_.peer_identity_key();
  }

  void close(uint64_t code, std::string_view reason) override { connection_.close(code, reason); }

  asio::awaitable<net::ConnectionError> closed() override { return connection_.closed(); }

  std::optional<net::ConnectionError> close_reason() const override {
    return connection_.close_reason();
  }

  net::ConnectionStats stats() const override { return connection_.stats(); }

  std::chrono::microseconds rtt() const override { return connection_.rtt(); }

  velm::expected<void, net::SendDatagramError> send_datagram(
      std::span<const uint8_t> bytes) override {
    return connection_.send_datagram(bytes);
  }

  asio::awaitable<velm::expected<std::vector<uint8_t>, net::ConnectionError>> read_datagram()
      override {
    return connection_.read_datagram();
  }

  std::optional<size_t> max_datagram_size() const override {
    return connection_.max_datagram_size();
  }

  const net::QuicConnection* quic() const override { return &connection_; }

 private:
  net::QuicConnection connection_;
};

}  // namespace

SharedSessionConnection make_quic_session_connection(net::QuicConnection connection) {
  return std::make_shared<QuicSessionConnection>(std::move(connection));
}

}  // namespace velm::core
