#include "velm/core/session/outgoing_connect_error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "velm/proto/quoted_text.hpp"

namespace velm::core {

namespace {

std::string reason_name(const std::string& name, int number) {
  return name.empty() ? std::to_string(number) : name;
}

velm::unexpected<OutgoingConnectError> failed(std::string text) {
  return velm::unexpected(OutgoingConnectError(OutgoingConnectError::Failed{std::move(text)}));
}

}  // namespace

std::string duration_debug(std::chrono::milliseconds duration) {
  const int64_t ms = duration.count();
  if (ms == 0) return "0ns";
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  // Whole seconds and the millisecond fraction without trailing zeros: 2500 -> "2.5s".
  std::string fraction = fmt::format("{:03}", ms % 1000);
  while (fraction.back() == '0') fraction.pop_back();
  return fmt::format("{}.{}s", ms / 1000, fraction);
}

std::string OutgoingConnectError::debug() const {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, NotRegistered>) {
          return "NotRegistered";
        } else if constexpr (std::is_same_v<C, Refused>) {
          return fmt::format("Refused {{ reason: {}, retry_after: {} }}",
                             reason_name(proto::ConnectErrorReason::Value_Name(c.reason), c.reason),
                             duration_debug(c.retry_after));
        } else if constexpr (std::is_same_v<C, Timeout>) {
          return "Timeout";
        } else if constexpr (std::is_same_v<C, NoPath>) {
          return "NoPath";
        } else if constexpr (std::is_same_v<C, AuthFailed>) {
          return fmt::format("AuthFailed {{ reason: {}, retry_after: {}, attempts_remaining: {} }}",
                             reason_name(proto::AuthFailureReason::Value_Name(c.reason), c.reason),
                             duration_debug(c.retry_after), c.attempts_remaining);
        } else if constexpr (std::is_same_v<C, VersionIncompatible>) {
          return "VersionIncompatible";
        } else {
          return "Failed(" + proto::quoted_debug_text(c.text) + ")";
        }
      },
      value());
}

OutgoingConnectError to_outgoing_connect_error(const SessionError& error) {
  using E = OutgoingConnectError;
  return std::visit(
      [](const auto& c) -> OutgoingConnectError {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, SessionError::Timeout>) {
          return E::Timeout{};
        } else if constexpr (std::is_same_v<C, SessionError::Closed>) {
          return E::Failed{"the remote device closed the connection"};
        } else if constexpr (std::is_same_v<C, SessionError::Stream>) {
          return E::Failed{c.error.message()};
        } else if constexpr (std::is_same_v<C, SessionError::Protocol>) {
          return E::Failed{"protocol violation: " + c.text};
        } else if constexpr (std::is_same_v<C, SessionError::Version>) {
          return E::VersionIncompatible{};
        } else if constexpr (std::is_same_v<C, SessionError::Auth>) {
          // The peer's number is range-checked before it becomes a member.
          const int raw = c.result.failure_reason();
          const auto reason = proto::AuthFailureReason::Value_IsValid(raw)
                                  ? static_cast<proto::AuthFailureReason::Value>(raw)
                                  : proto::AuthFailureReason::Unspecified;
          return E::AuthFailed{reason, std::chrono::milliseconds(c.result.retry_after_ms()),
                               c.result.attempts_remaining()};
        } else if constexpr (std::is_same_v<C, SessionError::Refused>) {
          return E::AuthFailed{c.reason, std::chrono::milliseconds(0), 0};
        } else {
          return E::Failed{c.text};
        }
      },
      error.value());
}

uint64_t close_code_for_error(const SessionError& error) {
  return std::visit(
      [](const auto& c) -> uint64_t {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, SessionError::Timeout>) {
          return 4;
        } else if constexpr (std::is_same_v<C, SessionError::Stream> ||
                             std::is_same_v<C, SessionError::Protocol>) {
          return 3;
        } else if constexpr (std::is_same_v<C, SessionError::Version>) {
          return 6;
        } else if constexpr (std::is_same_v<C, SessionError::Auth> ||
                             std::is_same_v<C, SessionError::Refused>) {
          return 1;
        } else {
          static_assert(std::is_same_v<C, SessionError::Closed> ||
                        std::is_same_v<C, SessionError::Internal>);
          return 0;
        }
      },
      error.value());
}

velm::expected<SessionId, OutgoingConnectError> require_session_id(const std::string& bytes) {
  const std::optional<SessionId> id = session_id_from_bytes(bytes);
  if (!id) return failed("bad session ID");
  return *id;
}

velm::expected<net::PublicKey, OutgoingConnectError> require_peer_key(const proto::PublicKey* key) {
  if (key == nullptr || key->key_case() != proto::PublicKey::kEd25519) {
    return failed("offer without a peer key");
  }
  const std::string& bytes = key->ed25519();
  net::PublicKey out{};
  if (bytes.size() != out.size()) return failed("offer without a peer key");
  std::memcpy(out.data(), bytes.data(), out.size());
  return out;
}

}  // namespace velm::core
