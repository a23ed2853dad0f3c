// How one decode call takes pictures out of the decoder: at most four, only the newest kept
// (each replaced one is released at once, which hands its surface back to the decoder), a
// stream change answered by choosing the output type again without counting as a picture.
// Later pictures stay in the decoder for the next call, so the viewer catches up after a burst
// instead of presenting stale pictures.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "velm/media/media_error.hpp"

namespace velm::media::windows_rules {

inline constexpr int kMaxPicturesPerDecode = 4;
// Stream changes in a row that are answered; each should be followed by a picture, so a
// decoder that keeps announcing them is broken and the call fails.
inline constexpr int kMaxStreamChangesInARow = 4;

// What one request for output gave.
template <class Frame>
struct DecoderOutput {
  enum class Step : uint8_t {
    Picture,       // `picture` holds it
    Done,          // the decoder wants more input, or gave nothing
    StreamChange,  // the output format changed: choose the output type again
  };
  Step step = Step::Done;
  std::optional<Frame> picture;
};

// `take()` → MediaResult<DecoderOutput<Frame>>, one request for output; `reselect()` →
// MediaResult<void>, the answer to a stream change. The newest picture of the call, none when
// none came out; the first error of either callback (a picture taken before it is released);
// `endless_changes` after more than kMaxStreamChangesInARow stream changes in a row.
template <class Frame, class Take, class Reselect>
MediaResult<std::optional<Frame>> take_newest_picture(Take&& take, Reselect&& reselect,
                                                        const MediaError& endless_changes) {
  using Step = typename DecoderOutput<Frame>::Step;
  std::optional<Frame> newest;
  int pictures = 0;
  int changes_in_a_row = 0;
  while (pictures < kMaxPicturesPerDecode) {
    MediaResult<DecoderOutput<Frame>> output = take();
    if (!output) return velm::unexpected(std::move(output.error()));
    switch (output->step) {
      case Step::StreamChange:
        if (++changes_in_a_row > kMaxStreamChangesInARow) return velm::unexpected(endless_changes);
        if (auto reselected = reselect(); !reselected) {
          return velm::unexpected(std::move(reselected.error()));
        }
        continue;
      case Step::Done:
        return newest;
      case Step::Picture:
        changes_in_a_row = 0;
        newest.reset();  // the older picture goes back first
        newest = std::move(output->picture);
        ++pictures;
        continue;
    }
    return newest;
  }
  return newest;
}

}  // namespace velm::media::windows_rules
