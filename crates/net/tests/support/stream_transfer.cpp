#include "support/stream_transfer.hpp"

#include <algorithm>
#include <span>

namespace velm::net::testing {

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + seed + i / 4099);
  return out;
}

asio::awaitable<velm::expected<void, StreamError>> write_all(SendStream& stream,
                                                             std::vector<uint8_t> data) {
  std::span<const uint8_t> rest(data);
  while (!rest.empty()) {
    auto n = co_await stream.write_some(rest.first(std::min<size_t>(rest.size(), 64 << 10)));
    if (!n) co_return velm::unexpected(n.error());
    rest = rest.subspan(*n);
  }
  co_return stream.finish();
}

asio::awaitable<velm::expected<std::vector<uint8_t>, StreamError>> read_all(RecvStream& stream) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buffer(50'000);
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) co_return velm::unexpected(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(*n));
  }
}

}  // namespace velm::net::testing
