#include "velm/net/quic/quic_setup_error.hpp"

#include <fmt/format.h>

namespace velm::net {

std::string QuicSetupError::message() const {
  if (const auto* c = std::get_if<Crypto>(&value())) return c->error.message();
  if (const auto* q = std::get_if<Quic>(&value())) {
    return fmt::format("TLS configuration is not usable for QUIC: {}", q->text);
  }
  return "TLS exporter unavailable";
}

std::string QuicSetupError::debug() const {
  if (const auto* c = std::get_if<Crypto>(&value()))
    return fmt::format("Crypto({})", c->error.debug());
  if (const auto* q = std::get_if<Quic>(&value())) return fmt::format("Quic(\"{}\")", q->text);
  return "Exporter";
}

std::string format_quic_setup_error(const QuicSetupError& error) { return error.message(); }

}  // namespace velm::net
