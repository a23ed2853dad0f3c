#include "pin_library.hpp"

#include <windows.h>

namespace velm::bridge {

void pin_library() noexcept {
  HMODULE self = nullptr;
  // Any address inside this DLL names it; pinned modules are never unloaded.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&pin_library), &self);
}

}  // namespace velm::bridge
