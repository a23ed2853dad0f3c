// Test helpers for the datagram codecs: hex byte strings and readable gtest output for the
// datagram error types.
#pragma once

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "velm/proto/demux.hpp"
#include "velm/proto/input_datagram.hpp"
#include "velm/proto/wire_error.hpp"

namespace velm::proto {

inline void PrintTo(const WireError& e, std::ostream* os) {
  *os << "WireError(" << e.message() << ")";
}

inline void PrintTo(const InputDatagramError& e, std::ostream* os) {
  *os << "InputDatagramError(" << e.message() << ")";
}

inline void PrintTo(const DemuxError& e, std::ostream* os) {
  *os << "DemuxError(kind " << static_cast<int>(e.kind()) << ", need " << e.need() << ", have "
      << e.have() << ", byte " << int{e.byte()} << ", expected " << static_cast<int>(e.expected())
      << ", found " << static_cast<int>(e.found());
  if (e.kind() == DemuxError::Kind::Decode) *os << ", " << e.decode().message();
  *os << ")";
}

namespace testing_support {

// "05 01 0a FF" -> {0x05, 0x01, 0x0a, 0xff}; blanks and commas are ignored.
inline std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ',') continue;
    const int digit = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  return out;
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace testing_support
}  // namespace velm::proto
