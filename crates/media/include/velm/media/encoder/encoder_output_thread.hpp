// The body of the encoder's output thread: it turns the transform's input requests into
// credits and its outputs into EncodedFrames.
#pragma once

#include <memory>

#include "velm/media/async_transform.hpp"
#include "velm/media/encoder/encoded_frame.hpp"
#include "velm/media/encoder/encoder_signals.hpp"
#include "velm/media/time_base.hpp"

namespace velm::media {

// "velm-encoder-output", cut to the 15 characters Linux keeps.
inline constexpr char kEncoderOutputThreadName[] = "velm-encoder-ou";

// Runs until the transform ends (shut down: quiet), the receiver is gone (quiet, seen at the
// next output) or an output cannot be read (warning "encoder output failed" with `error`).
// Each output takes the oldest in-flight entry for its capture time and encoding time, or
// the clock's now and 0 when none waits. Records its end in `signals` and closes the channel
// by dropping `sender`. `clock` must outlive the thread.
void run_encoder_output_thread(EncodedFrameSender sender, std::shared_ptr<AsyncTransform> transform,
                               std::shared_ptr<EncoderSignals> signals, MediaClock& clock);

}  // namespace velm::media
