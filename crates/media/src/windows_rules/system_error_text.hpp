// The text of a failed Windows call: which message table describes a result code, how the
// system's text is trimmed, and how the call, its code and the text make one message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velm::media::windows_rules {

// E_POINTER: a call reported success but handed back no interface.
inline constexpr uint32_t kHresultNoInterface = 0x80004003;

// Where the text of a result code is looked up.
struct MessageTableLookup {
  enum class Table : uint8_t { System, Ntdll };
  Table table = Table::System;
  uint32_t code = 0;  // the code to look up in that table
  friend bool operator==(const MessageTableLookup&, const MessageTableLookup&) = default;
};

// A code with the 0x10000000 bit set is an NT status carried in a result code: its text is in
// ntdll.dll's table, under the code with that bit cleared. Every other code is the system's.
MessageTableLookup message_table_for(uint32_t code);

// `text` without its trailing tabs, line breaks, vertical tabs, form feeds, carriage returns
// and spaces (the system's texts end with a line break). Other characters are kept.
std::string trim_message_end(std::string_view text);

// "{call} 0x{code, 8 upper-case hex digits}: {text}", or without ": {text}" when the text is
// empty: the message of a Platform error, naming the call and keeping its raw code.
std::string hresult_message(std::string_view call, uint32_t code, std::string_view text);

}  // namespace velm::media::windows_rules
