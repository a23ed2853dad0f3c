#include "library_loader.hpp"

#include <windows.h>

#include <cstdio>
#include <string>

namespace velm::bridge_client {
namespace {

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                       static_cast<int>(utf8.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      out.data(), size);
  return out;
}

std::string error_text(DWORD code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(code));
  return hex;
}

}  // namespace

velm::expected<LoadedLibrary, std::string> LoadedLibrary::open(const std::string& path) {
  const std::wstring wide_path = wide(path);
  if (wide_path.empty()) return velm::unexpected("LoadLibraryExW " + path + ": not UTF-8");
  HMODULE module = LoadLibraryExW(wide_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    return velm::unexpected("LoadLibraryExW " + path + ": " + error_text(GetLastError()));
  }
  // Pinned: never unloaded while the process runs, like RTLD_NODELETE.
  HMODULE pinned = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                     reinterpret_cast<LPCWSTR>(module), &pinned);
  return LoadedLibrary(static_cast<void*>(module));
}

void* LoadedLibrary::symbol(const char* name) const {
  FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), name);
  return reinterpret_cast<void*>(address);
}

}  // namespace velm::bridge_client
