#include "velm/stream/link/input_sender.hpp"

#include <span>
#include <utility>

#include "velm/proto/input_datagram.hpp"
#include "velm/stream/link/shared_clock.hpp"

namespace velm::stream {

InputSender::InputSender(core::SharedSessionConnection connection,
                         std::shared_ptr<media::MediaClock> clock, uint32_t first_sequence)
    : connection_(std::move(connection)),
      clock_(clock ? std::move(clock) : shared_system_media_clock()),
      window_(first_sequence) {}

bool InputSender::send_input_event(proto::InputEvent event) {
  std::lock_guard lock(window_mutex_);
  event.set_timestamp_us(clock_->now_us());
  const size_t capacity = proto::input_datagram_capacity(connection_->max_datagram_size());
  auto pieces = proto::split_input_event(std::move(event), capacity);
  for (auto& piece : pieces) {
    if (!window_.push(std::move(piece), capacity)) return false;
    flush(capacity);
  }
  return !pieces.empty();
}

void InputSender::resend_input_window() {
  std::lock_guard lock(window_mutex_);
  if (window_.empty()) return;
  flush(proto::input_datagram_capacity(connection_->max_datagram_size()));
}

void InputSender::ack_input(uint32_t sequence) {
  std::lock_guard lock(window_mutex_);
  window_.acknowledge(sequence);
}

void InputSender::flush(size_t capacity) {
  std::lock_guard lock(datagram_mutex_);
  auto written = window_.write_datagram(counter_, std::span(datagram_).first(capacity));
  if (!written) return;  // even the newest event alone does not fit this connection now
  ++counter_;
  // A failed send loses nothing: the events stay for the next send.
  (void)connection_->send_datagram(std::span(datagram_).first(*written));
}

std::optional<PointerPosition> InputSender::map_pointer_position(double fx, double fy) const {
  std::lock_guard lock(geometry_mutex_);
  return map_fraction_to_display(geometry_, fx, fy);
}

bool InputSender::send_pointer_move(double fx, double fy) {
  const auto position = map_pointer_position(fx, fy);
  if (!position) return false;
  proto::InputEvent event;
  event.mutable_pointermove()->set_x(position->x);
  event.mutable_pointermove()->set_y(position->y);
  return send_input_event(std::move(event));
}

bool InputSender::send_pointer_button(int32_t button, bool pressed, double fx, double fy) {
  const auto position = map_pointer_position(fx, fy);
  if (!position) return false;
  proto::InputEvent event;
  auto* pointer = event.mutable_pointerbutton();
  pointer->set_button(button);
  pointer->set_pressed(pressed);
  pointer->set_x(position->x);
  pointer->set_y(position->y);
  return send_input_event(std::move(event));
}

bool InputSender::send_scroll(int32_t delta_x, int32_t delta_y, bool pixels) {
  proto::InputEvent event;
  auto* scroll = event.mutable_scroll();
  scroll->set_delta_x(delta_x);
  scroll->set_delta_y(delta_y);
  scroll->set_unit(pixels ? proto::kScrollUnitPixels : proto::kScrollUnitWheel);
  return send_input_event(std::move(event));
}

void InputSender::update_input_geometry(const std::optional<proto::VideoStreamConfig>& config,
                                        const proto::DisplayList& displays) {
  if (!config) return;
  const proto::DisplayRect rect = proto::remote_display_rect(displays, *config);
  std::lock_guard lock(geometry_mutex_);
  geometry_ = rect;
}

proto::DisplayRect InputSender::input_geometry() const {
  std::lock_guard lock(geometry_mutex_);
  return geometry_;
}

size_t InputSender::unacknowledged() const {
  std::lock_guard lock(window_mutex_);
  return window_.size();
}

uint32_t InputSender::next_sequence() const {
  std::lock_guard lock(window_mutex_);
  return window_.next_sequence();
}

}  // namespace velm::stream
