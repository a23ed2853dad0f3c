#include "velm/stream/host/pacing.hpp"

#include <algorithm>

namespace velm::stream {

uint64_t pacing_interval_us(uint32_t fps) { return 1'000'000 / std::max<uint32_t>(fps, 1); }

bool submission_due(uint64_t now_us, std::optional<uint64_t> last_submit_us, uint64_t interval_us) {
  if (!last_submit_us) return true;
  const uint64_t elapsed = now_us > *last_submit_us ? now_us - *last_submit_us : 0;
  return elapsed >= interval_us * 9 / 10;
}

}  // namespace velm::stream
