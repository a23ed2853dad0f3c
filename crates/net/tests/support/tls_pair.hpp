// Two GnuTLS sessions joined back to back through in-memory buffers, for handshakes without
// sockets. Each session's verify function calls its configuration's verify_peer.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string_view>

#include <gnutls/gnutls.h>

#include "velm/net/tls/gnutls_handles.hpp"
#include "velm/net/tls/tls_session.hpp"

namespace velm::net::testing {

class MemoryTlsPair {
 public:
  // Called on a fresh session after its configuration, to alter what it offers.
  using Tweak = std::function<void(gnutls_session_t)>;

  MemoryTlsPair(std::shared_ptr<const TlsSessionConfig> client,
                std::shared_ptr<const TlsSessionConfig> server, std::string_view server_name,
                Tweak tweak_client = {});
  MemoryTlsPair(const MemoryTlsPair&) = delete;
  MemoryTlsPair& operator=(const MemoryTlsPair&) = delete;

  struct Result {
    int client = GNUTLS_E_AGAIN;  // 0 once its handshake finished, else the error it ended with
    int server = GNUTLS_E_AGAIN;
    bool ok() const { return client == 0 && server == 0; }
  };

  // Runs both handshakes until each has finished or failed. A failing side sends its alert;
  // a client that had already finished then reads that alert and reports its error.
  Result handshake();

  gnutls_session_t client() const { return client_.session; }
  gnutls_session_t server() const { return server_.session; }

 private:
  struct Side {
    gnutls_session_t session = nullptr;
    GnutlsSession owner;  // releases `session`
    std::shared_ptr<const TlsSessionConfig> config;
    std::deque<unsigned char> inbox;
    Side* peer = nullptr;
  };
  static ssize_t push(gnutls_transport_ptr_t side, const void* data, size_t size);
  static ssize_t pull(gnutls_transport_ptr_t side, void* data, size_t size);
  static int verify(gnutls_session_t session);
  void set_up(Side& side, unsigned flags);

  Side client_;
  Side server_;
};

}  // namespace velm::net::testing
