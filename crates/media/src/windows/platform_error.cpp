#include "windows/platform_error.hpp"

#include <cstdint>
#include <optional>

#include "windows/com_handles.hpp"
#include "windows/wide_strings.hpp"
#include "windows_rules/system_error_text.hpp"

namespace velm::media::windows_platform {
namespace {

// The thread's restricted error information, taken (the call clears it): its restricted
// description, else its plain one.
std::optional<std::string> restricted_error_text() {
  const GetRestrictedErrorInfoFunction get_info = load_get_restricted_error_info();
  if (get_info == nullptr) return std::nullopt;
  RestrictedErrorInfoRef info;
  if (get_info(info.put()) != S_OK || !info) return std::nullopt;
  BSTR description = nullptr;
  BSTR restricted = nullptr;
  BSTR capability = nullptr;
  HRESULT error = S_OK;
  if (FAILED(info->GetErrorDetails(&description, &error, &restricted, &capability))) {
    return std::nullopt;
  }
  const SysString owned_description(description);
  const SysString owned_restricted(restricted);
  const SysString owned_capability(capability);
  if (restricted != nullptr && SysStringLen(restricted) > 0) {
    return narrow(restricted, SysStringLen(restricted));
  }
  if (description != nullptr && SysStringLen(description) > 0) {
    return narrow(description, SysStringLen(description));
  }
  return std::nullopt;
}

// The thread's ordinary COM error information, taken.
std::optional<std::string> com_error_text() {
  ErrorInfoRef info;
  if (GetErrorInfo(0, info.put()) != S_OK || !info) return std::nullopt;
  BSTR description = nullptr;
  if (FAILED(info->GetDescription(&description))) return std::nullopt;
  const SysString owned(description);
  if (description == nullptr || SysStringLen(description) == 0) return std::nullopt;
  return narrow(description, SysStringLen(description));
}

std::string message_table_text(HRESULT result) {
  const windows_rules::MessageTableLookup choice =
      windows_rules::message_table_for(static_cast<uint32_t>(result));
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  if (choice.table == windows_rules::MessageTableLookup::Table::Ntdll) {
    module = GetModuleHandleW(L"ntdll.dll");
    if (module == nullptr) return {};
    flags |= FORMAT_MESSAGE_FROM_HMODULE;
  } else {
    flags |= FORMAT_MESSAGE_FROM_SYSTEM;
  }
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the buffer argument receives the allocation's address.
  const DWORD length = FormatMessageW(flags, module, choice.code, 0,
                                      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return {};
  std::string text = narrow(buffer, length);
  LocalFree(buffer);
  return text;
}

}  // namespace

std::string system_message(HRESULT result) {
  std::optional<std::string> text = restricted_error_text();
  if (!text) text = com_error_text();
  if (!text) text = message_table_text(result);
  return windows_rules::trim_message_end(*text);
}

MediaError platform_error(std::string context, std::string_view call, HRESULT result) {
  return platform_failure(
      std::move(context),
      windows_rules::hresult_message(call, static_cast<uint32_t>(result), system_message(result)));
}

HRESULT last_error_result() {
  const DWORD error = GetLastError();
  return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error);
}

}  // namespace velm::media::windows_platform
