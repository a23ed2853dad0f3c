// Control datagrams: classification, header, typed decoders. Whatever the strict decoder
// accepts, libprotobuf's plain parser must accept with an equal message, and decode ->
// encode -> decode must be stable.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include <google/protobuf/util/message_differencer.h>

#include "velm/proto/demux.hpp"

namespace {

using google::protobuf::util::MessageDifferencer;
using velm::proto::ControlKind;
using velm::proto::DatagramClass;
using velm::proto::DemuxError;

template <class Packet, class Decode, class Encode>
void round_trip(std::span<const uint8_t> datagram, Decode decode, Encode encode) {
  const auto decoded = decode(datagram);
  if (!decoded) {
    if (decoded.error().kind() != DemuxError::Kind::Decode) __builtin_trap();  // header passed
    return;
  }

  // Differential: the plain parser on the body, unknown fields dropped, agrees.
  Packet plain;
  const std::span<const uint8_t> body = datagram.subspan(velm::proto::kControlHeaderSize);
  if (!plain.ParseFromArray(body.data(), static_cast<int>(body.size()))) __builtin_trap();
  plain.DiscardUnknownFields();
  if (!MessageDifferencer::Equals(*decoded, plain)) __builtin_trap();

  // Re-encoding may grow the datagram (a 5-byte negative int32 becomes 10 bytes), so only
  // the size limit may refuse it.
  uint8_t first[velm::proto::kMaxControlDatagramSize];
  const auto first_size = encode(*decoded, std::span(first));
  if (!first_size) {
    if (first_size.error().kind() != DemuxError::Kind::TooLarge) __builtin_trap();
    return;
  }
  const auto again = decode(std::span<const uint8_t>(first, *first_size));
  if (!again || !MessageDifferencer::Equals(*decoded, *again)) __builtin_trap();

  uint8_t second[velm::proto::kMaxControlDatagramSize];
  const auto second_size = encode(*again, std::span(second));
  if (!second_size || *second_size != *first_size) __builtin_trap();
  if (!std::equal(first, first + *first_size, second)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> datagram(data, size);
  const DatagramClass cls = velm::proto::classify_datagram(datagram);
  const auto header = velm::proto::parse_control_header(datagram);
  if (!header) return 0;
  if (cls != DatagramClass::Control) __builtin_trap();

  switch (header->kind) {
    case ControlKind::Transport:
      round_trip<velm::proto::TransportPacket>(datagram, velm::proto::decode_transport_datagram,
                                               [](const auto& p, std::span<uint8_t> out) {
                                                 return velm::proto::encode_transport_datagram(p,
                                                                                               out);
                                               });
      break;
    case ControlKind::Relay:
      round_trip<velm::proto::RelayPacket>(datagram, velm::proto::decode_relay_datagram,
                                           [](const auto& p, std::span<uint8_t> out) {
                                             return velm::proto::encode_relay_datagram(p, out);
                                           });
      break;
  }
  return 0;
}
