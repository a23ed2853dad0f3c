// Keeps the library loaded for the rest of the process, whatever the client later does.
#pragma once

namespace velm::bridge {

// Linux: nothing to do at run time, the library is linked with -z nodelete. Windows: pins the
// DLL (GetModuleHandleExW with GET_MODULE_HANDLE_EX_FLAG_PIN). Best effort, never fails.
void pin_library() noexcept;

}  // namespace velm::bridge
