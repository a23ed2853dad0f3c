#include "linux/x11_viewer_window.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>
#include <utility>

#include "linux/evdev_scancodes.hpp"
#include "linux/x_window_events.hpp"
#include "velm/base/c_handle.hpp"
#include "velm/media/cursor_conversion.hpp"
#include "velm/proto/utf8.hpp"

namespace velm::media::linux_platform {
namespace {

// The window background before the first picture: the colour of the letterbox bars.
constexpr unsigned long kBackgroundPixel = 0x0E0C0A;

// Room for the text of one key press; an input method may commit more, which the lookup
// reports as an overflow and the window reads again with a larger buffer.
constexpr size_t kLookupBytes = 64;

constexpr long kEventMask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                            PointerMotionMask | FocusChangeMask | StructureNotifyMask |
                            ExposureMask;

struct XimClose {
  void operator()(XIM im) const { XCloseIM(im); }
};
struct XicDestroy {
  void operator()(XIC ic) const { XDestroyIC(ic); }
};
using XimPtr = std::unique_ptr<std::remove_pointer_t<XIM>, XimClose>;
using XicPtr = std::unique_ptr<std::remove_pointer_t<XIC>, XicDestroy>;
using XcursorImagePtr = velm::CHandle<XcursorImage, XcursorImageDestroy>;

// A cursor of one connection, freed on that connection.
class OwnedCursor {
 public:
  OwnedCursor() = default;
  OwnedCursor(Display* display, Cursor cursor) : display_(display), cursor_(cursor) {}
  OwnedCursor(OwnedCursor&& other) noexcept
      : display_(other.display_), cursor_(std::exchange(other.cursor_, 0)) {}
  OwnedCursor& operator=(OwnedCursor&& other) noexcept {
    std::swap(display_, other.display_);
    std::swap(cursor_, other.cursor_);
    return *this;
  }
  ~OwnedCursor() {
    if (cursor_ != 0) XFreeCursor(display_, cursor_);
  }
  Cursor get() const { return cursor_; }

 private:
  Display* display_ = nullptr;
  Cursor cursor_ = 0;
};

void store_title(Display* display, Window window, Atom net_wm_name, Atom utf8_string,
                 std::string_view title) {
  const std::string text(title);
  XChangeProperty(display, window, net_wm_name, utf8_string, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
  // WM_NAME for clients that read only the ICCCM name: Latin-1 STRING when that holds the
  // text, else UTF8_STRING as most window managers read it. Done by hand, since Xlib's text
  // conversions depend on the process locale.
  std::string latin1;
  bool fits = true;
  for (size_t pos = 0; pos < text.size() && fits;) {
    const std::optional<char32_t> scalar = velm::proto::next_utf8_scalar(text, pos);
    fits = scalar && *scalar <= 0xFF;
    if (fits) latin1 += static_cast<char>(*scalar);
  }
  const std::string& bytes = fits ? latin1 : text;
  XChangeProperty(display, window, XA_WM_NAME, fits ? XA_STRING : utf8_string, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
}

}  // namespace

struct X11ViewerWindow::Resources {
  Atom wm_protocols = 0;
  Atom wm_delete_window = 0;
  Atom net_wm_name = 0;
  Atom utf8_string = 0;
  XimPtr input_method;
  XicPtr input_context;
  OwnedCursor remote_cursor;
};

MediaResult<std::unique_ptr<X11ViewerWindow>> make_x11_viewer_window(const std::string& x_display,
                                                                     std::string_view title,
                                                                     uint32_t width,
                                                                     uint32_t height) {
  MediaResult<std::unique_ptr<XConnection>> opened = XConnection::open(x_display);
  if (!opened) return velm::unexpected(opened.error());
  std::unique_ptr<XConnection> connection = std::move(*opened);
  Display* display = connection->get();
  auto resources = std::make_unique<X11ViewerWindow::Resources>();

  const int screen = DefaultScreen(display);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = kBackgroundPixel;
  attributes.event_mask = kEventMask;
  const Window window =
      XCreateWindow(display, RootWindow(display, screen), 0, 0, std::max<uint32_t>(width, 1),
                    std::max<uint32_t>(height, 1), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWBackPixel | CWEventMask, &attributes);
  if (MediaResult<void> made = connection->sync("XCreateWindow"); !made) {
    return velm::unexpected(platform_failure("creating the viewer window", made.error().message()));
  }
  // From here the window object owns the X window and destroys it on every way out.
  std::unique_ptr<X11ViewerWindow> viewer(
      new X11ViewerWindow(std::move(connection), std::move(resources), window,
                          std::max<uint32_t>(width, 1), std::max<uint32_t>(height, 1)));
  X11ViewerWindow::Resources& r = *viewer->resources_;

  r.wm_protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  r.wm_delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  r.net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  r.utf8_string = XInternAtom(display, "UTF8_STRING", False);
  XSetWMProtocols(display, window, &r.wm_delete_window, 1);
  XClassHint class_hint{const_cast<char*>("velmoradesk-viewer"), const_cast<char*>("VelmoraDesk")};
  XSetClassHint(display, window, &class_hint);
  store_title(display, window, r.net_wm_name, r.utf8_string, title);

  // A held key repeats its press without the release X would otherwise send before each
  // repeat, so the peer sees what a held key does on its own keyboard.
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(display, True, &detectable);

  // Text comes through an input method (dead keys, compose, a running input method server);
  // without one the key's own keysym gives the character.
  r.input_method.reset(XOpenIM(display, nullptr, nullptr, nullptr));
  if (r.input_method) {
    r.input_context.reset(XCreateIC(r.input_method.get(), XNInputStyle,
                                    XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window,
                                    XNFocusWindow, window, nullptr));
    if (r.input_context) {
      long filter_mask = 0;
      XGetICValues(r.input_context.get(), XNFilterEvents, &filter_mask, nullptr);
      XSelectInput(display, window, kEventMask | filter_mask);
    }
  }

  XMapWindow(display, window);
  if (MediaResult<void> shown = viewer->connection().sync("XMapWindow"); !shown) {
    return velm::unexpected(
        platform_failure("creating the viewer window", shown.error().message()));
  }
  return viewer;
}

X11ViewerWindow::X11ViewerWindow(std::unique_ptr<XConnection> connection,
                                 std::unique_ptr<Resources> resources, unsigned long window,
                                 uint32_t width, uint32_t height)
    : connection_(std::move(connection)),
      resources_(std::move(resources)),
      window_(window),
      width_(width),
      height_(height) {}

X11ViewerWindow::~X11ViewerWindow() {
  resources_->input_context.reset();
  resources_->input_method.reset();
  Display* display = connection_->get();
  XDestroyWindow(display, window_);
  resources_->remote_cursor = OwnedCursor();
  XSync(display, False);
  (void)connection_->take_error();
}

std::vector<ViewerWindowEvent> X11ViewerWindow::pump() {
  Display* display = connection_->get();
  while (!connection_->lost() && XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    // The input method takes the key presses of a sequence it composes.
    if (XFilterEvent(&event, None)) continue;
    handle(&event);
  }
  // Errors of requests the window made meanwhile (cursor, title) change nothing here.
  (void)connection_->take_error();
  if (connection_->lost() && !lost_reported_) {
    lost_reported_ = true;
    ViewerWindowEvent close;
    close.kind = ViewerWindowEvent::Kind::Close;
    queue_.push_back(close);
  }
  return std::exchange(queue_, {});
}

void X11ViewerWindow::handle(void* raw) {
  XEvent& event = *static_cast<XEvent*>(raw);
  switch (event.type) {
    case KeyPress:
      handle_key_press(&event.xkey);
      return;
    case KeyRelease:
      if (const auto scan = x_keycode_to_scancode(event.xkey.keycode)) {
        queue_.push_back(key_event(*scan, false));
      }
      return;
    case ButtonPress:
    case ButtonRelease:
      if (const auto button = pointer_button_event(event.xbutton.button, event.type == ButtonPress,
                                                   event.xbutton.x, event.xbutton.y)) {
        queue_.push_back(*button);
      }
      return;
    case MotionNotify: {
      ViewerWindowEvent move;
      move.kind = ViewerWindowEvent::Kind::PointerMove;
      move.first = static_cast<uint32_t>(event.xmotion.x);
      move.second = static_cast<uint32_t>(event.xmotion.y);
      queue_.push_back(move);
      return;
    }
    case ConfigureNotify: {
      if (event.xconfigure.window != window_) return;
      const auto width = static_cast<uint32_t>(event.xconfigure.width);
      const auto height = static_cast<uint32_t>(event.xconfigure.height);
      // A move reports the same size again.
      if (width == width_ && height == height_) return;
      width_ = width;
      height_ = height;
      ViewerWindowEvent resize;
      resize.kind = ViewerWindowEvent::Kind::Resize;
      resize.first = width;
      resize.second = height;
      queue_.push_back(resize);
      return;
    }
    case FocusIn:
      if (resources_->input_context) XSetICFocus(resources_->input_context.get());
      return;
    case FocusOut: {
      // Focus moving to a child or following the pointer inside does not leave the window.
      if (event.xfocus.detail == NotifyInferior || event.xfocus.detail == NotifyPointer) return;
      if (resources_->input_context) XUnsetICFocus(resources_->input_context.get());
      ViewerWindowEvent lost;
      lost.kind = ViewerWindowEvent::Kind::FocusLost;
      queue_.push_back(lost);
      return;
    }
    case ClientMessage:
      if (event.xclient.message_type == resources_->wm_protocols && event.xclient.format == 32 &&
          static_cast<Atom>(event.xclient.data.l[0]) == resources_->wm_delete_window) {
        ViewerWindowEvent close;
        close.kind = ViewerWindowEvent::Kind::Close;
        queue_.push_back(close);
      }
      return;
    case Expose:
      // One repaint after the last rectangle of a series.
      if (event.xexpose.count == 0 && repaint_) repaint_();
      return;
    case MappingNotify:
      XRefreshKeyboardMapping(&event.xmapping);
      return;
    default:
      return;
  }
}

void X11ViewerWindow::handle_key_press(void* raw) {
  XKeyEvent& key = *static_cast<XKeyEvent*>(raw);
  const std::optional<ScanCode> scan = x_keycode_to_scancode(key.keycode);
  if (scan && is_close_shortcut(*scan, key.state)) {
    ViewerWindowEvent close;
    close.kind = ViewerWindowEvent::Kind::Close;
    queue_.push_back(close);
    return;
  }
  if (scan) queue_.push_back(key_event(*scan, true));
  if (!key_press_types_text(key.state)) return;

  if (!resources_->input_context) {
    for (const ViewerWindowEvent& character :
         keysym_character_events(XLookupKeysym(&key, (key.state & ShiftMask) ? 1 : 0))) {
      queue_.push_back(character);
    }
    return;
  }
  std::string text;
  {
    std::string buffer(kLookupBytes, '\0');
    KeySym keysym = NoSymbol;
    Status status = 0;
    int length = Xutf8LookupString(resources_->input_context.get(), &key, buffer.data(),
                                   static_cast<int>(buffer.size()), &keysym, &status);
    if (status == XBufferOverflow) {
      buffer.assign(static_cast<size_t>(length), '\0');
      length = Xutf8LookupString(resources_->input_context.get(), &key, buffer.data(),
                                 static_cast<int>(buffer.size()), &keysym, &status);
    }
    if ((status == XLookupChars || status == XLookupBoth) && length > 0) {
      text.assign(buffer.data(), static_cast<size_t>(length));
    }
  }
  for (const ViewerWindowEvent& character : character_events(text)) queue_.push_back(character);
}

void X11ViewerWindow::apply_remote_cursor(int32_t width, int32_t height, uint32_t hotspot_x,
                                          uint32_t hotspot_y, std::span<const uint8_t> rgba) {
  const std::optional<std::vector<uint8_t>> bgra = premultiplied_bgra(width, height, rgba);
  if (!bgra) return;
  XcursorImagePtr image(XcursorImageCreate(width, height));
  if (!image) return;
  // Xcursor pixels are premultiplied ARGB words.
  const size_t pixels = size_t(width) * size_t(height);
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = &(*bgra)[i * 4];
    image->pixels[i] = (XcursorPixel{p[3]} << 24) | (XcursorPixel{p[2]} << 16) |
                       (XcursorPixel{p[1]} << 8) | XcursorPixel{p[0]};
  }
  // The server refuses a hotspot outside the image.
  image->xhot = std::min<uint32_t>(hotspot_x, static_cast<uint32_t>(width) - 1);
  image->yhot = std::min<uint32_t>(hotspot_y, static_cast<uint32_t>(height) - 1);

  Display* display = connection_->get();
  (void)connection_->take_error();
  OwnedCursor cursor(display, XcursorImageLoadCursor(display, image.get()));
  if (cursor.get() == 0 || !connection_->sync("XcursorImageLoadCursor")) return;
  XDefineCursor(display, window_, cursor.get());
  if (!connection_->sync("XDefineCursor")) return;
  // The previous cursor is freed here, after the window has let go of it.
  resources_->remote_cursor = std::move(cursor);
  XFlush(display);
}

void X11ViewerWindow::set_viewer_title(std::string_view title) {
  store_title(connection_->get(), window_, resources_->net_wm_name, resources_->utf8_string, title);
  XFlush(connection_->get());
}

}  // namespace velm::media::linux_platform
