// Small pieces both handshakes share.
#pragma once

#include <string>
#include <string_view>

#include "velm/core/session/session_error.hpp"

namespace velm::core::detail {

inline SessionError protocol_error(std::string_view text) {
  return SessionError(SessionError::Protocol{std::string(text)});
}

}  // namespace velm::core::detail
