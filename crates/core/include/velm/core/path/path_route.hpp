// The path a session's datagrams take, as the session code chooses it from a path attempt.
#pragma once

#include <string>
#include <variant>

#include "velm/core/socket/demux_socket.hpp"

namespace velm::core {

struct PathRoute {
  // Straight to the peer, at an address that answered this device's checks.
  struct Direct {
    UdpEndpoint peer;
    friend bool operator==(const Direct&, const Direct&) = default;
  };
  // Through the session's relay, at the relay's address.
  struct Relay {
    UdpEndpoint relay;
    friend bool operator==(const Relay&, const Relay&) = default;
  };

  std::variant<Direct, Relay> route;

  PathRoute(Direct direct) : route(std::move(direct)) {}
  PathRoute(Relay relay) : route(std::move(relay)) {}

  // The address datagrams are sent to.
  const UdpEndpoint& address() const;
  // "Direct(203.0.113.7:49152)" or "Relay(198.51.100.20:3478)"; IPv6 addresses in brackets.
  std::string text() const;

  friend bool operator==(const PathRoute&, const PathRoute&) = default;
};

// "203.0.113.7:49152", or "[2001:db8::1]:4000" for IPv6.
std::string endpoint_text(const UdpEndpoint& endpoint);

}  // namespace velm::core
