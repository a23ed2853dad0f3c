// input: XTest on the viewer display, aimed at the viewer window; one answer line per command.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <sstream>

#include "modes.hpp"
#include "pointer_mapping.hpp"
#include "screen_io.hpp"
#include "velm/media/letterbox.hpp"
#include "x_common.hpp"

namespace velm::screen {
namespace {

nlohmann::json point_json(const Point& p) { return {{"x", p.x}, {"y", p.y}}; }

class Injector {
 public:
  Injector(XConnection& connection, Window window, std::pair<uint32_t, uint32_t> source)
      : connection_(connection), window_(window), source_(source) {}

  // Runs one command and prints its answer; false for quit.
  bool command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "quit") return false;
    if (verb.empty()) return true;
    std::string error;
    nlohmann::json answer{{"input", verb}};
    if (verb == "key") {
      std::string name, action;
      in >> name >> action;
      error = key(name, action, answer);
    } else if (verb == "text") {
      std::string text;
      // Everything after "text " as typed, spaces included.
      text = line.size() > 5 ? line.substr(5) : "";
      error = type_text(text, answer);
    } else if (verb == "move") {
      int32_t rx = 0, ry = 0;
      error = (in >> rx >> ry) ? pointer(0, rx, ry, answer) : "expected move RX RY";
    } else if (verb == "click" || verb == "wheel") {
      std::string first;
      int32_t rx = 0, ry = 0;
      error = (in >> first >> rx >> ry) ? pointer_command(verb, first, rx, ry, answer)
                                        : "expected " + verb + " BUTTON RX RY";
    } else if (verb == "source") {
      std::string size_text;
      in >> size_text;
      if (auto size = parse_size(size_text)) {
        source_ = *size;
        answer["width"] = source_.first;
        answer["height"] = source_.second;
      } else {
        error = "source needs WxH";
      }
    } else {
      error = "unknown command";
    }
    if (connection_.lost()) error = "X connection lost";
    if (!error.empty()) {
      emit({{"input", "error"}, {"command", line}, {"error", error}, {"t_us", now_us()}});
    } else {
      answer["t_us"] = now_us();
      emit(answer);
    }
    return true;
  }

 private:
  Display* display() const { return connection_.get(); }

  std::string sync() {
    auto synced = connection_.sync("XTestFakeInput");
    return synced ? "" : synced.error().message();
  }

  std::string key(const std::string& name, const std::string& action, nlohmann::json& answer) {
    const KeySym keysym = XStringToKeysym(name.c_str());
    if (keysym == NoSymbol) return "unknown keysym " + name;
    const KeyCode code = XKeysymToKeycode(display(), keysym);
    if (code == 0) return "no key for " + name;
    if (action != "down" && action != "up" && action != "tap") return "expected down|up|tap";
    if (action != "up") XTestFakeKeyEvent(display(), code, True, CurrentTime);
    if (action != "down") XTestFakeKeyEvent(display(), code, False, CurrentTime);
    answer["keysym"] = name;
    answer["action"] = action;
    answer["keycode"] = code;
    return sync();
  }

  std::string type_text(const std::string& text, nlohmann::json& answer) {
    const KeyCode shift = XKeysymToKeycode(display(), XK_Shift_L);
    // Check everything first so that a bad character types nothing.
    std::vector<std::pair<KeyCode, bool>> strokes;
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte > 0x7E) return "only printable ASCII can be typed";
      // Latin-1 keysyms equal the character codes.
      const KeySym keysym = byte;
      const KeyCode code = XKeysymToKeycode(display(), keysym);
      if (code == 0) return std::string("no key for '") + c + "'";
      if (XkbKeycodeToKeysym(display(), code, 0, 0) == keysym) {
        strokes.emplace_back(code, false);
      } else if (XkbKeycodeToKeysym(display(), code, 0, 1) == keysym && shift != 0) {
        strokes.emplace_back(code, true);
      } else {
        return std::string("'") + c + "' needs more than Shift";
      }
    }
    for (const auto& [code, shifted] : strokes) {
      if (shifted) XTestFakeKeyEvent(display(), shift, True, CurrentTime);
      XTestFakeKeyEvent(display(), code, True, CurrentTime);
      XTestFakeKeyEvent(display(), code, False, CurrentTime);
      if (shifted) XTestFakeKeyEvent(display(), shift, False, CurrentTime);
      // One round trip per character keeps the viewer's queue short and the order plain.
      if (std::string error = sync(); !error.empty()) return error;
    }
    answer["chars"] = text.size();
    return {};
  }

  std::string pointer_command(const std::string& verb, const std::string& first, int32_t rx,
                              int32_t ry, nlohmann::json& answer) {
    if (verb == "click") {
      char* end = nullptr;
      const long button = std::strtol(first.c_str(), &end, 10);
      if (*end != '\0' || button < 1 || button > 9) return "BUTTON must be 1 to 9";
      return pointer(static_cast<unsigned>(button), rx, ry, answer);
    }
    // wheel: up/down are buttons 4/5, left/right 6/7.
    unsigned button = 0;
    if (first == "up") button = 4;
    if (first == "down") button = 5;
    if (first == "left") button = 6;
    if (first == "right") button = 7;
    if (button == 0) return "wheel needs up|down|left|right";
    answer["direction"] = first;
    return pointer(button, rx, ry, answer);
  }

  // Moves to the window point of remote pixel (rx, ry), then clicks `button` unless it is 0.
  std::string pointer(unsigned button, int32_t rx, int32_t ry, nlohmann::json& answer) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display(), window_, &attributes) == 0) return "the window is gone";
    const media::VideoRectangle picture =
        media::letterbox(source_.first, source_.second, static_cast<uint32_t>(attributes.width),
                         static_cast<uint32_t>(attributes.height));
    const Point at = window_point_of_remote(picture, source_.first, source_.second, rx, ry);
    int root_x = 0, root_y = 0;
    Window child = 0;
    XTranslateCoordinates(display(), window_, DefaultRootWindow(display()), at.x, at.y, &root_x,
                          &root_y, &child);
    XTestFakeMotionEvent(display(), DefaultScreen(display()), root_x, root_y, CurrentTime);
    if (button != 0) {
      // The viewer takes the button at the position it last saw: the motion goes first.
      if (std::string error = sync(); !error.empty()) return error;
      XTestFakeButtonEvent(display(), button, True, CurrentTime);
      XTestFakeButtonEvent(display(), button, False, CurrentTime);
      answer["button"] = button;
    }
    answer["remote"] = point_json(Point{rx, ry});
    answer["window"] = point_json(at);
    answer["root"] = point_json(Point{root_x, root_y});
    answer["maps_to"] =
        point_json(remote_pixel_of_window(picture, source_.first, source_.second, at.x, at.y));
    return sync();
  }

  XConnection& connection_;
  Window window_;
  std::pair<uint32_t, uint32_t> source_;
};

}  // namespace

int run_input(const ScreenOptions& options) {
  std::unique_ptr<XConnection> connection = open_display(options.display);
  if (!connection) return 1;
  int event = 0, error = 0, major = 0, minor = 0;
  if (XTestQueryExtension(connection->get(), &event, &error, &major, &minor) == 0) {
    return x_failure("XTestQueryExtension: the server has no XTEST");
  }
  const int64_t start_us = now_us();
  auto found = wait_for_window(*connection, options.title_prefix);
  if (!found) return connection->lost() ? x_failure("X connection lost") : 0;
  Injector injector(*connection, found->window, *options.source);
  StdinLines commands;
  while (!should_stop(start_us, options.seconds)) {
    auto line = commands.next(100);
    if (line && !injector.command(*line)) break;
    if (connection->lost()) return x_failure("X connection lost");
  }
  emit({{"input", "stopped"}, {"t_us", now_us()}});
  return 0;
}

}  // namespace velm::screen
