#include "screen_options.hpp"

#include <cstdlib>
#include <string_view>

#include "screen_io.hpp"

namespace velm::screen {

const char* const kUsage =
    "usage: velm-test-screen paint  --display :H [--moving] [--seconds N]\n"
    "       velm-test-screen record --display :H [--no-motion] [--seconds N]\n"
    "       velm-test-screen read   --display :V --source WxH [--title-prefix P] [--rate HZ]"
    " [--seconds N]\n"
    "       velm-test-screen input  --display :V --source WxH [--title-prefix P]\n"
    "       velm-test-screen randr  --display :H mode WxH | monitors split |"
    " monitor-remove NAME\n";

std::expected<ScreenOptions, std::string> parse_options(int argc, char** argv) {
  if (argc < 2) return std::unexpected("no mode given");
  ScreenOptions o;
  const std::string_view mode = argv[1];
  if (mode == "paint") {
    o.mode = Mode::Paint;
  } else if (mode == "record") {
    o.mode = Mode::Record;
  } else if (mode == "read") {
    o.mode = Mode::Read;
  } else if (mode == "input") {
    o.mode = Mode::Input;
  } else if (mode == "randr") {
    o.mode = Mode::Randr;
  } else {
    return std::unexpected("unknown mode " + std::string(mode));
  }
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--display") {
      auto v = value();
      if (!v || v->empty()) return std::unexpected("--display needs a display name");
      o.display = *v;
    } else if (arg == "--moving" && o.mode == Mode::Paint) {
      o.moving = true;
    } else if (arg == "--no-motion" && o.mode == Mode::Record) {
      o.motion = false;
    } else if (arg == "--seconds") {
      auto v = value();
      char* end = nullptr;
      const double s = v ? std::strtod(v->c_str(), &end) : 0;
      if (!v || end == v->c_str() || *end != '\0' || !(s > 0)) {
        return std::unexpected("--seconds needs a positive number");
      }
      o.seconds = s;
    } else if (arg == "--title-prefix") {
      auto v = value();
      if (!v) return std::unexpected("--title-prefix needs a text");
      o.title_prefix = *v;
    } else if (arg == "--source") {
      auto v = value();
      auto size = v ? parse_size(*v) : std::nullopt;
      if (!size) return std::unexpected("--source needs WxH");
      o.source = size;
    } else if (arg == "--rate") {
      auto v = value();
      char* end = nullptr;
      const double r = v ? std::strtod(v->c_str(), &end) : 0;
      if (!v || end == v->c_str() || *end != '\0' || !(r >= 1 && r <= 100000)) {
        return std::unexpected("--rate needs a number of grabs per second (1 to 100000)");
      }
      o.rate_hz = r;
    } else if (o.mode == Mode::Randr && !arg.starts_with("--")) {
      o.randr.emplace_back(arg);
    } else {
      return std::unexpected("unknown argument " + std::string(arg));
    }
  }
  if (o.display.empty()) return std::unexpected("--display is required");
  if ((o.mode == Mode::Read || o.mode == Mode::Input) && !o.source) {
    return std::unexpected("--source WxH is required");
  }
  if (o.mode == Mode::Randr) {
    const bool ok = (o.randr.size() == 2 && o.randr[0] == "mode" && parse_size(o.randr[1])) ||
                    (o.randr.size() == 2 && o.randr[0] == "monitors" && o.randr[1] == "split") ||
                    (o.randr.size() == 2 && o.randr[0] == "monitor-remove");
    if (!ok) return std::unexpected("randr needs: mode WxH | monitors split | monitor-remove NAME");
  }
  return o;
}

}  // namespace velm::screen
