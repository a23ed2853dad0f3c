#include "windows_rules/system_error_text.hpp"

#include <array>

namespace velm::media::windows_rules {
namespace {

// The bit that marks an NT status carried in a result code.
constexpr uint32_t kNtStatusBit = 0x10000000;

bool is_trailing_space(char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

}  // namespace

MessageTableLookup message_table_for(uint32_t code) {
  if (code & kNtStatusBit) {
    return {MessageTableLookup::Table::Ntdll, code & ~kNtStatusBit};
  }
  return {MessageTableLookup::Table::System, code};
}

std::string trim_message_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && is_trailing_space(text[end - 1])) --end;
  return std::string(text.substr(0, end));
}

std::string hresult_message(std::string_view call, uint32_t code, std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::array<char, 10> hex{'0', 'x'};
  for (size_t i = 0; i < 8; ++i) hex[2 + i] = kDigits[(code >> (28 - 4 * i)) & 0xF];

  std::string message(call);
  message += ' ';
  message.append(hex.data(), hex.size());
  if (!text.empty()) {
    message += ": ";
    message += text;
  }
  return message;
}

}  // namespace velm::media::windows_rules
