#include "probe_measures.hpp"

#include <algorithm>
#include <cmath>

namespace velm::media_probe {

double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  const size_t middle = samples.size() / 2;
  std::nth_element(samples.begin(), samples.begin() + middle, samples.end());
  if (samples.size() % 2 == 1) return samples[middle];
  const double upper = samples[middle];
  const double lower = *std::max_element(samples.begin(), samples.begin() + middle);
  return (lower + upper) / 2;
}

uint8_t bt709_limited_luma(uint8_t red, uint8_t green, uint8_t blue) {
  const double y = 16.0 + 219.0 * (0.2126 * red + 0.7152 * green + 0.0722 * blue) / 255.0;
  return static_cast<uint8_t>(std::lround(y));
}

double luma_psnr_db(const uint8_t* bgrx, size_t bgrx_stride, const uint8_t* luma,
                    size_t luma_stride, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return 0;
  uint64_t squared = 0;
  for (uint32_t row = 0; row < height; ++row) {
    const uint8_t* source = bgrx + row * bgrx_stride;
    const uint8_t* decoded = luma + row * luma_stride;
    for (uint32_t x = 0; x < width; ++x) {
      const int expected = bt709_limited_luma(source[4 * x + 2], source[4 * x + 1], source[4 * x]);
      const int difference = expected - decoded[x];
      squared += static_cast<uint64_t>(difference * difference);
    }
  }
  if (squared == 0) return kIdenticalPsnrDb;
  const double mse = static_cast<double>(squared) / (static_cast<double>(width) * height);
  return std::min(kIdenticalPsnrDb, 10.0 * std::log10(255.0 * 255.0 / mse));
}

std::vector<uint8_t> annexb_nal_types(std::span<const uint8_t> stream) {
  std::vector<uint8_t> types;
  // A three-byte start code 00 00 01 also ends every four-byte one.
  for (size_t i = 0; i + 3 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      types.push_back(stream[i + 3] & 0x1F);
      i += 2;
    }
  }
  return types;
}

}  // namespace velm::media_probe
