#include "velm/testing/relay_command.hpp"

#include <charconv>
#include <cmath>

namespace velm::testing {
namespace {

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

velm::expected<double, std::string> parse_relay_drop_command(std::string_view line) {
  const std::string_view text = trimmed(line);
  constexpr std::string_view kVerb = "drop";
  if (text.substr(0, kVerb.size()) != kVerb) {
    return velm::unexpected(std::string("unknown command"));
  }
  const std::string_view rest = text.substr(kVerb.size());
  if (rest.empty() || (rest.front() != ' ' && rest.front() != '\t')) {
    return velm::unexpected(
        std::string(rest.empty() ? "drop needs a probability" : "unknown command"));
  }
  const std::string_view number = trimmed(rest);
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                         std::chars_format::fixed);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) {
    return velm::unexpected("not a probability: " + std::string(number));
  }
  if (!std::isfinite(value) || value < 0 || value > 1) {
    return velm::unexpected("the probability must be 0 to 1: " + std::string(number));
  }
  return value;
}

}  // namespace velm::testing
