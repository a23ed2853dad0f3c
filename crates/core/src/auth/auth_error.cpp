#include "velm/core/auth/auth_error.hpp"

#include <type_traits>

namespace velm::core {

std::string AuthError::message() const {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, BadParameters>) {
          return "unacceptable password parameters";
        } else if constexpr (std::is_same_v<C, Pake>) {
          return "password exchange failed";
        } else if constexpr (std::is_same_v<C, WrongPassword>) {
          return "wrong password";
        } else {
          return c.error.message();
        }
      },
      value());
}

std::string AuthError::debug() const {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, BadParameters>) {
          return "BadParameters";
        } else if constexpr (std::is_same_v<C, Pake>) {
          return "Pake";
        } else if constexpr (std::is_same_v<C, WrongPassword>) {
          return "WrongPassword";
        } else {
          return "Crypto(" + c.error.debug() + ")";
        }
      },
      value());
}

}  // namespace velm::core
