// Loading the native library by path (one platform file each for Linux and Windows).
#pragma once

#include <string>

#include "velm/base/expected.hpp"

namespace velm::bridge_client {

// An opened library. It is never unloaded: the library's threads may outlive any use of it.
class LoadedLibrary {
 public:
  // Opens the library at `path` (UTF-8) with every symbol bound at once and kept private to
  // this load; fails with the system's text.
  static velm::expected<LoadedLibrary, std::string> open(const std::string& path);

  // The address of exported symbol `name`, or null when the library has none.
  void* symbol(const char* name) const;

 private:
  explicit LoadedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace velm::bridge_client
