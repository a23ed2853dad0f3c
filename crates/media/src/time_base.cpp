#include "velm/media/time_base.hpp"

#include <limits>
#include <mutex>
#include <thread>

namespace velm::media {
namespace {

std::chrono::steady_clock::time_point media_epoch() {
  // A function-local static is a thread-safe one-time initialisation: the first callers wait
  // until the epoch is set.
  static const std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
  return epoch;
}

class SystemMediaClock final : public MediaClock {
 public:
  uint64_t now_us() override { return media::now_us(); }
  void sleep_for(std::chrono::microseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

}  // namespace

uint64_t saturating_microseconds(std::chrono::seconds whole, std::chrono::nanoseconds rest) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (whole.count() < 0) return 0;
  const auto seconds = static_cast<uint64_t>(whole.count());
  const auto extra = rest.count() < 0 ? 0 : static_cast<uint64_t>(rest.count()) / 1000;
  if (seconds > (kMax - extra) / 1'000'000) return kMax;
  return seconds * 1'000'000 + extra;
}

uint64_t saturating_microseconds(std::chrono::nanoseconds elapsed) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  return saturating_microseconds(whole, elapsed - whole);
}

uint64_t now_us() {
  const auto epoch = media_epoch();
  return saturating_microseconds(std::chrono::steady_clock::now() - epoch);
}

MediaClock& system_media_clock() {
  static SystemMediaClock clock;
  return clock;
}

}  // namespace velm::media
