// A typed password held for one stretching: copied, never moved, and wiped wherever it was.
#pragma once

#include <string>
#include <string_view>

#include "velm/net/crypto/crypto.hpp"

namespace velm::core::detail {

// Copies rather than moves: a short text lives inside the string object itself, where a move
// would leave it behind, so every source is wiped after it was copied.
class PasswordCopy {
 public:
  explicit PasswordCopy(std::string& source) : text_(source) { wipe(source); }
  PasswordCopy(PasswordCopy&& other) : text_(other.text_) { wipe(other.text_); }
  PasswordCopy(const PasswordCopy&) = delete;
  PasswordCopy& operator=(const PasswordCopy&) = delete;
  PasswordCopy& operator=(PasswordCopy&&) = delete;
  ~PasswordCopy() { wipe(text_); }

  std::string_view text() const { return text_; }

 private:
  static void wipe(std::string& text) {
    net::detail::wipe_bytes(text.data(), text.size());
    text.clear();
  }

  std::string text_;
};

}  // namespace velm::core::detail
