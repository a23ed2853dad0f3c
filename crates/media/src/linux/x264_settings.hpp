// The x264 encoder's settings, each a named value, and the options they become.
#pragma once

#include <cstdint>
#include <string>

namespace velm::media::linux_platform {

struct X264Settings {
  // "superfast" is the measured alternative: ≈ 1.5x the time per frame for smaller frames.
  std::string preset = "ultrafast";
  // One frame in, one packet out; one slice per thread.
  std::string tune = "zerolatency";
  // 3-6 are fastest here; 12 or more are 2-3x slower, and libav's default is worse. Inside the
  // streaming pipeline 6 encode a frame of a moving 1080p desktop 0.1-0.4 ms sooner than 4,
  // for ≈ 0.5 ms more CPU time.
  int threads = 6;
  // No reordering delay.
  int b_frames = 0;
  // Keyframes only when forced: an infinite interval and no scene-cut detection.
  bool periodic_keyframes = false;
  // A forced I picture becomes an IDR frame, which a decoder can start from.
  bool forced_idr = true;
  // The VBV buffer in frame intervals (bitrate x intervals / fps bits). Four keeps a keyframe
  // near 100 KB at 16 Mbit/s (soft at first, sharpened by the resubmissions below); half a
  // second gives a sharp keyframe of 250 KB that every later frame waits behind.
  uint32_t vbv_frame_intervals = 4;
  // Resubmissions of an unchanged image after a keyframe, which sharpen a still screen within
  // half a second.
  uint32_t keyframe_resubmissions = 30;
};

// The "x264-params" option string for `settings` ("keyint=infinite:scenecut=0").
std::string x264_params(const X264Settings& settings);

}  // namespace velm::media::linux_platform
