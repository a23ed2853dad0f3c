// One thread's connection to an X server, and the process-wide handlers that keep Xlib from
// ending the process: a protocol error is recorded on the connection that caused it, and a lost
// server marks the connection lost instead of calling exit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velm/media/media_error.hpp"

// Xlib's own declaration, so that this header keeps Xlib's macros (None, Bool, Status) out of
// the files that include it.
typedef struct _XDisplay Display;

namespace velm::media::linux_platform {

// A protocol error as the server reported it; `name` is the error's own name ("BadMatch").
struct XProtocolError {
  uint8_t error_code = 0;
  uint8_t request_code = 0;
  uint8_t minor_code = 0;
  unsigned long serial = 0;
  std::string name;
  friend bool operator==(const XProtocolError&, const XProtocolError&) = default;
};

// The failure of `call` by `error`, reading "{call}: {name}" ("XShmGetImage: BadMatch").
MediaError x_call_failure(std::string_view call, const XProtocolError& error);

// The error of any step on a connection whose server went away.
MediaError x_connection_lost();

// Owns one Display. Used by one thread at a time; the error record is safe from any thread.
// Not movable: the process-wide handlers find it by its address.
class XConnection {
 public:
  // Opens `display_name` (empty: $DISPLAY). Platform error "XOpenDisplay: ..." when the server
  // cannot be reached.
  [[nodiscard]] static MediaResult<std::unique_ptr<XConnection>> open(
      const std::string& display_name);

  // Made by open only.
  class Passkey {
    friend class XConnection;
    Passkey() = default;
  };
  XConnection(Passkey, Display* display, std::string name);
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  ~XConnection();

  Display* get() const { return display_; }
  const std::string& name() const { return name_; }

  // The first protocol error since the last call, which clears it; later ones before the
  // call are logged and dropped. Errors already queued at the server arrive only after a
  // round trip (see sync).
  std::optional<XProtocolError> take_error();

  // Round trip to the server, then: the connection-lost error, `call`'s first protocol error
  // (x_call_failure), or success.
  MediaResult<void> sync(std::string_view call);

  // True once the server went away; every later request is ignored by Xlib.
  bool lost() const { return lost_.load(std::memory_order_acquire); }

 private:
  // The process-wide handlers, defined beside them.
  friend struct XHandlers;

  Display* display_;
  std::string name_;
  std::atomic<bool> lost_{false};
  // Guarded by the process-wide registry lock (the handler runs on whichever thread called).
  std::optional<XProtocolError> pending_;
};

}  // namespace velm::media::linux_platform
