// The session binding and verification text of a live QUIC connection.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "velm/base/expected.hpp"
#include "velm/core/auth/session_binding.hpp"
#include "velm/core/session/session_error.hpp"
#include "velm/net/quic_connection.hpp"

namespace velm::core {

// The connection's TLS exporter value for the session-binding label; the same at both ends of
// one connection, different for every connection. Internal with the exporter's text
// ("TLS exporter unavailable") when the connection cannot export.
asio::awaitable<velm::expected<SessionBinding, SessionError>> export_session_binding(
    const net::QuicConnection& connection);

// export_session_binding, derive_sas and format_sas in one: "ddd ddd", or the first step's
// error (a derivation failure as Internal with its text).
asio::awaitable<velm::expected<std::string, SessionError>> compute_sas_text(
    const net::QuicConnection& connection);

}  // namespace velm::core
