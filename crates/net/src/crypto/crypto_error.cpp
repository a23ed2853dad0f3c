#include "velm/net/crypto/crypto_error.hpp"

#include <fmt/format.h>
#include <gnutls/gnutls.h>

namespace velm::net {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string tls_text(const CryptoError::Tls& e) {
  return fmt::format("{}: {} ({})", e.call, gnutls_strerror(e.code), e.code);
}

}  // namespace

std::string CryptoError::message() const {
  return std::visit(
      Overloaded{
          [](const Malformed& e) { return fmt::format("malformed {}", e.what); },
          [](const BadSignature&) { return std::string("signature verification failed"); },
          [](const Random& e) { return fmt::format("system randomness unavailable: {}", e.text); },
          [](const Certificate& e) {
            return fmt::format("certificate generation failed: {}", e.text);
          },
          [](const Tls& e) { return fmt::format("TLS configuration failed: {}", tls_text(e)); },
          [](const Password& e) { return fmt::format("password hashing failed: {}", e.text); },
          [](const Io& e) { return fmt::format("key file: {}", e.code.message()); },
      },
      value());
}

std::string CryptoError::debug() const {
  return std::visit(
      Overloaded{
          [](const Malformed& e) { return fmt::format("Malformed(\"{}\")", e.what); },
          [](const BadSignature&) { return std::string("BadSignature"); },
          [](const Random& e) { return fmt::format("Random(\"{}\")", e.text); },
          [](const Certificate& e) { return fmt::format("Certificate(\"{}\")", e.text); },
          [](const Tls& e) { return fmt::format("Tls(\"{}\")", tls_text(e)); },
          [](const Password& e) { return fmt::format("Password(\"{}\")", e.text); },
          [](const Io& e) {
            return fmt::format("Io({} {}: \"{}\")", e.code.category().name(), e.code.value(),
                               e.code.message());
          },
      },
      value());
}

std::string format_crypto_error(const CryptoError& error) { return error.message(); }

}  // namespace velm::net
