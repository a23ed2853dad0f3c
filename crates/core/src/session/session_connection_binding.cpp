#include "velm/core/session/session_connection_binding.hpp"

#include <utility>

#include "velm/core/auth/labels.hpp"

namespace velm::core {

asio::awaitable<velm::expected<SessionBinding, SessionError>> export_session_binding(
    SessionConnection& connection) {
  auto exported = co_await connection.export_tls_binding(labels::kSessionBindingExporter);
  if (!exported) {
    co_return velm::unexpected(SessionError(SessionError::Internal{exported.error().message()}));
  }
  co_return SessionBinding(*exported);
}

velm::expected<std::string, SessionError> sas_text_for(const SessionBinding& binding) {
  auto code = derive_sas(binding);
  if (!code) {
    return velm::unexpected(SessionError(SessionError::Internal{code.error().message()}));
  }
  return format_sas(*code);
}

asio::awaitable<velm::expected<std::string, SessionError>> compute_sas_text(
    SessionConnection& connection) {
  auto binding = co_await export_session_binding(connection);
  if (!binding) co_return velm::unexpected(std::move(binding.error()));
  co_return sas_text_for(*binding);
}

}  // namespace velm::core
