// One owning alias per C handle type, bound to the library's release function:
//   using GnutlsCrt = velm::CHandle<gnutls_x509_crt_int, gnutls_x509_crt_deinit>;
#pragma once

#include <memory>

namespace velm {

// Calls `Release` on a non-null pointer (std::unique_ptr never passes null).
template <auto Release>
struct CDeleter {
  template <class T>
  void operator()(T* handle) const {
    Release(handle);
  }
};

// Sole owner of a `T*` created by a C library; destruction and reset call `Release`.
template <class T, auto Release>
using CHandle = std::unique_ptr<T, CDeleter<Release>>;

}  // namespace velm
