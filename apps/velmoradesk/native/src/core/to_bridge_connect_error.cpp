#include "to_bridge_connect_error.hpp"

#include <string>
#include <type_traits>
#include <variant>

#include "bridge_texts.hpp"

namespace velm::bridge {

wire::BridgeConnectError to_bridge_connect_error(const velm::core::OutgoingConnectError& error) {
  using Cases = velm::core::OutgoingConnectErrorCases;
  wire::BridgeConnectError out;
  std::visit(
      [&out](const auto& value) {
        using Case = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Case, Cases::NotRegistered>) {
          out.mutable_not_registered();
        } else if constexpr (std::is_same_v<Case, Cases::Refused>) {
          out.mutable_refused()->set_reason(std::string(refusal_reason_text(value.reason)));
        } else if constexpr (std::is_same_v<Case, Cases::Timeout>) {
          out.mutable_timeout();
        } else if constexpr (std::is_same_v<Case, Cases::NoPath>) {
          out.mutable_no_path();
        } else if constexpr (std::is_same_v<Case, Cases::AuthFailed>) {
          auto& failed = *out.mutable_auth_failed();
          failed.set_reason(std::string(auth_failure_reason_text(value.reason)));
          failed.set_retry_after_ms(retry_after_ms(value.retry_after));
          failed.set_attempts_remaining(value.attempts_remaining);
        } else if constexpr (std::is_same_v<Case, Cases::VersionIncompatible>) {
          out.mutable_version_incompatible();
        } else {
          static_assert(std::is_same_v<Case, Cases::Failed>);
          out.mutable_failed()->set_message(value.text);
        }
      },
      error.value());
  return out;
}

}  // namespace velm::bridge
