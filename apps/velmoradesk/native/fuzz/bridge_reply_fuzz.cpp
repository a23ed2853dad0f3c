// The client's reply decoding for every operation's result: the first byte picks the
// operation, the rest is a Reply as the library would send it. What decodes must re-encode to
// a Reply that decodes to the same result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "reply_codec.hpp"
#include "velm/bridge/operations.hpp"

namespace {

using velm::bridge::Op;
using velm::bridge::OpTypes;

template <Op op>
void check(std::span<const uint8_t> bytes) {
  using Result = typename OpTypes<op>::Result;
  const auto first = velm::bridge_client::decode_result<Result>(bytes);
  if (!first) return;
  velm::bridge::wire::Reply reply;
  reply.set_value(velm::bridge::encode(*first));
  const std::string again = velm::bridge::encode(reply);
  const auto second = velm::bridge_client::decode_result<Result>(velm::bridge::as_bytes(again));
  if (!second || velm::bridge::encode(*second) != velm::bridge::encode(*first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  switch (data[0] % velm::bridge::kOpCount) {
#define VELM_BRIDGE_OP(name, Message, way, failure) \
  case static_cast<uint32_t>(Op::name):             \
    check<Op::name>(bytes);                         \
    break;
#include "bridge_ops.def"
#undef VELM_BRIDGE_OP
    default:
      break;
  }
  return 0;
}
