#include "velm/media/packet/packet_error.hpp"

#include <fmt/format.h>

#include <type_traits>

namespace velm::media {

std::string PacketError::message() const {
  return std::visit(
      [](const auto& error) -> std::string {
        using T = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<T, Wire>) {
          return error.error.message();
        } else {
          return fmt::format("frame of {} bytes is too large", error.frame_bytes);
        }
      },
      value());
}

std::string PacketError::debug() const {
  return std::visit(
      [](const auto& error) -> std::string {
        using T = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<T, Wire>) {
          return "Wire(\"" + error.error.message() + "\")";
        } else {
          return fmt::format("TooLarge {{ frame_bytes: {} }}", error.frame_bytes);
        }
      },
      value());
}

}  // namespace velm::media
