// Scaling a decoded picture into a region of a 32-bit BGRX image with libswscale, one
// conversion context per input format, input size and output size, kept for the next picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "linux/av_handles.hpp"
#include "velm/media/letterbox.hpp"
#include "velm/media/media_error.hpp"

namespace velm::media::linux_platform {

// Worker threads of one scaling; 1080p into 720p takes ≈ 3 ms on one thread. The scaling is
// on the path to the screen: a 1080p picture into 1600 x 900 presents in ≈ 2.6 ms on 8 threads
// beside ≈ 3.6 ms on 4 while a stream plays.
inline constexpr int kPresentScaleThreads = 8;

// Contexts kept at once; a viewer sees one input size and one window size at a time, so the
// cache only fills when the window is being resized, and is then emptied whole.
inline constexpr size_t kMaxCachedScalers = 8;

// A BGRX image in memory that the scaler writes into: rows `stride` bytes apart.
struct BgrxTarget {
  uint8_t* pixels = nullptr;
  size_t stride = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Used by one thread.
class PictureScaler {
 public:
  explicit PictureScaler(int threads = kPresentScaleThreads) : threads_(threads) {}

  // Scales the top-left source_width x source_height pixels of `picture` (each limited to the
  // picture's size) to fill `region` of `target`, in full-range RGB; the picture's colour
  // matrix and range are read from it (BT.709 limited when it names none). The fourth byte of
  // each pixel is left undefined. A region outside the target or of no area writes nothing.
  // Fails when libswscale cannot read the picture's pixel format or make the context.
  MediaResult<void> scale(const AVFrame& picture, uint32_t source_width, uint32_t source_height,
                          const BgrxTarget& target, VideoRectangle region);

  // Contexts now cached.
  size_t cached() const { return cache_.size(); }

 private:
  struct Key {
    int format = 0;
    uint32_t source_width = 0;
    uint32_t source_height = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    int matrix = 0;
    bool full_range = false;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Entry {
    Key key;
    SwsContextPtr context;
  };

  MediaResult<SwsContext*> context_for(const Key& key);

  int threads_;
  std::vector<Entry> cache_;
};

}  // namespace velm::media::linux_platform
