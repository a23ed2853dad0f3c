// What the probe computes from its samples and pictures: medians, the luma PSNR of a decoded
// picture against the captured one, and the NAL unit types of an encoded frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velm::media_probe {

// The median of `samples` (the mean of the middle two for an even count); 0 when empty.
double median(std::vector<double> samples);

// The BT.709 limited-range luma (16 .. 235) of one RGB pixel, rounded.
uint8_t bt709_limited_luma(uint8_t red, uint8_t green, uint8_t blue);

// Reported for two identical pictures, where the PSNR is infinite.
inline constexpr double kIdenticalPsnrDb = 100.0;

// PSNR in dB of the luma plane `luma` against the luma of the BGRX picture `bgrx` (converted
// with bt709_limited_luma), over width x height pixels of both; kIdenticalPsnrDb when they
// match exactly, 0 for an empty area.
double luma_psnr_db(const uint8_t* bgrx, size_t bgrx_stride, const uint8_t* luma,
                    size_t luma_stride, uint32_t width, uint32_t height);

// The H.264 NAL unit type (low five bits of the header byte) of every unit in an Annex B
// stream, in order. Bytes before the first start code and a start code at the very end are
// ignored.
std::vector<uint8_t> annexb_nal_types(std::span<const uint8_t> stream);

// An instantaneous decoder refresh picture.
inline constexpr uint8_t kNalIdrSlice = 5;

}  // namespace velm::media_probe
