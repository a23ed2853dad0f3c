// The commands velm-test-driver reads on stdin (--commands), one per line, while it runs.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "velm/base/expected.hpp"
#include "velm/proto/common.pb.h"

namespace velm::testing {

struct DriverCommand {
  // "quality MODE": a SetQuality with MODE (a QualityPreference name) to every controlled
  // peer of a running controller session.
  struct Quality {
    proto::QualityPreference::Value mode;
  };
  // "stop-stream": every host stream of this driver dropped, the sessions kept.
  struct StopStream {};
  // "end [CODE]": every session ended with CODE (a SessionEndCode name, LocalDisconnect when
  // left out).
  struct End {
    proto::SessionEndCode::Value code;
  };
  // "second-viewer": one more viewer on the running controller session.
  struct SecondViewer {};

  std::variant<Quality, StopStream, End, SecondViewer> value;
};

// Reads one line (blanks around the words and a trailing carriage return are ignored). The
// error is "unknown command" for a first word that names no command, otherwise what is wrong
// with its arguments.
velm::expected<DriverCommand, std::string> parse_driver_command(std::string_view line);

}  // namespace velm::testing
