#include "velm/stream/host/host_media_thread.hpp"

#include <array>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velm/base/log.hpp"
#include "velm/media/encoder/h264_encoder.hpp"
#include "velm/proto/media_control.hpp"
#include "velm/proto/media_datagram.hpp"
#include "velm/proto/session_control.hpp"
#include "velm/proto/stream_header.hpp"
#include "velm/stream/host/encoded_size.hpp"
#include "velm/stream/host/host_send_thread.hpp"
#include "velm/stream/host/host_threads.hpp"
#include "velm/stream/host/pacing.hpp"
#include "velm/stream/host/pointer_rules.hpp"

namespace velm::stream {
namespace {

constexpr ModuleLog<"velm_stream::host"> kLog;
constexpr ModuleLog<"velm_stream::host::windows"> kPlatformLog;

using Fatal = velm::unexpected<std::string>;

// Why a pipeline's frame loop ended without a fatal failure.
enum class PipelineEnd {
  Stop,         // stop requested or the session ended
  Rebuild,      // capture lost, or the pixel cap changed
  OutputEnded,  // the encoder's output thread ended: a fresh pipeline may recover
};

struct Pipeline {
  std::vector<media::CaptureDisplay> displays;
  media::CaptureDisplay display;
  std::unique_ptr<media::DesktopDuplication> duplication;
  // Reads the duplication's image: always dropped before it.
  std::optional<media::H264Encoder> encoder;
  std::optional<std::thread> send_thread;
  // Written by the send thread as it ends; read after joining it.
  std::shared_ptr<std::optional<SendThreadState>> returned;
  uint64_t interval_us = 0;
  bool pending = false;  // an image waits to be submitted
  // The capture time of the newest changed image not yet submitted.
  std::optional<uint64_t> waiting_capture_us;
  std::optional<uint64_t> last_submit_us;
  bool has_image = false;           // the duplication delivered an image
  bool keyframe_forced = false;     // forced, and not yet followed by a submission
  uint32_t resubmissions_left = 0;  // of the unchanged image after the last keyframe
};

std::optional<media::CaptureDisplay> choose_display(
    const std::vector<media::CaptureDisplay>& displays, std::optional<uint32_t> wanted) {
  if (wanted) {
    for (const auto& display : displays) {
      if (display.id == *wanted) return display;
    }
  }
  for (const auto& display : displays) {
    if (display.primary) return display;
  }
  if (displays.empty()) return std::nullopt;
  return displays.front();
}

proto::ControlMessage display_list(const std::vector<media::CaptureDisplay>& displays) {
  proto::DisplayList list;
  for (const auto& display : displays) {
    proto::DisplayInfo* info = list.add_displays();
    info->set_display_id(display.id);
    info->set_name(display.name);
    info->set_x(display.x);
    info->set_y(display.y);
    info->set_width(display.width);
    info->set_height(display.height);
    info->set_scale_percent(100);
    info->set_refresh_millihertz(60'000);
    info->set_primary(display.primary);
    info->set_rotation(proto::DisplayRotation::Degrees0);
  }
  return proto::make_control_message(std::move(list));
}

uint64_t micros(std::chrono::milliseconds duration) {
  return static_cast<uint64_t>(std::max<int64_t>(duration.count(), 0)) * 1000;
}

uint32_t wait_ms(std::chrono::milliseconds duration) {
  return static_cast<uint32_t>(std::clamp<int64_t>(duration.count(), 0, UINT32_MAX));
}

class HostMediaThread {
 public:
  explicit HostMediaThread(HostMediaArguments arguments)
      : a_(std::move(arguments)), settings_(a_.settings), connection_(a_.session->connection) {}

  void run() {
    auto ended = run_pipelines();
    if (!ended) kLog->error("screen streaming stopped error={}", ended.error());
  }

 private:
  velm::expected<void, std::string> run_pipelines() {
    if (a_.start_thread) {
      if (auto started = a_.start_thread(); !started) return Fatal(started.error().message());
    }
    if (a_.display_source) source_ = a_.display_source();
    if (!source_) return Fatal(media::unavailable("display source").message());
    if (!a_.encoder_factory) return Fatal(media::unavailable("encoder factory").message());
    // Set while the running pipeline replaced one whose encoder output ended.
    bool after_output_end = false;
    for (;;) {
      if (stopping()) return {};
      Pipeline pipeline;
      auto started = start_pipeline(pipeline);
      if (!started) {
        tear_down(pipeline, false);
        return Fatal(std::move(started.error()));
      }
      if (!*started) continue;
      auto end = frame_loop(pipeline);
      if (!end) {
        tear_down(pipeline, false);
        return Fatal(std::move(end.error()));
      }
      const uint64_t frames = tear_down(pipeline, true);
      switch (*end) {
        case PipelineEnd::Stop:
          return {};
        case PipelineEnd::Rebuild:
          after_output_end = false;
          break;
        case PipelineEnd::OutputEnded:
          // A fresh pipeline whose output fails again before any frame will not recover.
          if (after_output_end && frames == 0) return Fatal(std::move(output_failure_));
          after_output_end = true;
          break;
      }
    }
  }

  bool stopping() const { return a_.shared.stop->load() || core::session_has_ended(*a_.session); }

  // True when streaming, false after a sleep that asks for another start.
  velm::expected<bool, std::string> start_pipeline(Pipeline& p) {
    auto displays = source_->enumerate_displays();
    if (!displays) return Fatal(displays.error().message());
    p.displays = std::move(*displays);
    auto chosen = choose_display(p.displays, settings_.display);
    if (!chosen) {
      a_.clock->sleep_for(a_.timings.no_display_sleep);
      return false;
    }
    p.display = std::move(*chosen);
    (void)core::queue_control_message(*a_.session, display_list(p.displays));

    auto device = source_->create_device(p.display);
    if (!device) return Fatal(device.error().message());
    auto duplication = source_->start_duplication(p.display, std::move(*device));
    if (!duplication) {
      kPlatformLog->debug("duplication unavailable; retrying error={}",
                          duplication.error().message());
      a_.clock->sleep_for(a_.timings.duplication_retry);
      return false;
    }
    p.duplication = std::move(*duplication);

    auto encoder = create_encoder(p);
    if (!encoder) return Fatal(encoder.error().message());
    p.encoder.emplace(std::move(*encoder));

    ++epoch_;
    const media::EncoderSettings& encoded = p.encoder->settings();
    (void)a_.media_outbox.send(proto::make_media_control_message(proto::make_video_stream_config(
        p.display.id, epoch_, encoded.width, encoded.height, settings_.fps, p.encoder->name())));
    a_.shared.keyframe_wanted->store(true);

    auto output = media::take_encoder_output(*p.encoder);
    if (!output) return Fatal(media::unavailable("encoder output").message());
    SendThreadArguments send{std::move(*output),
                             std::move(send_state_),
                             connection_,
                             static_cast<uint8_t>(p.display.id < 256 ? p.display.id : 0),
                             epoch_,
                             a_.clock,
                             a_.timings.statistics_period};
    send_state_ = SendThreadState{};
    p.returned = std::make_shared<std::optional<SendThreadState>>();
    auto thread = start_host_thread(kHostSendThreadName,
                                    [send = std::move(send), returned = p.returned]() mutable {
                                      *returned = run_host_send_thread(std::move(send));
                                    });
    if (!thread) return Fatal(std::move(thread.error()));
    p.send_thread.emplace(std::move(*thread));
    p.interval_us = pacing_interval_us(settings_.fps);
    return true;
  }

  // At the size the rule gives; when that fails without a pixel budget in force, once more
  // within the default budget, so a display larger than the encoder's maximum still streams.
  media::MediaResult<media::H264Encoder> create_encoder(Pipeline& p) {
    const media::DesktopDuplication& duplication = *p.duplication;
    const uint32_t width = duplication.width();
    const uint32_t height = duplication.height();
    const auto budget = pixel_budget(duplication.device().vendor_id, settings_.max_pixels);
    const media::EncoderOptions options{a_.clock.get(), a_.timings.in_flight_expiry};
    const auto create = [&](EncodedSize size) {
      const media::EncoderSettings settings{size.width, size.height, settings_.fps,
                                            settings_.bitrate_bps};
      return media::create_h264_encoder(*a_.encoder_factory, duplication.device(),
                                        duplication.image(), width, height, settings, options);
    };
    const EncodedSize size = encoded_size(width, height, budget);
    auto encoder = create(size);
    if (encoder || budget) return encoder;
    const EncodedSize smaller = encoded_size(width, height, kDefaultPixelBudget);
    if (smaller == size) return encoder;
    return create(smaller);
  }

  velm::expected<PipelineEnd, std::string> frame_loop(Pipeline& p) {
    for (;;) {
      if (stopping()) return PipelineEnd::Stop;
      if (auto next = take_pending_settings(*a_.shared.pending_settings)) {
        const bool rebuild = next->max_pixels != settings_.max_pixels;
        settings_ = *next;
        if (rebuild) return PipelineEnd::Rebuild;
        media::set_encoder_bitrate(*p.encoder, settings_.bitrate_bps);
        p.interval_us = pacing_interval_us(settings_.fps);
      }
      if (take_keyframe_wanted(*a_.shared.keyframe_wanted)) {
        p.pending = true;
        p.keyframe_forced = true;
        media::force_keyframe(*p.encoder);
      }
      const bool waiting = p.pending || p.resubmissions_left > 0;
      auto acquired = p.duplication->acquire(
          wait_ms(waiting ? a_.timings.capture_wait_pending : a_.timings.capture_wait));
      if (!acquired) {
        if (acquired.error().get_if<media::MediaError::SourceLost>() != nullptr) {
          return PipelineEnd::Rebuild;
        }
        return Fatal(acquired.error().message());
      }
      bool pointer_update = false;
      if (*acquired) {
        const media::DesktopFrame& frame = **acquired;
        if (frame.pointer) {
          on_pointer(*frame.pointer, p.display);
          pointer_update = true;
        }
        if (frame.image_changed) {
          p.pending = true;
          p.has_image = true;
          p.waiting_capture_us = frame.capture_us;
          p.resubmissions_left = 0;
        }
      }
      send_cursor_position(pointer_update);
      auto submitted = submit(p);
      if (!submitted) return Fatal(std::move(submitted.error()));
      if (*submitted) return **submitted;
    }
  }

  // Submits when an image waits and the pace allows. An end of the pipeline when the
  // encoder's output thread has ended.
  velm::expected<std::optional<PipelineEnd>, std::string> submit(Pipeline& p) {
    const uint64_t now = a_.clock->now_us();
    const bool resubmission = !p.pending && p.resubmissions_left > 0;
    // Nothing goes to the encoder before the first image: a forced keyframe would encode
    // a picture that was never captured.
    if ((!p.pending && !resubmission) || !p.has_image) return std::nullopt;
    if (!submission_due(now, p.last_submit_us, p.interval_us)) return std::nullopt;
    // An image submitted again (a keyframe of an unchanged desktop) is stamped now; a
    // deferred one keeps the time it was captured.
    const uint64_t capture_us = p.waiting_capture_us.value_or(now);
    auto result = media::submit_encoder_frame(*p.encoder, capture_us, a_.timings.submit_wait);
    if (!result) {
      if (p.encoder->signals()->output_end() != media::EncoderOutputEnd::Running) {
        output_failure_ = result.error().message();
        return PipelineEnd::OutputEnded;
      }
      // The device under the capture and the encoder was lost (a driver update or reset, a
      // GPU switch): like a lost capture, the pipeline is built again on a new device.
      if (result.error().get_if<media::MediaError::SourceLost>() != nullptr) {
        return PipelineEnd::Rebuild;
      }
      return Fatal(result.error().message());
    }
    if (!*result) return std::nullopt;
    if (resubmission) --p.resubmissions_left;
    p.pending = false;
    p.waiting_capture_us.reset();
    p.last_submit_us = now;
    if (p.keyframe_forced) {
      p.keyframe_forced = false;
      p.resubmissions_left = p.encoder->keyframe_resubmissions();
    }
    return std::nullopt;
  }

  void on_pointer(const media::PointerUpdate& pointer, const media::CaptureDisplay& display) {
    if (pointer.shape) {
      const media::PointerShape& shape = *pointer.shape;
      hotspot_x_ = shape.hotspot_x;
      hotspot_y_ = shape.hotspot_y;
      if (!last_shape_ || pointer_image_changed(*last_shape_, shape)) queue_shape(shape);
    }
    cursor_position_ =
        hotspot_position(display.x, display.y, pointer.x, pointer.y, hotspot_x_, hotspot_y_);
    cursor_visible_ = pointer.visible;
  }

  // The shape counts as sent only when its message was queued; one too large for a control
  // frame is shrunk first, since the control loop would drop it.
  void queue_shape(const media::PointerShape& shape) {
    const uint32_t next_id = shape_id_ + 1 == 0 ? 1 : shape_id_ + 1;
    auto fitted = fit_pointer_shape(shape, next_id, proto::kControlMaxFrameLen);
    if (!fitted) {
      kLog->debug("pointer shape dropped width={} height={} bytes={}", shape.width, shape.height,
                  shape.rgba.size());
      return;
    }
    if (!core::queue_control_message(*a_.session, make_cursor_shape_message(*fitted, next_id))) {
      return;
    }
    shape_id_ = next_id;
    last_shape_ = shape;
  }

  void send_cursor_position(bool pointer_update) {
    if (!cursor_visible_) return;  // no pointer reported yet
    const uint64_t now = a_.clock->now_us();
    const bool repeat_due =
        !last_cursor_us_ ||
        (now > *last_cursor_us_ ? now - *last_cursor_us_ : 0) >= micros(a_.timings.cursor_repeat);
    if (!pointer_update && !repeat_due) return;
    ++cursor_sequence_;
    proto::CursorPositionRecord record;
    record.sequence = cursor_sequence_;
    record.x = cursor_position_.x;
    record.y = cursor_position_.y;
    record.shape_id = shape_id_;
    record.flags = *cursor_visible_ ? proto::CursorPositionRecord::kVisible : 0;
    std::array<uint8_t, proto::kMediaHeaderSize + proto::kCursorPositionSize> datagram{};
    if (proto::write_datagram_header(static_cast<uint16_t>(cursor_sequence_),
                                     proto::DatagramKind::CursorPosition, datagram) &&
        proto::write_cursor_position(record,
                                     std::span(datagram).subspan(proto::kMediaHeaderSize)) &&
        connection_) {
      (void)connection_->send_datagram(datagram);
    }
    last_cursor_us_ = now;
  }

  // Releases the pipeline, the encoder first (its end closes the send thread's channel).
  // With `wait`, joins the send thread and takes its state back; the frames it sent.
  uint64_t tear_down(Pipeline& p, bool wait) {
    p.encoder.reset();
    uint64_t frames = 0;
    if (p.send_thread) {
      if (wait) {
        p.send_thread->join();
        send_state_ = p.returned->value_or(SendThreadState{});
        frames = send_state_.frames;
      } else {
        p.send_thread->detach();
      }
      p.send_thread.reset();
    }
    p.duplication.reset();
    p.displays.clear();
    return frames;
  }

  HostMediaArguments a_;
  HostSettings settings_;
  const core::SharedSessionConnection connection_;
  std::unique_ptr<media::DisplaySource> source_;
  uint8_t epoch_ = 0;
  SendThreadState send_state_;
  std::string output_failure_;                     // why the last pipeline's encoder output ended
  std::optional<media::PointerShape> last_shape_;  // as captured, not as shrunk
  uint32_t shape_id_ = 0;
  uint32_t hotspot_x_ = 0;
  uint32_t hotspot_y_ = 0;
  DesktopPoint cursor_position_;
  std::optional<bool> cursor_visible_;  // none until the pointer is first reported
  uint32_t cursor_sequence_ = 0;
  std::optional<uint64_t> last_cursor_us_;
};

}  // namespace

void run_host_media_thread(HostMediaArguments arguments) {
  HostMediaThread thread(std::move(arguments));
  thread.run();
}

}  // namespace velm::stream
