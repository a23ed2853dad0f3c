// Every duration of the host stream, the encoder core and the viewer, with its default. Tests
// shorten them; production uses the defaults.
#pragma once

#include <chrono>

namespace velm::media {

struct MediaTimings {
  using ms = std::chrono::milliseconds;

  // Host media thread.
  ms capture_wait{8};          // a capture wait while nothing waits for the encoder
  ms capture_wait_pending{1};  // while a captured image waits for the encoder
  ms submit_wait{2};           // the longest wait for an encoder input credit
  ms no_display_sleep{500};    // before enumerating again when there is no display
  ms duplication_retry{250};   // before trying again when capture cannot start
  ms cursor_repeat{500};       // a still pointer's position is sent again this often

  // Encoder core: an in-flight frame older than this was swallowed by the transform.
  ms in_flight_expiry{1000};

  // Host send thread and viewer: the statistics period.
  ms statistics_period{1000};

  // Viewer loop and link.
  ms viewer_media_wait{4};         // the longest wait for video in one pass
  ms input_resend{40};             // the unacknowledged input window is sent again this often
  ms probe_early_interval{500};    // clock probes while the link is young
  ms probe_late_interval{2000};    // clock probes afterwards
  ms probe_early_phase{5000};      // how long the link counts as young (whole seconds)
  ms keyframe_request_limit{250};  // at most one keyframe request this often
  // Frames still collecting when no video has arrived for this long are given up: their
  // missing datagrams are lost.
  ms incomplete_frame_expiry{250};
  // After the connection went, how long the viewer waits for the session's own end code
  // (the session sees the same loss a moment later) before it reports NetworkLost.
  ms session_end_grace{1000};
};

}  // namespace velm::media
