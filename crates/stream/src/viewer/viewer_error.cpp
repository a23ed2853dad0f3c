#include "velm/stream/viewer/viewer_error.hpp"

#include <type_traits>

namespace velm::stream {

std::string ViewerError::message() const {
  return std::visit(
      [](const auto& error) -> std::string {
        using T = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<T, Media>) {
          return error.error.message();
        } else {
          return "no display";
        }
      },
      value());
}

}  // namespace velm::stream
