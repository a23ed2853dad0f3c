// The session binding and verification text of a session connection (QUIC or in-memory).
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "velm/base/expected.hpp"
#include "velm/core/auth/session_binding.hpp"
#include "velm/core/session/session_connection.hpp"
#include "velm/core/session/session_error.hpp"

namespace velm::core {

// The connection's exporter value for the session-binding label; the same at both ends of one
// connection. Internal with the exporter's text ("TLS exporter unavailable") when it cannot
// export.
asio::awaitable<velm::expected<SessionBinding, SessionError>> export_session_binding(
    SessionConnection& connection);

// export_session_binding, derive_sas and format_sas in one: "ddd ddd", or the first step's
// error (a derivation failure as Internal with its text).
asio::awaitable<velm::expected<std::string, SessionError>> compute_sas_text(
    SessionConnection& connection);

// The text for a binding already exported; Internal with the derivation's text on failure.
velm::expected<std::string, SessionError> sas_text_for(const SessionBinding& binding);

}  // namespace velm::core
