#include "thread_name.hpp"

#include <windows.h>

#include <string>

namespace velm::bridge {
namespace {

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// SetThreadDescription exists from Windows 10 1607 on; older systems go without names.
SetThreadDescriptionFn set_thread_description() {
  static const SetThreadDescriptionFn fn = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return SetThreadDescriptionFn{};
    void* address = reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription"));
    return reinterpret_cast<SetThreadDescriptionFn>(address);
  }();
  return fn;
}

}  // namespace

void set_current_thread_name(const char* name) noexcept {
  const SetThreadDescriptionFn fn = set_thread_description();
  if (fn == nullptr) return;
  try {
    const std::string narrow(name);
    const std::wstring wide(narrow.begin(), narrow.end());  // thread names are ASCII
    fn(GetCurrentThread(), wide.c_str());
  } catch (...) {
    // A name is not worth failing for.
  }
}

}  // namespace velm::bridge
