#include "driver_command.hpp"

#include <vector>

#include "driver_options.hpp"

namespace velm::testing {
namespace {

std::vector<std::string_view> words_of(std::string_view line) {
  constexpr std::string_view kBlanks = " \t\r\n";
  std::vector<std::string_view> words;
  size_t at = line.find_first_not_of(kBlanks);
  while (at != std::string_view::npos) {
    const size_t end = line.find_first_of(kBlanks, at);
    words.push_back(line.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) break;
    at = line.find_first_not_of(kBlanks, end);
  }
  return words;
}

velm::unexpected<std::string> refused(std::string why) { return velm::unexpected(std::move(why)); }

}  // namespace

velm::expected<DriverCommand, std::string> parse_driver_command(std::string_view line) {
  const std::vector<std::string_view> words = words_of(line);
  if (words.empty()) return refused("unknown command");
  const std::string_view verb = words[0];
  const size_t arguments = words.size() - 1;

  if (verb == "quality") {
    if (arguments != 1) return refused("quality takes one mode");
    proto::QualityPreference::Value mode{};
    if (!proto::QualityPreference::Value_Parse(std::string(words[1]), &mode)) {
      return refused("not a quality mode: " + std::string(words[1]));
    }
    return DriverCommand{DriverCommand::Quality{mode}};
  }
  if (verb == "stop-stream" || verb == "second-viewer") {
    if (arguments != 0) return refused(std::string(verb) + " takes no argument");
    if (verb == "stop-stream") return DriverCommand{DriverCommand::StopStream{}};
    return DriverCommand{DriverCommand::SecondViewer{}};
  }
  if (verb == "end") {
    if (arguments > 1) return refused("end takes at most one end code");
    proto::SessionEndCode::Value code = proto::SessionEndCode::LocalDisconnect;
    if (arguments == 1 && !parse_end_code(words[1], code)) {
      return refused("not a SessionEndCode: " + std::string(words[1]));
    }
    return DriverCommand{DriverCommand::End{code}};
  }
  return refused("unknown command");
}

}  // namespace velm::testing
