#include "velm/proto/demux.hpp"

#include <algorithm>

#include "velm/proto/codec.hpp"

namespace velm::proto {
namespace {

bool starts_with_magic(std::span<const uint8_t> datagram) {
  return datagram.size() >= kControlHeaderSize &&
         std::equal(std::begin(kControlMagic), std::end(kControlMagic), datagram.begin());
}

template <class Packet>
velm::expected<Packet, DemuxError> decode_datagram(std::span<const uint8_t> datagram,
                                                   ControlKind expected) {
  auto header = parse_control_header(datagram);
  if (!header) return velm::unexpected(std::move(header.error()));
  if (header->kind != expected) {
    return velm::unexpected(DemuxError::WrongKind(expected, header->kind));
  }
  Packet packet;
  if (auto ok = decode_into(header->body, packet); !ok) {
    return velm::unexpected(DemuxError::Decode(std::move(ok.error())));
  }
  return packet;
}

velm::expected<size_t, DemuxError> encode_datagram(const google::protobuf::Message& packet,
                                                   ControlKind kind, std::span<uint8_t> out) {
  const size_t total = kControlHeaderSize + encoded_size(packet);
  if (total > kMaxControlDatagramSize) return velm::unexpected(DemuxError::TooLarge(total));
  if (total > out.size()) return velm::unexpected(DemuxError::OutputTooSmall(total, out.size()));
  std::copy(std::begin(kControlMagic), std::end(kControlMagic), out.begin());
  out[4] = static_cast<uint8_t>(kind);
  out[5] = kControlWireVersion;
  // encoded_size just cached the nested sizes; write the body once, in place.
  packet.SerializeWithCachedSizesToArray(out.data() + kControlHeaderSize);
  return total;
}

}  // namespace

DatagramClass classify_datagram(std::span<const uint8_t> datagram) {
  if (datagram.empty()) return DatagramClass::Other;
  if (datagram[0] > 0x3F) return DatagramClass::Quic;
  if (starts_with_magic(datagram)) return DatagramClass::Control;
  return DatagramClass::Other;
}

velm::expected<ControlHeader, DemuxError> parse_control_header(std::span<const uint8_t> datagram) {
  if (!starts_with_magic(datagram)) return velm::unexpected(DemuxError::NotControl());
  if (datagram.size() > kMaxControlDatagramSize) {
    return velm::unexpected(DemuxError::TooLarge(datagram.size()));
  }
  const uint8_t kind = datagram[4];
  if (kind != static_cast<uint8_t>(ControlKind::Transport) &&
      kind != static_cast<uint8_t>(ControlKind::Relay)) {
    return velm::unexpected(DemuxError::UnknownKind(kind));
  }
  if (datagram[5] != kControlWireVersion) {
    return velm::unexpected(DemuxError::UnsupportedVersion(datagram[5]));
  }
  return ControlHeader{static_cast<ControlKind>(kind), datagram.subspan(kControlHeaderSize)};
}

velm::expected<TransportPacket, DemuxError> decode_transport_datagram(
    std::span<const uint8_t> datagram) {
  return decode_datagram<TransportPacket>(datagram, ControlKind::Transport);
}

velm::expected<RelayPacket, DemuxError> decode_relay_datagram(std::span<const uint8_t> datagram) {
  return decode_datagram<RelayPacket>(datagram, ControlKind::Relay);
}

velm::expected<size_t, DemuxError> encode_transport_datagram(const TransportPacket& packet,
                                                             std::span<uint8_t> out) {
  return encode_datagram(packet, ControlKind::Transport, out);
}

velm::expected<size_t, DemuxError> encode_relay_datagram(const RelayPacket& packet,
                                                         std::span<uint8_t> out) {
  return encode_datagram(packet, ControlKind::Relay, out);
}

size_t encoded_len_transport_packet(const TransportPacket& packet) { return encoded_size(packet); }

size_t encoded_len_connectivity_check_response(const ConnectivityCheckResponse& response) {
  return encoded_size(response);
}

}  // namespace velm::proto
