// FakeDecoder: an H264Decoder for the toy codec (support/toy_codec.hpp) that catches what a
// real decoder would show as a corrupt picture, and a picture-buffer ledger that catches a
// picture whose storage is reused before it is presented.
//
// Decoding: a frame that is not a toy frame, whose keyframe flag disagrees with the caller's,
// or a delta frame whose reference is not the last frame decoded, fails with MediaError
// Platform { "decoding", why }. After a failure only a keyframe decodes again, as with H.264.
//
// Picture buffers: the decoder has a fixed pool of buffers (4 by default). Each decoded
// picture (FakePicture) takes a free buffer and holds it until it is presented
// (FakePicture::mark_presented, called by FakePresenter) or dropped. When no buffer is free the
// decoder has to write into a held one, as a platform decoder that releases its output buffer
// on return would: the picture that held it counts as reused before being presented
// (`reused_before_presented()`), and presenting it afterwards counts again
// (`presented_after_reuse()`). A viewer loop that keeps the contract keeps both at 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "support/toy_codec.hpp"
#include "velm/media/h264_decoder.hpp"

namespace velm::media::testing {

// Counts shared by a FakeDecoder and every picture it made; safe from any thread.
class FakePictureLedger {
 public:
  explicit FakePictureLedger(size_t buffers);

  uint64_t decoded() const;
  uint64_t presented() const;
  // Pictures destroyed without having been presented.
  uint64_t dropped() const;
  // Pictures whose buffer the decoder wrote into while they still held it.
  uint64_t reused_before_presented() const;
  // Pictures presented after their buffer was written into by a later decode.
  uint64_t presented_after_reuse() const;
  // Pictures alive that still hold their buffer.
  size_t held() const;

 private:
  friend class FakeDecoder;
  friend class FakePicture;

  struct Buffer {
    bool held = false;
    uint64_t generation = 0;  // bumped on every write into the buffer
  };

  // Takes a free buffer, or writes into the longest-held one when none is free.
  std::pair<size_t, uint64_t> take_buffer();
  // True when the buffer still holds this picture's generation (then it is released).
  bool release(size_t buffer, uint64_t generation, bool presenting);

  mutable std::mutex mutex_;
  std::vector<Buffer> buffers_;         // guarded by mutex_
  uint64_t next_generation_ = 1;        // guarded by mutex_
  uint64_t decoded_ = 0;                // guarded by mutex_
  uint64_t presented_ = 0;              // guarded by mutex_
  uint64_t dropped_ = 0;                // guarded by mutex_
  uint64_t reused_ = 0;                 // guarded by mutex_
  uint64_t presented_after_reuse_ = 0;  // guarded by mutex_
};

// The picture FakeDecoder hands out: which toy frame it shows.
class FakePicture final : public DecodedPicture {
 public:
  FakePicture(std::shared_ptr<FakePictureLedger> ledger, ToyFrame frame, size_t buffer,
              uint64_t generation);
  ~FakePicture() override;
  FakePicture(const FakePicture&) = delete;
  FakePicture& operator=(const FakePicture&) = delete;

  const ToyFrame& frame() const { return frame_; }
  // Records the presentation and releases the buffer. False when the buffer was reused before
  // (the shown content would not be this frame's); a second call does nothing and returns the
  // first call's answer.
  bool mark_presented();
  bool presented() const { return presented_; }

 private:
  std::shared_ptr<FakePictureLedger> ledger_;
  ToyFrame frame_;
  size_t buffer_;
  uint64_t generation_;
  bool presented_ = false;
  bool intact_ = true;
};

struct FakeDecoderOptions {
  size_t picture_buffers = 4;
  uint32_t width = 1920;  // reported with every picture
  uint32_t height = 1088;
};

class FakeDecoder final : public H264Decoder {
 public:
  explicit FakeDecoder(FakeDecoderOptions options = {});

  MediaResult<std::optional<DecodedFrame>> decode(std::span<const uint8_t> bytes,
                                                  bool keyframe) override;

  const std::shared_ptr<FakePictureLedger>& ledger() const { return ledger_; }
  // Failed decode calls so far.
  uint64_t failures() const { return failures_; }
  // The toy frame of the last successful decode.
  const std::optional<ToyFrame>& last_decoded() const { return last_decoded_; }

 private:
  FakeDecoderOptions options_;
  std::shared_ptr<FakePictureLedger> ledger_;
  std::optional<ToyFrame> last_decoded_;  // none after a failure: only a keyframe decodes
  uint64_t failures_ = 0;
};

}  // namespace velm::media::testing
