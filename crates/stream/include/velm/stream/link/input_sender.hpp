// The controller's input on its way to the host: every unacknowledged event is repeated in
// each Input datagram until the host acknowledges it, so a lost datagram costs nothing but
// the next send. Also keeps the remote display's rectangle for pointer mapping.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "velm/core/session/session_connection.hpp"
#include "velm/media/time_base.hpp"
#include "velm/proto/in_session.pb.h"
#include "velm/proto/input.pb.h"
#include "velm/proto/input_window.hpp"
#include "velm/proto/media_control.hpp"
#include "velm/proto/media_control.pb.h"
#include "velm/stream/link/pointer_position.hpp"

namespace velm::stream {

// One per viewer, shared by the viewer loop, the link's datagram task and the bridge's input
// operations; every member is safe from any thread and never waits. Three locks, each held
// briefly: the window lock (send, resend, acknowledgement), the datagram lock (taken inside
// the window lock only) and the geometry lock (taken alone). Sends are fire-and-forget: a
// datagram that cannot be sent is dropped and its events wait in the window for the next one.
class InputSender {
 public:
  // `clock` stamps the events; the system media clock when null. `first_sequence` is the
  // number of the first event (tests start near the wrap).
  explicit InputSender(core::SharedSessionConnection connection,
                       std::shared_ptr<media::MediaClock> clock = nullptr,
                       uint32_t first_sequence = proto::kFirstInputSequence);
  InputSender(const InputSender&) = delete;
  InputSender& operator=(const InputSender&) = delete;

  // Stamps `event` with the clock, numbers it into the window and sends the whole window as
  // one datagram. A Text too long for one datagram goes as several events, each sent before
  // the next is numbered. False, and nothing queued or sent, for an event that cannot fit a
  // datagram on its own or carries text that is not UTF-8: it never pushes older
  // unacknowledged events out.
  bool send_input_event(proto::InputEvent event);

  // Sends the window again when it holds anything (the viewer loop's periodic resend).
  void resend_input_window();

  // Drops the events the host has taken: every one numbered `sequence` or earlier.
  void ack_input(uint32_t sequence);

  // Fractions of the picture to a pixel of the remote display; none until the first stream
  // configuration has set the rectangle.
  std::optional<PointerPosition> map_pointer_position(double fx, double fy) const;

  // Map, then send PointerMove / PointerButton (`button` passed on unchanged). Nothing is
  // sent or queued while the rectangle is unknown; false then.
  bool send_pointer_move(double fx, double fy);
  bool send_pointer_button(int32_t button, bool pressed, double fx, double fy);

  // Sends Scroll with the deltas, in pixels (unit 2) or wheel units (unit 1).
  bool send_scroll(int32_t delta_x, int32_t delta_y, bool pixels);

  // Sets the remote rectangle from the latest configuration and display list: the display
  // the configuration streams, else 0, 0 and the configuration's size. Nothing without a
  // configuration.
  void update_input_geometry(const std::optional<proto::VideoStreamConfig>& config,
                             const proto::DisplayList& displays);

  // The rectangle pointer positions map to (all zero until the first configuration).
  proto::DisplayRect input_geometry() const;
  // Events waiting for an acknowledgement, and the number the next event gets.
  size_t unacknowledged() const;
  uint32_t next_sequence() const;

 private:
  // Writes the window into one datagram and sends it; window lock held.
  void flush(size_t capacity);

  const core::SharedSessionConnection connection_;
  const std::shared_ptr<media::MediaClock> clock_;

  mutable std::mutex window_mutex_;
  proto::InputWindow window_;                                     // guarded by window_mutex_
  std::array<uint8_t, proto::kMaxInputDatagramSize> datagram_{};  // guarded by window_mutex_

  std::mutex datagram_mutex_;
  uint16_t counter_ = 0;  // guarded by datagram_mutex_; the header counter of the next datagram

  mutable std::mutex geometry_mutex_;
  proto::DisplayRect geometry_{0, 0, 0, 0};  // guarded by geometry_mutex_
};

}  // namespace velm::stream
