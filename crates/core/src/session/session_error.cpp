#include "velm/core/session/session_error.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "velm/proto/codec.hpp"

namespace velm::core {

namespace {

std::string framed_debug(const net::FramedError& error) {
  if (const auto* f = error.get_if<net::FramedError::Framing>()) {
    return "Framing(" + f->error.debug_text() + ")";
  }
  if (const auto* io = error.get_if<net::FramedError::Io>()) {
    return "Io(" + io->error.message() + ")";
  }
  return "Truncated";
}

}  // namespace

std::string SessionError::debug() const {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Timeout>) {
          return "Timeout";
        } else if constexpr (std::is_same_v<C, Closed>) {
          return "Closed";
        } else if constexpr (std::is_same_v<C, Stream>) {
          return "Stream(" + framed_debug(c.error) + ")";
        } else if constexpr (std::is_same_v<C, Protocol>) {
          return fmt::format("Protocol(\"{}\")", c.text);
        } else if constexpr (std::is_same_v<C, Version>) {
          return "Version";
        } else if constexpr (std::is_same_v<C, Auth>) {
          return "Auth(" + proto::to_text(c.result) + ")";
        } else if constexpr (std::is_same_v<C, Refused>) {
          const std::string& name = proto::AuthFailureReason::Value_Name(c.reason);
          return "Refused(" + (name.empty() ? std::to_string(c.reason) : name) + ")";
        } else {
          return fmt::format("Internal(\"{}\")", c.text);
        }
      },
      value());
}

}  // namespace velm::core
