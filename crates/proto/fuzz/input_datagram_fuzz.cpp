// Input datagrams as the host receives them (one reused batch), checked against libprotobuf's
// plain parser, re-encoded for a stable round trip, and fed through the host's acceptor and
// the viewer's window.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "velm/proto/input_acceptor.hpp"
#include "velm/proto/input_datagram.hpp"
#include "velm/proto/input_window.hpp"

namespace {

using google::protobuf::util::MessageDifferencer;
using namespace velm::proto;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static InputBatch batch;  // reused across inputs, as the host's receive task does
  static InputAcceptor acceptor;

  const std::span<const uint8_t> datagram(data, size);
  const auto header = decode_input_datagram(datagram, batch);
  if (!header) return 0;
  if (header->kind != DatagramKind::Input) __builtin_trap();

  // Differential: the plain parser on the body, unknown fields dropped, agrees.
  InputBatch plain;
  if (!plain.ParseFromArray(header->payload.data(), static_cast<int>(header->payload.size()))) {
    __builtin_trap();
  }
  plain.DiscardUnknownFields();
  if (!MessageDifferencer::Equals(batch, plain)) __builtin_trap();

  // Stable round trip.
  std::vector<uint8_t> first(input_datagram_size(batch));
  const auto first_size = encode_input_datagram(header->counter, batch, first);
  if (!first_size || *first_size != first.size()) __builtin_trap();
  InputBatch again;
  const auto again_header = decode_input_datagram(first, again);
  if (!again_header || again_header->counter != header->counter) __builtin_trap();
  if (!MessageDifferencer::Equals(batch, again)) __builtin_trap();
  std::vector<uint8_t> second(first.size());
  const auto second_size = encode_input_datagram(header->counter, again, second);
  if (!second_size || *second_size != first.size() || second != first) __builtin_trap();

  const InputAcceptance verdict = acceptor.accept(batch);
  if (verdict.first_new > static_cast<size_t>(batch.events_size())) __builtin_trap();
  if (batch.events_size() > 0 && !verdict.acknowledge) __builtin_trap();

  // The viewer's window takes whatever fits, and always writes what the host can read.
  InputWindow window(batch.first_sequence());
  for (const auto& event : batch.events()) {
    for (const auto& piece : split_input_event(event, kDefaultInputDatagramSize)) {
      if (!window.push(piece, kDefaultInputDatagramSize)) __builtin_trap();
      uint8_t out[kDefaultInputDatagramSize];
      const auto written = window.write_datagram(0, out);
      if (!written) __builtin_trap();
      InputBatch sent;
      if (!decode_input_datagram(std::span<const uint8_t>(out, *written), sent)) __builtin_trap();
      if (!MessageDifferencer::Equals(sent, window.batch())) __builtin_trap();
    }
  }
  return 0;
}
