// Records, on connections of its own, the input events the X server processes and the keymap
// changes clients make, in the server's order (the RECORD extension), so a test sees what an
// injector really delivered, including the keysym a remapped keycode carried at its press.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <sys/select.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "linux/x_connection.hpp"

namespace velm::media::linux_platform {

struct RecordedInput {
  int type = 0;         // KeyPress, KeyRelease, ButtonPress, ButtonRelease or MotionNotify
  unsigned detail = 0;  // keycode or button
  int x = 0;            // root position of the event
  int y = 0;
  KeySym keysym = 0;  // first keysym of the keycode when the key event was processed
};

class XInputRecorder {
 public:
  // Starts recording on `display`; null when the server lacks RECORD or cannot be reached.
  static std::unique_ptr<XInputRecorder> start(const std::string& display) {
    auto control = XConnection::open(display);
    auto data = XConnection::open(display);
    if (!control || !data) return nullptr;
    std::unique_ptr<XInputRecorder> recorder(
        new XInputRecorder(std::move(*control), std::move(*data)));
    if (!recorder->enable()) return nullptr;
    return recorder;
  }

  XInputRecorder(const XInputRecorder&) = delete;
  XInputRecorder& operator=(const XInputRecorder&) = delete;

  ~XInputRecorder() {
    if (context_ != 0) {
      XRecordDisableContext(control_->get(), context_);
      XSync(control_->get(), False);
      pump_for(std::chrono::milliseconds(0));
      XRecordFreeContext(control_->get(), context_);
      XSync(control_->get(), False);
    }
  }

  // Reads what arrived until `done` holds for the events so far or `timeout` passes; true
  // when `done` held.
  bool wait_for(const std::function<bool(const std::vector<RecordedInput>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      XPending(data_->get());
      XRecordProcessReplies(data_->get());
      if (done(events_)) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      // The server hands recorded data out only when it flushes some client's output; input
      // aimed at no window gives none, so a round trip of our own makes it flush.
      XSync(control_->get(), False);
      wait_readable(
          std::min(std::chrono::milliseconds(20),
                   std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
    }
  }

  // Waits until at least `count` events arrived.
  bool wait_for_count(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return wait_for([count](const auto& events) { return events.size() >= count; }, timeout);
  }

  const std::vector<RecordedInput>& events() const { return events_; }
  void clear() { events_.clear(); }

  // Number of keymap change requests seen.
  size_t mapping_changes() const { return mapping_changes_; }

 private:
  XInputRecorder(std::unique_ptr<XConnection> control, std::unique_ptr<XConnection> data)
      : control_(std::move(control)), data_(std::move(data)) {}

  bool enable() {
    Display* display = control_->get();
    int major = 0, minor = 0;
    if (XRecordQueryVersion(display, &major, &minor) == 0) return false;
    // The keymap at the start; later changes are replayed from the recorded requests.
    int min_keycode = 0, max_keycode = 0, per_keycode = 0;
    XDisplayKeycodes(display, &min_keycode, &max_keycode);
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_keycode),
                                      max_keycode - min_keycode + 1, &per_keycode);
    for (int keycode = min_keycode; keycode <= max_keycode && map != nullptr; ++keycode) {
      first_keysym_[keycode] = map[(keycode - min_keycode) * per_keycode];
    }
    if (map != nullptr) XFree(map);

    XRecordRange* range = XRecordAllocRange();
    if (range == nullptr) return false;
    range->device_events.first = KeyPress;
    range->device_events.last = MotionNotify;
    range->core_requests.first = X_ChangeKeyboardMapping;
    range->core_requests.last = X_ChangeKeyboardMapping;
    XRecordClientSpec clients = XRecordAllClients;
    context_ = XRecordCreateContext(display, 0, &clients, 1, &range, 1);
    XFree(range);
    if (context_ == 0) return false;
    XSync(display, False);
    if (XRecordEnableContextAsync(data_->get(), context_, &XInputRecorder::intercept,
                                  reinterpret_cast<XPointer>(this)) == 0) {
      return false;
    }
    // Recording runs once the server has answered with its start of data.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!started_ && std::chrono::steady_clock::now() < deadline) {
      XRecordProcessReplies(data_->get());
      if (!started_) wait_readable(std::chrono::milliseconds(50));
    }
    return started_;
  }

  void wait_readable(std::chrono::milliseconds timeout) {
    const int fd = ConnectionNumber(data_->get());
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    select(fd + 1, &readable, nullptr, nullptr, &tv);
  }

  void pump_for(std::chrono::milliseconds timeout) {
    wait_for([](const auto&) { return false; }, timeout);
  }

  static void intercept(XPointer closure, XRecordInterceptData* data) {
    static_cast<XInputRecorder*>(static_cast<void*>(closure))->take(*data);
    XRecordFreeData(data);
  }

  void take(const XRecordInterceptData& data) {
    if (data.category == XRecordStartOfData) started_ = true;
    if (data.data == nullptr || data.data_len == 0) return;
    const size_t bytes = size_t{data.data_len} * 4;
    if (data.category == XRecordFromClient && bytes >= sizeof(xChangeKeyboardMappingReq)) {
      xChangeKeyboardMappingReq request;
      std::memcpy(&request, data.data, sizeof(request));
      if (request.reqType != X_ChangeKeyboardMapping) return;
      ++mapping_changes_;
      const unsigned char* syms = data.data + sizeof(request);
      for (unsigned i = 0; i < request.keyCodes; ++i) {
        const size_t offset = size_t{i} * request.keySymsPerKeyCode * 4;
        if (sizeof(request) + offset + 4 > bytes) break;
        CARD32 first = 0;
        std::memcpy(&first, syms + offset, 4);
        first_keysym_[request.firstKeyCode + i] = first;
      }
      return;
    }
    if (data.category != XRecordFromServer || bytes < sizeof(xEvent)) return;
    xEvent event;
    std::memcpy(&event, data.data, sizeof(event));
    RecordedInput input;
    input.type = event.u.u.type & 0x7F;
    input.detail = event.u.u.detail;
    input.x = event.u.keyButtonPointer.rootX;
    input.y = event.u.keyButtonPointer.rootY;
    if (input.type == KeyPress || input.type == KeyRelease) {
      input.keysym = first_keysym_[static_cast<int>(input.detail)];
    }
    events_.push_back(input);
  }

  std::unique_ptr<XConnection> control_;
  std::unique_ptr<XConnection> data_;
  XRecordContext context_ = 0;
  bool started_ = false;
  std::map<int, KeySym> first_keysym_;
  std::vector<RecordedInput> events_;
  size_t mapping_changes_ = 0;
};

}  // namespace velm::media::linux_platform
