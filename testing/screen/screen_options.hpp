// The command line of velm-test-screen.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velm::screen {

enum class Mode { Paint, Record, Read, Input, Randr };

struct ScreenOptions {
  Mode mode = Mode::Paint;
  std::string display;                                  // --display, required
  bool moving = false;                                  // paint --moving
  std::optional<double> seconds;                        // --seconds: stop after this long
  bool motion = true;                                   // record --no-motion clears it
  std::string title_prefix = "VelmoraDesk";             // read/input --title-prefix
  std::optional<std::pair<uint32_t, uint32_t>> source;  // read/input --source WxH
  double rate_hz = 2000;                                // read --rate: bar-code grabs per second
  std::vector<std::string> randr;                       // randr: the action and its arguments
};

// Parses argv[1..]; the error text says what is wrong (exit code 2).
std::expected<ScreenOptions, std::string> parse_options(int argc, char** argv);

// The usage text, printed with an argument error.
extern const char* const kUsage;

}  // namespace velm::screen
