// Time limits of session set-up in both directions: the connect request, the path choice, the
// QUIC connection and the relay-to-direct upgrade, with those of the session they start. Tests
// shorten them.
#pragma once

#include <chrono>

#include "velm/core/state/session_timings.hpp"

namespace velm::core {

struct ConnectTimings {
  // The rendezvous service's answer to ConnectRequest.
  std::chrono::milliseconds answer_wait{8'000};
  // The path choice of an outgoing connection: the relay if bound, else no path, after this.
  std::chrono::milliseconds path_choice{6'000};
  // After the relay is bound, a direct answer within this still wins.
  std::chrono::milliseconds relay_grace{150};
  // The outgoing QUIC connection to the peer alias.
  std::chrono::milliseconds quic_connect{10'000};
  // From the session's start: a direct answer until then moves a relay session to it.
  std::chrono::milliseconds upgrade_window{4'000};
  // The establishment of an incoming QUIC connection.
  std::chrono::milliseconds incoming_establish{10'000};
  // After a failed incoming handshake: how long the controller may take to close first.
  std::chrono::milliseconds controller_close_wait{2'000};
  // The started session's; its alias_release also delays the release of the peer alias after a
  // failed set-up.
  SessionTimings session;
};

}  // namespace velm::core
