// The library's argument decoding for every operation: the first 4 bytes pick the operation
// (little-endian, taken modulo one past the table so unknown numbers are tried too), the rest
// are its arguments. Decode only; no operation runs. What decodes must re-encode to bytes that
// decode to the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dispatch.hpp"
#include "velm/bridge/strict_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t op = 0;
  std::memcpy(&op, data, 4);
  op %= velm::bridge::kOpCount + 1;
  const auto first = velm::bridge::decode_arguments(op, {data + 4, size - 4});
  if (!first) return 0;
  const auto second = velm::bridge::decode_arguments(op, velm::bridge::as_bytes(*first));
  if (!second || *second != *first) std::abort();
  return 0;
}
