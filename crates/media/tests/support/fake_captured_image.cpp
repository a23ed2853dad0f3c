#include "support/fake_captured_image.hpp"

namespace velm::media::testing {
namespace {

constexpr uint64_t kKey = 0x5DEECE66D2545F49;
constexpr uint64_t kOdd = 0x9E3779B97F4A7C15;  // odd, so multiplying by it is invertible

constexpr uint64_t inverse_of(uint64_t odd) {
  // Newton's iteration doubles the correct low bits each step: 3, 6, 12, 24, 48, 96.
  uint64_t inverse = odd;
  for (int i = 0; i < 5; ++i) inverse *= 2 - odd * inverse;
  return inverse;
}

constexpr uint64_t kOddInverse = inverse_of(kOdd);
static_assert(kOdd * kOddInverse == 1);

}  // namespace

uint64_t fake_image_checksum(uint64_t frame_counter) { return (frame_counter ^ kKey) * kOdd; }

uint64_t fake_image_counter(uint64_t checksum) { return (checksum * kOddInverse) ^ kKey; }

FakeCapturedImage::FakeCapturedImage(uint32_t width, uint32_t height, uint64_t frame_counter)
    : width_(width), height_(height), frame_counter_(frame_counter) {}

}  // namespace velm::media::testing
