// The commands velm-test-relay reads on stdin while it runs (--commands), one per line.
#pragma once

#include <string>
#include <string_view>

#include "velm/base/expected.hpp"

namespace velm::testing {

// "drop P": from now on each forwarded datagram is lost with probability P, a decimal number
// from 0 to 1 ("drop 1" is a period of total loss, "drop 0" ends it). Surrounding blanks and
// a trailing carriage return are ignored. The probability, or why the line is refused.
velm::expected<double, std::string> parse_relay_drop_command(std::string_view line);

}  // namespace velm::testing
