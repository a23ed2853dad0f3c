// Owning handles for the GnuTLS objects this crate creates, each bound to its release call.
#pragma once

#include <type_traits>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "velm/base/c_handle.hpp"

namespace velm::net {

using GnutlsSession = CHandle<std::remove_pointer_t<gnutls_session_t>, gnutls_deinit>;
using GnutlsCredentials =
    CHandle<gnutls_certificate_credentials_st, gnutls_certificate_free_credentials>;
using GnutlsPriority = CHandle<gnutls_priority_st, gnutls_priority_deinit>;
using GnutlsCrt = CHandle<gnutls_x509_crt_int, gnutls_x509_crt_deinit>;
using GnutlsPrivkey = CHandle<gnutls_x509_privkey_int, gnutls_x509_privkey_deinit>;
using GnutlsPubkey = CHandle<gnutls_pubkey_st, gnutls_pubkey_deinit>;

}  // namespace velm::net
