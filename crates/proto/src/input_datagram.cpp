#include "velm/proto/input_datagram.hpp"

#include "velm/proto/codec.hpp"

namespace velm::proto {

std::string InputDatagramError::message() const {
  return decode_ ? decode_->message() : wire_.message();
}

size_t input_datagram_size(const InputBatch& batch) {
  return kMediaHeaderSize + encoded_size(batch);
}

velm::expected<size_t, WireError> encode_input_datagram(uint16_t counter, const InputBatch& batch,
                                                        std::span<uint8_t> out) {
  const size_t need = input_datagram_size(batch);
  if (out.size() < need) return velm::unexpected(WireError::OutputTooSmall(need, out.size()));
  (void)write_datagram_header(counter, DatagramKind::Input, out);
  // The sizes cached by input_datagram_size let libprotobuf write every byte once, straight
  // into the caller's buffer.
  batch.SerializeWithCachedSizesToArray(out.data() + kMediaHeaderSize);
  return need;
}

velm::expected<MediaDatagramHeader, InputDatagramError> decode_input_datagram(
    std::span<const uint8_t> datagram, InputBatch& batch) {
  auto header = parse_datagram_header(datagram);
  if (!header) return velm::unexpected(InputDatagramError::Wire(header.error()));
  if (header->kind != DatagramKind::Input) {
    return velm::unexpected(
        InputDatagramError::Wire(WireError::WrongKind(DatagramKind::Input, header->kind)));
  }
  if (auto ok = decode_into(header->payload, batch); !ok) {
    return velm::unexpected(InputDatagramError::Decode(std::move(ok.error())));
  }
  return *header;
}

}  // namespace velm::proto
