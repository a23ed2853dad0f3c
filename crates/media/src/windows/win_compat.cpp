#include "windows/win_compat.h"

namespace velm::media::windows_platform {
namespace {

// GetProcAddress gives a FARPROC; the function's real type is reached through void*, which
// the compiler accepts without a cast-function-type warning.
template <class Function>
Function load_function(const wchar_t* module_name, const char* function_name) {
  HMODULE module = GetModuleHandleW(module_name);
  if (module == nullptr) module = LoadLibraryW(module_name);
  if (module == nullptr) return nullptr;
  void* address = reinterpret_cast<void*>(GetProcAddress(module, function_name));
  return reinterpret_cast<Function>(address);
}

}  // namespace

MftEnum2Function load_mft_enum2() {
  // The module stays loaded for the process: it is Media Foundation itself.
  static const MftEnum2Function function =
      load_function<MftEnum2Function>(L"mfplat.dll", "MFTEnum2");
  return function;
}

SetProcessDpiAwarenessContextFunction load_set_process_dpi_awareness_context() {
  static const SetProcessDpiAwarenessContextFunction function =
      load_function<SetProcessDpiAwarenessContextFunction>(L"user32.dll",
                                                           "SetProcessDpiAwarenessContext");
  return function;
}

GetRestrictedErrorInfoFunction load_get_restricted_error_info() {
  static const GetRestrictedErrorInfoFunction function =
      load_function<GetRestrictedErrorInfoFunction>(L"combase.dll", "GetRestrictedErrorInfo");
  return function;
}

}  // namespace velm::media::windows_platform
