#include "linux/x_connection.hpp"

#include <X11/Xlib.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "velm/media/media_log.hpp"

namespace velm::media::linux_platform {
namespace {

constexpr std::string_view kLogTarget = "media::x11";

// Every open connection by its Display, for the process-wide handlers.
struct Registry {
  std::mutex lock;
  std::unordered_map<Display*, XConnection*> connections;  // guarded by lock
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// "BadMatch (invalid parameter attributes)" -> "BadMatch".
std::string error_name(Display* display, const XErrorEvent& event) {
  char text[256] = {};
  XGetErrorText(display, event.error_code, text, sizeof(text));
  std::string name(text);
  if (auto cut = name.find(" ("); cut != std::string::npos) name.resize(cut);
  if (name.empty()) name = "X error " + std::to_string(event.error_code);
  return name;
}

}  // namespace

struct XHandlers {
  static int on_protocol_error(Display* display, XErrorEvent* event);
  static int on_io_error(Display* display);
  static void on_io_error_exit(Display* display, void* connection);
};

MediaError x_call_failure(std::string_view call, const XProtocolError& error) {
  return platform_failure(std::string(call), error.name);
}

MediaError x_connection_lost() { return platform_failure("X server connection", "lost"); }

MediaResult<std::unique_ptr<XConnection>> XConnection::open(const std::string& display_name) {
  static std::once_flag handlers_installed;
  std::call_once(handlers_installed, [] {
    // Connections are opened and used on several threads at once (a host stream's input
    // sink on the runtime, its capture on the media thread, viewers on theirs). Xlib wants
    // XInitThreads before any other call in such a program; the implicit one inside
    // XOpenDisplay would race when two threads open their first connections together.
    XInitThreads();
    XSetErrorHandler(&XHandlers::on_protocol_error);
    XSetIOErrorHandler(&XHandlers::on_io_error);
  });

  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (display == nullptr) {
    const char* env = std::getenv("DISPLAY");
    std::string shown = display_name.empty() ? (env != nullptr ? env : "") : display_name;
    return velm::unexpected(
        platform_failure("XOpenDisplay", "cannot open display \"" + shown + "\""));
  }
  auto connection = std::make_unique<XConnection>(Passkey{}, display, display_name);
  {
    std::lock_guard guard(registry().lock);
    registry().connections[display] = connection.get();
  }
  XSetIOErrorExitHandler(display, &XHandlers::on_io_error_exit, connection.get());
  return connection;
}

XConnection::XConnection(Passkey, Display* display, std::string name)
    : display_(display), name_(std::move(name)) {}

XConnection::~XConnection() {
  // Closing may still report errors of requests in flight; they land on this connection.
  XCloseDisplay(display_);
  std::lock_guard guard(registry().lock);
  registry().connections.erase(display_);
}

std::optional<XProtocolError> XConnection::take_error() {
  std::lock_guard guard(registry().lock);
  return std::exchange(pending_, std::nullopt);
}

MediaResult<void> XConnection::sync(std::string_view call) {
  if (!lost()) XSync(display_, False);
  if (lost()) return velm::unexpected(x_connection_lost());
  if (auto error = take_error()) return velm::unexpected(x_call_failure(call, *error));
  return {};
}

int XHandlers::on_protocol_error(Display* display, XErrorEvent* event) {
  XProtocolError error{event->error_code, event->request_code, event->minor_code, event->serial,
                       error_name(display, *event)};
  std::lock_guard guard(registry().lock);
  auto found = registry().connections.find(display);
  if (found == registry().connections.end()) {
    media_log(MediaLogLevel::Warn, kLogTarget, "X protocol error on an unknown connection",
              {{"error", error.name}, {"request", std::to_string(error.request_code)}});
    return 0;
  }
  XConnection& connection = *found->second;
  if (connection.pending_) {
    media_log(MediaLogLevel::Debug, kLogTarget, "further X protocol error dropped",
              {{"error", error.name}, {"request", std::to_string(error.request_code)}});
    return 0;
  }
  connection.pending_ = std::move(error);
  return 0;
}

int XHandlers::on_io_error(Display* display) {
  media_log(MediaLogLevel::Warn, kLogTarget, "X server connection lost",
            {{"display", DisplayString(display)}});
  return 0;
}

void XHandlers::on_io_error_exit(Display* /*display*/, void* connection) {
  // Returning (instead of exit) leaves the display marked dead; Xlib then ignores requests.
  static_cast<XConnection*>(connection)->lost_.store(true, std::memory_order_release);
}

}  // namespace velm::media::linux_platform
