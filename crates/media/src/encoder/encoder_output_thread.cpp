#include "velm/media/encoder/encoder_output_thread.hpp"

#include <utility>
#include <vector>

#include "encoder/encoder_log.hpp"
#include "velm/media/media_log.hpp"

namespace velm::media {
namespace {

// Room for a large keyframe without growing, reused for every output.
constexpr size_t kOutputBufferCapacity = 1'048'576;

struct OutputEnd {
  EncoderOutputEnd end = EncoderOutputEnd::Quiet;
  std::optional<MediaError> failure;
};

OutputEnd pump_outputs(EncodedFrameSender& sender, AsyncTransform& transform,
                       EncoderSignals& signals, MediaClock& clock) {
  std::vector<uint8_t> buffer;
  buffer.reserve(kOutputBufferCapacity);
  for (;;) {
    switch (transform.wait_event()) {
      case TransformEvent::Ended:
        return {};
      case TransformEvent::InputWanted:
        signals.add_credit();
        break;
      case TransformEvent::OutputReady: {
        auto taken = transform.take_output(buffer);
        if (!taken) return {EncoderOutputEnd::Failed, std::move(taken.error())};
        if (!taken->has_value()) break;  // the transform wants more input first
        const uint64_t now = clock.now_us();
        const InFlightEntry entry =
            signals.pop_oldest_in_flight().value_or(InFlightEntry{now, now});
        EncodedFrame frame{std::vector<uint8_t>(buffer.begin(), buffer.end()), entry.capture_us,
                           capped_encode_us(entry.submit_us, now), (*taken)->keyframe};
        if (!sender.send(std::move(frame))) return {};  // nobody receives frames any more
        break;
      }
    }
  }
}

}  // namespace

void run_encoder_output_thread(EncodedFrameSender sender, std::shared_ptr<AsyncTransform> transform,
                               std::shared_ptr<EncoderSignals> signals, MediaClock& clock) {
  OutputEnd end;
  {
    // The channel closes before the end is recorded, so whoever sees the end also sees the
    // close.
    EncodedFrameSender owned = std::move(sender);
    end = pump_outputs(owned, *transform, *signals, clock);
  }
  if (end.failure) {
    media_log(MediaLogLevel::Warn, kEncoderLogTarget, "encoder output failed",
              {{"error", end.failure->message()}});
  }
  signals->mark_output_ended(end.end, std::move(end.failure));
}

}  // namespace velm::media
