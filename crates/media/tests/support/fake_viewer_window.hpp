// A ViewerWindow whose input the test scripts and whose cursors and titles it reads. The
// state outlives the window (the viewer destroys its window when it ends), so a test keeps
// the state and hands the window to the code under test.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velm/media/media_error.hpp"
#include "velm/media/viewer_window.hpp"

namespace velm::media::testing {

// One apply_remote_cursor call as the window received it.
struct AppliedCursor {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t hotspot_x = 0;
  uint32_t hotspot_y = 0;
  std::vector<uint8_t> rgba;
  friend bool operator==(const AppliedCursor&, const AppliedCursor&) = default;
};

// Shared between the test thread and the viewer thread; every member is thread-safe.
class FakeViewerWindowState {
 public:
  // Events for the next pump, after any queued before.
  void push(std::span<const ViewerWindowEvent> events);
  void push(const ViewerWindowEvent& event);
  // Runs on the viewer thread at the start of every pump, with the number of pumps before it;
  // what it returns is queued behind the pushed events and handed over by that same pump.
  void set_script(std::function<std::vector<ViewerWindowEvent>(uint64_t pump)> script);

  // What the window was created with; none before creation.
  std::optional<std::string> created_title() const;
  uint32_t created_width() const;
  uint32_t created_height() const;
  // Every title set after creation, oldest first.
  std::vector<std::string> titles() const;
  // Every cursor the window took (shapes it refused are not recorded).
  std::vector<AppliedCursor> cursors() const;
  uint64_t pumps() const;
  bool destroyed() const;

  // For FakeViewerWindow.
  void note_created(std::string_view title, uint32_t width, uint32_t height);
  std::vector<ViewerWindowEvent> take_for_pump();
  void note_title(std::string_view title);
  void note_cursor(AppliedCursor cursor);
  void note_destroyed();

 private:
  mutable std::mutex mutex_;
  std::vector<ViewerWindowEvent> queued_;                           // guarded by mutex_
  std::function<std::vector<ViewerWindowEvent>(uint64_t)> script_;  // guarded by mutex_
  std::optional<std::string> created_title_;                        // guarded by mutex_
  uint32_t created_width_ = 0;                                      // guarded by mutex_
  uint32_t created_height_ = 0;                                     // guarded by mutex_
  std::vector<std::string> titles_;                                 // guarded by mutex_
  std::vector<AppliedCursor> cursors_;                              // guarded by mutex_
  uint64_t pumps_ = 0;                                              // guarded by mutex_
  bool destroyed_ = false;                                          // guarded by mutex_
};

class FakeViewerWindow final : public ViewerWindow {
 public:
  FakeViewerWindow(std::shared_ptr<FakeViewerWindowState> state, std::string_view title,
                   uint32_t width, uint32_t height);
  ~FakeViewerWindow() override;

  std::vector<ViewerWindowEvent> pump() override;
  // Takes the cursor only when the real window would: a positive size and enough bytes.
  void apply_remote_cursor(int32_t width, int32_t height, uint32_t hotspot_x, uint32_t hotspot_y,
                           std::span<const uint8_t> rgba) override;
  void set_viewer_title(std::string_view title) override;

 private:
  std::shared_ptr<FakeViewerWindowState> state_;
};

// A window factory over `state`: each call makes a FakeViewerWindow recording into it; with
// `failure` set every call fails with it instead.
std::function<MediaResult<std::unique_ptr<ViewerWindow>>(std::string_view, uint32_t, uint32_t)>
fake_viewer_window_factory(std::shared_ptr<FakeViewerWindowState> state,
                           std::optional<MediaError> failure = std::nullopt);

// Short-hands for scripted events.
ViewerWindowEvent window_resize(uint32_t width, uint32_t height);
ViewerWindowEvent window_pointer_move(int32_t x, int32_t y);
ViewerWindowEvent window_button(uint8_t button, bool pressed, int32_t x, int32_t y);
ViewerWindowEvent window_wheel(int32_t horizontal, int32_t vertical);
ViewerWindowEvent window_key(uint32_t scan_code, bool extended, bool pressed);
ViewerWindowEvent window_character(uint32_t scalar);
ViewerWindowEvent window_focus_lost();
ViewerWindowEvent window_close();

}  // namespace velm::media::testing
