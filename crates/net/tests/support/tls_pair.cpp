#include "support/tls_pair.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace velm::net::testing {

MemoryTlsPair::MemoryTlsPair(std::shared_ptr<const TlsSessionConfig> client,
                             std::shared_ptr<const TlsSessionConfig> server,
                             std::string_view server_name, Tweak tweak_client) {
  client_.config = std::move(client);
  server_.config = std::move(server);
  client_.peer = &server_;
  server_.peer = &client_;
  set_up(client_, GNUTLS_CLIENT);
  set_up(server_, GNUTLS_SERVER);
  if (!server_name.empty()) {
    gnutls_server_name_set(client_.session, GNUTLS_NAME_DNS, server_name.data(),
                           server_name.size());
  }
  if (tweak_client) tweak_client(client_.session);
}

void MemoryTlsPair::set_up(Side& side, unsigned flags) {
  if (gnutls_init(&side.session, flags) < 0) throw std::runtime_error("gnutls_init");
  side.owner.reset(side.session);
  auto configured = side.config->configure(side.session);
  if (!configured) throw std::runtime_error("configure: " + configured.error());
  gnutls_session_set_ptr(side.session, &side);
  gnutls_session_set_verify_function(side.session, &MemoryTlsPair::verify);
  gnutls_transport_set_ptr(side.session, &side);
  gnutls_transport_set_push_function(side.session, &MemoryTlsPair::push);
  gnutls_transport_set_pull_function(side.session, &MemoryTlsPair::pull);
}

ssize_t MemoryTlsPair::push(gnutls_transport_ptr_t ptr, const void* data, size_t size) {
  auto* side = static_cast<Side*>(ptr);
  const auto* bytes = static_cast<const unsigned char*>(data);
  side->peer->inbox.insert(side->peer->inbox.end(), bytes, bytes + size);
  return static_cast<ssize_t>(size);
}

ssize_t MemoryTlsPair::pull(gnutls_transport_ptr_t ptr, void* data, size_t size) {
  auto* side = static_cast<Side*>(ptr);
  if (side->inbox.empty()) {
    gnutls_transport_set_errno(side->session, EAGAIN);
    return -1;
  }
  const size_t n = std::min(size, side->inbox.size());
  std::copy_n(side->inbox.begin(), n, static_cast<unsigned char*>(data));
  side->inbox.erase(side->inbox.begin(), side->inbox.begin() + static_cast<long>(n));
  return static_cast<ssize_t>(n);
}

int MemoryTlsPair::verify(gnutls_session_t session) {
  auto* side = static_cast<Side*>(gnutls_session_get_ptr(session));
  return side->config->verify_peer(session) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

MemoryTlsPair::Result MemoryTlsPair::handshake() {
  Result result;
  auto step = [](Side& side, int& rc) {
    if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) return false;
    rc = gnutls_handshake(side.session);
    if (rc < 0 && gnutls_error_is_fatal(rc)) gnutls_alert_send_appropriate(side.session, rc);
    return true;
  };
  for (int round = 0; round < 64; ++round) {
    const bool client_ran = step(client_, result.client);
    const bool server_ran = step(server_, result.server);
    if (!client_ran && !server_ran) break;
    if (client_.inbox.empty() && server_.inbox.empty() &&
        (result.client == GNUTLS_E_AGAIN) == (result.server == GNUTLS_E_AGAIN) &&
        result.client != GNUTLS_E_AGAIN) {
      break;
    }
  }
  // A TLS 1.3 client finishes before the server has checked its certificate: let it read
  // whatever the server answered.
  if (result.client == 0 && result.server != 0 && !client_.inbox.empty()) {
    char buffer[256];
    int rc = static_cast<int>(gnutls_record_recv(client_.session, buffer, sizeof buffer));
    if (rc < 0 && rc != GNUTLS_E_AGAIN) result.client = rc;
  }
  return result;
}

}  // namespace velm::net::testing
