#include "library_loader.hpp"

#include <dlfcn.h>

namespace velm::bridge_client {

velm::expected<LoadedLibrary, std::string> LoadedLibrary::open(const std::string& path) {
  // RTLD_LOCAL keeps the library's symbols out of the process's namespace; RTLD_NODELETE
  // keeps it mapped for threads that outlive every handle.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* error = dlerror();
    return velm::unexpected("dlopen " + path + ": " + (error ? error : "unknown error"));
  }
  return LoadedLibrary(handle);
}

void* LoadedLibrary::symbol(const char* name) const { return dlsym(handle_, name); }

}  // namespace velm::bridge_client
