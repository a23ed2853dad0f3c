// Answers to this device's connectivity checks as a peer's router makes them, for tests that
// decide when (or whether) a direct path answers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "velm/core/socket/demux_socket.hpp"
#include "velm/net/crypto/check_mac.hpp"
#include "velm/net/quic/socket_address.hpp"
#include "velm/proto/control_datagram.pb.h"
#include "velm/proto/demux.hpp"

namespace velm::core::testing {

// The MAC-valid answer to `check` (a datagram the attempt sent) under `check_key`, saying the
// check was seen from `observed`; none when `check` is not a connectivity check.
inline std::optional<std::vector<uint8_t>> answer_to_check(std::span<const uint8_t> check,
                                                           std::span<const uint8_t> check_key,
                                                           const UdpEndpoint& observed) {
  auto packet = proto::decode_transport_datagram(check);
  if (!packet || !packet->has_connectivitycheck()) return std::nullopt;
  const proto::ConnectivityCheck& request = packet->connectivitycheck();
  const std::string& session = request.session_id();
  const proto::SocketAddress seen = net::ip_to_bytes(observed);
  const net::Digest mac = net::check_response_mac(
      net::ByteView(check_key.data(), check_key.size()),
      net::ByteView(reinterpret_cast<const uint8_t*>(session.data()), session.size()),
      request.transaction_id(), request.sent_us(),
      net::ByteView(reinterpret_cast<const uint8_t*>(seen.ip().data()), seen.ip().size()),
      static_cast<uint16_t>(seen.port()));
  proto::TransportPacket answer;
  auto& response = *answer.mutable_connectivitycheckresponse();
  response.set_session_id(session);
  response.set_transaction_id(request.transaction_id());
  response.set_echoed_sent_us(request.sent_us());
  *response.mutable_observed_address() = seen;
  response.set_mac(mac.data(), 16);
  std::vector<uint8_t> out(proto::kTransportDatagramBufferSize);
  out.resize(proto::encode_transport_datagram(answer, out).value());
  return out;
}

}  // namespace velm::core::testing
