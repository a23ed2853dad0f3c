#include "velm/net/quic/quic_connection.hpp"

#include <cstdio>

#include <gnutls/gnutls.h>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "connection_core.hpp"
#include "velm/net/async/detail/run_on_strand.hpp"
#include "velm/net/tls/certificate.hpp"
#include "velm/net/tls/tls_config.hpp"

namespace velm::net {

namespace {

std::string transport_error_text(uint64_t code) {
  if (code == NGTCP2_CONNECTION_REFUSED) return "connection refused";
  if (code >= NGTCP2_CRYPTO_ERROR && code <= NGTCP2_CRYPTO_ERROR + 0xFF) {
    const auto alert = static_cast<gnutls_alert_description_t>(code - NGTCP2_CRYPTO_ERROR);
    const char* name = gnutls_alert_get_name(alert);
    return std::string("TLS alert: ") + (name ? name : std::to_string(code - NGTCP2_CRYPTO_ERROR));
  }
  char text[40];
  std::snprintf(text, sizeof text, "transport error 0x%llx", static_cast<unsigned long long>(code));
  return text;
}

}  // namespace

std::string ConnectionError::message() const {
  switch (kind_) {
    case Kind::ApplicationClosed:
      return "closed by peer: " + std::to_string(code_) + (reason_.empty() ? "" : ": " + reason_);
    case Kind::LocallyClosed:
      return "closed";
    case Kind::TransportClosed:
      return "aborted by peer: " + transport_error_text(code_) +
             (reason_.empty() ? "" : ": " + reason_);
    case Kind::TransportError:
      return "transport error: " + reason_;
    case Kind::TimedOut:
      return "timed out";
    case Kind::Reset:
      return "reset by peer";
    case Kind::VersionMismatch:
      return "peer supports no common QUIC version";
  }
  __builtin_unreachable();
}

std::string_view message(SendDatagramError error) {
  switch (error) {
    case SendDatagramError::TooLarge:
      return "datagram too large";
    case SendDatagramError::UnsupportedByPeer:
      return "datagrams not supported by peer";
    case SendDatagramError::ConnectionLost:
      return "connection lost";
  }
  __builtin_unreachable();
}

QuicConnection::QuicConnection(std::shared_ptr<ConnectionCore> core)
    : core_(core), last_handle_(core.get(), [core](void*) { core->post_close(0, {}); }) {}

UdpEndpoint QuicConnection::remote_address() const { return core_->remote(); }

asio::awaitable<velm::expected<BiStream, ConnectionError>> QuicConnection::open_bi() const {
  co_return co_await detail::run_on_strand(core_->strand(), core_->open_bi());
}

asio::awaitable<velm::expected<BiStream, ConnectionError>> QuicConnection::accept_bi() const {
  return core_->accept_bi();
}

velm::expected<void, SendDatagramError> QuicConnection::send_datagram(
    std::span<const uint8_t> bytes) const {
  return core_->send_datagram(bytes);
}

asio::awaitable<velm::expected<std::vector<uint8_t>, ConnectionError>>
QuicConnection::read_datagram() const {
  return core_->read_datagram();
}

std::optional<size_t> QuicConnection::max_datagram_size() const {
  return core_->max_datagram_size();
}

void QuicConnection::close(uint64_t code, std::string_view reason) const {
  core_->post_close(code, std::string(reason));
}

asio::awaitable<ConnectionError> QuicConnection::closed() const {
  auto phase = core_->phase();
  co_await phase.wait_for(
      [](ConnectionCore::Phase p) { return p == ConnectionCore::Phase::Closed; });
  co_return core_->close_reason().value_or(ConnectionError(ConnectionError::Kind::LocallyClosed));
}

std::optional<ConnectionError> QuicConnection::close_reason() const {
  return core_->close_reason();
}

std::optional<PublicKey> QuicConnection::peer_identity_key() const {
  const auto certificates = core_->peer_certificates();
  std::vector<ByteView> views(certificates.begin(), certificates.end());
  return first_certificate_key(views);
}

std::vector<std::vector<uint8_t>> QuicConnection::peer_certificates() const {
  return core_->peer_certificates();
}

std::string QuicConnection::alpn() const { return core_->alpn(); }

asio::awaitable<velm::expected<Key32, QuicSetupError>> QuicConnection::export_tls_binding(
    std::string_view label) const {
  co_return co_await asio::co_spawn(core_->strand(), core_->export_tls_binding(std::string(label)),
                                    asio::use_awaitable);
}

std::chrono::microseconds QuicConnection::rtt() const { return core_->rtt(); }

ConnectionStats QuicConnection::stats() const { return core_->stats(); }

}  // namespace velm::net
