// The client's event decoding: what decodes must encode from its mirror to bytes that decode
// to the same event (compared as encodings, so NaN coordinates compare too).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "record_codec.hpp"
#include "velm/bridge/strict_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto first = velm::bridge_client::decode_event({data, size});
  if (!first) return 0;
  const std::string encoded = velm::bridge::encode(velm::bridge_client::to_wire(*first));
  const auto second = velm::bridge_client::decode_event(velm::bridge::as_bytes(encoded));
  if (!second) std::abort();
  if (velm::bridge::encode(velm::bridge_client::to_wire(*second)) != encoded) std::abort();
  return 0;
}
