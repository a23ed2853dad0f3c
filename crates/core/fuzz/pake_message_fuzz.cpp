// A peer's SPAKE2 message, as either side receives it: any bytes are refused or finish the
// exchange, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velm/core/auth/spake2.hpp"

namespace {

velm::core::spake2::Scalar fixed_scalar(uint8_t v) {
  velm::core::spake2::Scalar s;
  s.data()[0] = v;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velm::core::spake2::Side;
  using velm::core::spake2::Spake2;
  constexpr std::string_view kPassword = "fuzz password";
  const velm::net::ByteView pw(reinterpret_cast<const uint8_t*>(kPassword.data()),
                               kPassword.size());
  for (Side side : {Side::A, Side::B}) {
    auto state = Spake2::start(side, pw, {}, {}, fixed_scalar(side == Side::A ? 7 : 9));
    if (!state) return 0;
    (void)std::move(*state).finish(velm::net::ByteView(data, size));
  }
  return 0;
}
