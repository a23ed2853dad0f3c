#include "windows_rules/system_error_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velm::media::windows_rules {
namespace {

using Table = MessageTableLookup::Table;

TEST(SystemErrorText, NtStatusCodesAreLookedUpInNtdllWithTheirBitCleared) {
  struct Case {
    uint32_t code;
    MessageTableLookup expected;
  };
  const Case cases[] = {
      {0x887A0026, {Table::System, 0x887A0026}},  // DXGI_ERROR_ACCESS_LOST
      {0x80004003, {Table::System, 0x80004003}},  // E_POINTER
      {0x00000005, {Table::System, 0x00000005}},
      {0xD0000022, {Table::Ntdll, 0xC0000022}},  // an NT status (access denied) as a result code
      {0x10000000, {Table::Ntdll, 0x00000000}},
      {0xFFFFFFFF, {Table::Ntdll, 0xEFFFFFFF}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_table_for(c.code), c.expected) << std::hex << c.code;
}

TEST(SystemErrorText, TrailingWhitespaceIsTrimmedAndTheRestKept) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"The parameter is incorrect.\r\n", "The parameter is incorrect."},
      {"text \t\n\v\f\r \r\n", "text"},
      {"  leading stays", "  leading stays"},
      {"inner \r\n line breaks stay\r\n", "inner \r\n line breaks stay"},
      {"\r\n \t", ""},
      {"", ""},
      {"ends in a non-breaking space\xC2\xA0", "ends in a non-breaking space\xC2\xA0"},
      {std::string("ends in NUL\0", 12), std::string("ends in NUL\0", 12)},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_message_end(c.text), c.expected) << c.text;
}

TEST(SystemErrorText, MessageNamesTheCallAndKeepsTheCodeInHex) {
  struct Case {
    std::string call;
    uint32_t code;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"AcquireNextFrame", 0x887A0026, "Access lost.", "AcquireNextFrame 0x887A0026: Access lost."},
      {"QueryInterface", kHresultNoInterface, "Invalid pointer",
       "QueryInterface 0x80004003: Invalid pointer"},
      {"MFStartup", 0x0000000A, "", "MFStartup 0x0000000A"},
      {"ProcessInput", 0xC00D6D72, "x", "ProcessInput 0xC00D6D72: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(hresult_message(c.call, c.code, c.text), c.expected);
}

}  // namespace
}  // namespace velm::media::windows_rules
