// Owning handles for the GnuTLS objects this crate creates, each bound to its release call.
#pragma once

#include <memory>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace velm::net {

struct GnutlsCredentialsDeleter {
  void operator()(gnutls_certificate_credentials_st* c) const {
    gnutls_certificate_free_credentials(c);
  }
};
struct GnutlsPriorityDeleter {
  void operator()(gnutls_priority_st* p) const { gnutls_priority_deinit(p); }
};
struct GnutlsCrtDeleter {
  void operator()(gnutls_x509_crt_int* c) const { gnutls_x509_crt_deinit(c); }
};
struct GnutlsPrivkeyDeleter {
  void operator()(gnutls_x509_privkey_int* k) const { gnutls_x509_privkey_deinit(k); }
};

using GnutlsCredentials =
    std::unique_ptr<gnutls_certificate_credentials_st, GnutlsCredentialsDeleter>;
using GnutlsPriority = std::unique_ptr<gnutls_priority_st, GnutlsPriorityDeleter>;
using GnutlsCrt = std::unique_ptr<gnutls_x509_crt_int, GnutlsCrtDeleter>;
using GnutlsPrivkey = std::unique_ptr<gnutls_x509_privkey_int, GnutlsPrivkeyDeleter>;

}  // namespace velm::net
