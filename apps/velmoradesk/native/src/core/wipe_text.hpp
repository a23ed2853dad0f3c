// Clearing a password text in place, so that no copy of it lingers in freed memory.
#pragma once

#include <string>

#include "velm/net/crypto/crypto.hpp"

namespace velm::bridge {

// Overwrites every byte of `text` (the compiler may not drop it) and empties it.
inline void wipe_text(std::string& text) {
  velm::net::detail::wipe_bytes(text.data(), text.size());
  text.clear();
}

}  // namespace velm::bridge
