#include "velm/core/auth/connection_binding.hpp"

#include "velm/core/auth/labels.hpp"

namespace velm::core {

asio::awaitable<velm::expected<SessionBinding, SessionError>> export_session_binding(
    const net::QuicConnection& connection) {
  auto exported = co_await connection.export_tls_binding(labels::kSessionBindingExporter);
  if (!exported) {
    co_return velm::unexpected(SessionError(SessionError::Internal{exported.error().message()}));
  }
  co_return SessionBinding(*exported);
}

asio::awaitable<velm::expected<std::string, SessionError>> compute_sas_text(
    const net::QuicConnection& connection) {
  auto binding = co_await export_session_binding(connection);
  if (!binding) co_return velm::unexpected(std::move(binding.error()));
  auto code = derive_sas(*binding);
  if (!code) {
    co_return velm::unexpected(SessionError(SessionError::Internal{code.error().message()}));
  }
  co_return format_sas(*code);
}

}  // namespace velm::core
