// The probe's command line: which X display to measure, for how long, at which frame rate and
// bit rate.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "velm/base/expected.hpp"

namespace velm::media_probe {

struct ProbeOptions {
  std::string display;  // ":N"; the environment's $DISPLAY unless given
  double seconds = 5;   // how long the pipeline captures
  uint32_t fps = 60;
  uint32_t bitrate = 16'000'000;  // bits per second
  bool help = false;              // print the usage and do nothing else
};

// One line per option, for --help and after a bad option.
inline constexpr std::string_view kProbeUsage =
    "usage: velm-media-probe [--display :N] [--seconds N] [--fps N] [--bitrate BITS]\n"
    "  --display  X display to measure (default $DISPLAY)\n"
    "  --seconds  capture time, 0.1 .. 3600 (default 5)\n"
    "  --fps      pacing rate, 1 .. 240 (default 60)\n"
    "  --bitrate  encoder bit rate in bit/s, 100000 .. 1000000000 (default 16000000)\n";

// Reads `args` (without the program name); `environment_display` is $DISPLAY or null. The
// error names the option and what is wrong with it; a display that is neither given nor in
// the environment is an error too.
velm::expected<ProbeOptions, std::string> parse_probe_options(
    std::span<const std::string_view> args, const char* environment_display);

}  // namespace velm::media_probe
