#include "velm/media/media_error.hpp"

#include <type_traits>

namespace velm::media {

std::string MediaError::message() const {
  return std::visit(
      [](const auto& error) -> std::string {
        using T = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<T, Platform>) {
          return error.context + ": " + error.message;
        } else if constexpr (std::is_same_v<T, Unavailable>) {
          return "not available: " + error.what;
        } else {
          return "capture source lost";
        }
      },
      value());
}

std::string MediaError::debug() const {
  return std::visit(
      [](const auto& error) -> std::string {
        using T = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<T, Platform>) {
          return "Platform { context: \"" + error.context + "\", message: \"" + error.message +
                 "\" }";
        } else if constexpr (std::is_same_v<T, Unavailable>) {
          return "Unavailable(\"" + error.what + "\")";
        } else {
          return "SourceLost";
        }
      },
      value());
}

}  // namespace velm::media
