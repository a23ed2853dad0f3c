#include "support/fake_decoder.hpp"

#include <string>
#include <utility>

namespace velm::media::testing {
namespace {

MediaError decoding_failure(std::string why) {
  return platform_failure("decoding", std::move(why));
}

}  // namespace

FakePictureLedger::FakePictureLedger(size_t buffers) : buffers_(buffers == 0 ? 1 : buffers) {}

uint64_t FakePictureLedger::decoded() const {
  std::lock_guard lock(mutex_);
  return decoded_;
}

uint64_t FakePictureLedger::presented() const {
  std::lock_guard lock(mutex_);
  return presented_;
}

uint64_t FakePictureLedger::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

uint64_t FakePictureLedger::reused_before_presented() const {
  std::lock_guard lock(mutex_);
  return reused_;
}

uint64_t FakePictureLedger::presented_after_reuse() const {
  std::lock_guard lock(mutex_);
  return presented_after_reuse_;
}

size_t FakePictureLedger::held() const {
  std::lock_guard lock(mutex_);
  size_t held = 0;
  for (const Buffer& buffer : buffers_) held += buffer.held ? 1 : 0;
  return held;
}

std::pair<size_t, uint64_t> FakePictureLedger::take_buffer() {
  std::lock_guard lock(mutex_);
  size_t chosen = buffers_.size();
  for (size_t i = 0; i < buffers_.size(); ++i) {
    if (!buffers_[i].held) {
      chosen = i;
      break;
    }
  }
  if (chosen == buffers_.size()) {
    // Every buffer is held: overwrite the oldest picture, as a decoder that took its buffer
    // back at the end of the decode call would.
    chosen = 0;
    for (size_t i = 1; i < buffers_.size(); ++i) {
      if (buffers_[i].generation < buffers_[chosen].generation) chosen = i;
    }
    ++reused_;
  }
  buffers_[chosen].held = true;
  buffers_[chosen].generation = next_generation_++;
  ++decoded_;
  return {chosen, buffers_[chosen].generation};
}

bool FakePictureLedger::release(size_t buffer, uint64_t generation, bool presenting) {
  std::lock_guard lock(mutex_);
  const bool intact = buffers_[buffer].generation == generation;
  if (intact) buffers_[buffer].held = false;
  if (presenting) {
    ++presented_;
    if (!intact) ++presented_after_reuse_;
  } else {
    ++dropped_;
  }
  return intact;
}

FakePicture::FakePicture(std::shared_ptr<FakePictureLedger> ledger, ToyFrame frame, size_t buffer,
                         uint64_t generation)
    : ledger_(std::move(ledger)), frame_(frame), buffer_(buffer), generation_(generation) {}

FakePicture::~FakePicture() {
  if (!presented_) ledger_->release(buffer_, generation_, false);
}

bool FakePicture::mark_presented() {
  if (presented_) return intact_;
  presented_ = true;
  intact_ = ledger_->release(buffer_, generation_, true);
  return intact_;
}

FakeDecoder::FakeDecoder(FakeDecoderOptions options)
    : options_(options), ledger_(std::make_shared<FakePictureLedger>(options.picture_buffers)) {}

MediaResult<std::optional<DecodedFrame>> FakeDecoder::decode(std::span<const uint8_t> bytes,
                                                             bool keyframe) {
  ToyDecodeResult decoded = decode_toy_frame(bytes);
  std::string why;
  if (!decoded.frame) {
    why = decoded.error;
  } else if (decoded.frame->keyframe != keyframe) {
    why = keyframe ? "a delta frame passed as a keyframe" : "a keyframe passed as a delta frame";
  } else if (!decoded.frame->keyframe &&
             (!last_decoded_ || decoded.frame->reference != last_decoded_->frame_index)) {
    why = "frame " + std::to_string(decoded.frame->frame_index) + " references frame " +
          std::to_string(decoded.frame->reference) + ", not the last decoded one";
  }
  if (!why.empty()) {
    ++failures_;
    last_decoded_.reset();
    return velm::unexpected(decoding_failure(std::move(why)));
  }

  last_decoded_ = *decoded.frame;
  auto [buffer, generation] = ledger_->take_buffer();
  DecodedFrame frame;
  frame.picture = std::make_unique<FakePicture>(ledger_, *decoded.frame, buffer, generation);
  frame.width = options_.width;
  frame.height = options_.height;
  return std::optional<DecodedFrame>(std::move(frame));
}

}  // namespace velm::media::testing
