// The MediaError of a failed Windows call: the context names the step, the message the call,
// its HRESULT in hex and the system's text for it.
#pragma once

#include <string>
#include <string_view>

#include "velm/media/media_error.hpp"
#include "windows/win_compat.h"

namespace velm::media::windows_platform {

// The system's description of `result` on the calling thread: the thread's COM error
// information when there is any (the restricted one first), else the message table's text
// (ntdll.dll's for codes with 0x10000000 set); trailing whitespace removed; empty when there
// is no text at all.
std::string system_message(HRESULT result);

// Platform { context, "{call} 0x{result}: {system_message}" } (no ": …" when the system has
// no text).
MediaError platform_error(std::string context, std::string_view call, HRESULT result);

// A result of the last Win32 error (GetLastError) as an HRESULT; E_FAIL when it is 0.
HRESULT last_error_result();

}  // namespace velm::media::windows_platform
