#include "probe_options.hpp"

#include <charconv>
#include <cmath>

namespace velm::media_probe {
namespace {

template <class T>
velm::expected<T, std::string> parse_number(std::string_view option, std::string_view text, T low,
                                            T high) {
  T value{};
  const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (code != std::errc() || end != text.data() + text.size() || text.empty()) {
    return velm::unexpected(std::string(option) + ": not a number: \"" + std::string(text) + "\"");
  }
  if (!(value >= low && value <= high)) {
    return velm::unexpected(std::string(option) + ": out of range: " + std::string(text));
  }
  return value;
}

}  // namespace

velm::expected<ProbeOptions, std::string> parse_probe_options(
    std::span<const std::string_view> args, const char* environment_display) {
  ProbeOptions options;
  if (environment_display != nullptr) options.display = environment_display;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view option = args[i];
    if (option == "--help" || option == "-h") {
      options.help = true;
      continue;
    }
    if (option != "--display" && option != "--seconds" && option != "--fps" &&
        option != "--bitrate") {
      return velm::unexpected("unknown option: " + std::string(option));
    }
    if (i + 1 == args.size()) return velm::unexpected(std::string(option) + ": value missing");
    const std::string_view value = args[++i];
    if (option == "--display") {
      if (value.empty()) return velm::unexpected(std::string("--display: empty"));
      options.display = value;
    } else if (option == "--seconds") {
      auto seconds = parse_number<double>(option, value, 0.1, 3600.0);
      if (!seconds) return velm::unexpected(std::move(seconds.error()));
      options.seconds = *seconds;
    } else if (option == "--fps") {
      auto fps = parse_number<uint32_t>(option, value, 1, 240);
      if (!fps) return velm::unexpected(std::move(fps.error()));
      options.fps = *fps;
    } else {
      auto bitrate = parse_number<uint32_t>(option, value, 100'000, 1'000'000'000);
      if (!bitrate) return velm::unexpected(std::move(bitrate.error()));
      options.bitrate = *bitrate;
    }
  }
  if (!options.help && options.display.empty()) {
    return velm::unexpected(std::string("no X display: give --display or set DISPLAY"));
  }
  return options;
}

}  // namespace velm::media_probe
