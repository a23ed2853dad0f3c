#include "support/fake_viewer_window.hpp"

#include <utility>

namespace velm::media::testing {

void FakeViewerWindowState::push(std::span<const ViewerWindowEvent> events) {
  std::lock_guard lock(mutex_);
  queued_.insert(queued_.end(), events.begin(), events.end());
}

void FakeViewerWindowState::push(const ViewerWindowEvent& event) {
  push(std::span<const ViewerWindowEvent>(&event, 1));
}

void FakeViewerWindowState::set_script(
    std::function<std::vector<ViewerWindowEvent>(uint64_t pump)> script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::optional<std::string> FakeViewerWindowState::created_title() const {
  std::lock_guard lock(mutex_);
  return created_title_;
}

uint32_t FakeViewerWindowState::created_width() const {
  std::lock_guard lock(mutex_);
  return created_width_;
}

uint32_t FakeViewerWindowState::created_height() const {
  std::lock_guard lock(mutex_);
  return created_height_;
}

std::vector<std::string> FakeViewerWindowState::titles() const {
  std::lock_guard lock(mutex_);
  return titles_;
}

std::vector<AppliedCursor> FakeViewerWindowState::cursors() const {
  std::lock_guard lock(mutex_);
  return cursors_;
}

uint64_t FakeViewerWindowState::pumps() const {
  std::lock_guard lock(mutex_);
  return pumps_;
}

bool FakeViewerWindowState::destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

void FakeViewerWindowState::note_created(std::string_view title, uint32_t width, uint32_t height) {
  std::lock_guard lock(mutex_);
  created_title_ = std::string(title);
  created_width_ = width;
  created_height_ = height;
}

std::vector<ViewerWindowEvent> FakeViewerWindowState::take_for_pump() {
  std::function<std::vector<ViewerWindowEvent>(uint64_t)> script;
  uint64_t pump = 0;
  {
    std::lock_guard lock(mutex_);
    script = script_;
    pump = pumps_;
  }
  // The script runs unlocked so that it may push or read the state itself.
  std::vector<ViewerWindowEvent> scripted;
  if (script) scripted = script(pump);
  std::lock_guard lock(mutex_);
  ++pumps_;
  std::vector<ViewerWindowEvent> events = std::exchange(queued_, {});
  events.insert(events.end(), scripted.begin(), scripted.end());
  return events;
}

void FakeViewerWindowState::note_title(std::string_view title) {
  std::lock_guard lock(mutex_);
  titles_.emplace_back(title);
}

void FakeViewerWindowState::note_cursor(AppliedCursor cursor) {
  std::lock_guard lock(mutex_);
  cursors_.push_back(std::move(cursor));
}

void FakeViewerWindowState::note_destroyed() {
  std::lock_guard lock(mutex_);
  destroyed_ = true;
}

FakeViewerWindow::FakeViewerWindow(std::shared_ptr<FakeViewerWindowState> state,
                                   std::string_view title, uint32_t width, uint32_t height)
    : state_(std::move(state)) {
  state_->note_created(title, width, height);
}

FakeViewerWindow::~FakeViewerWindow() { state_->note_destroyed(); }

std::vector<ViewerWindowEvent> FakeViewerWindow::pump() { return state_->take_for_pump(); }

void FakeViewerWindow::apply_remote_cursor(int32_t width, int32_t height, uint32_t hotspot_x,
                                           uint32_t hotspot_y, std::span<const uint8_t> rgba) {
  if (width <= 0 || height <= 0) return;
  const uint64_t needed = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4;
  if (rgba.size() < needed) return;
  state_->note_cursor(
      AppliedCursor{width, height, hotspot_x, hotspot_y, {rgba.begin(), rgba.end()}});
}

void FakeViewerWindow::set_viewer_title(std::string_view title) { state_->note_title(title); }

std::function<MediaResult<std::unique_ptr<ViewerWindow>>(std::string_view, uint32_t, uint32_t)>
fake_viewer_window_factory(std::shared_ptr<FakeViewerWindowState> state,
                           std::optional<MediaError> failure) {
  return [state = std::move(state), failure = std::move(failure)](
             std::string_view title, uint32_t width,
             uint32_t height) -> MediaResult<std::unique_ptr<ViewerWindow>> {
    if (failure) return velm::unexpected(*failure);
    return std::make_unique<FakeViewerWindow>(state, title, width, height);
  };
}

namespace {

ViewerWindowEvent make(ViewerWindowEvent::Kind kind, uint8_t detail, uint8_t pressed,
                       uint32_t first, uint32_t second) {
  ViewerWindowEvent event;
  event.kind = kind;
  event.detail = detail;
  event.pressed = pressed;
  event.first = first;
  event.second = second;
  return event;
}

}  // namespace

ViewerWindowEvent window_resize(uint32_t width, uint32_t height) {
  return make(ViewerWindowEvent::Kind::Resize, 0, 0, width, height);
}

ViewerWindowEvent window_pointer_move(int32_t x, int32_t y) {
  return make(ViewerWindowEvent::Kind::PointerMove, 0, 0, static_cast<uint32_t>(x),
              static_cast<uint32_t>(y));
}

ViewerWindowEvent window_button(uint8_t button, bool pressed, int32_t x, int32_t y) {
  return make(ViewerWindowEvent::Kind::Button, button, pressed ? 1 : 0, static_cast<uint32_t>(x),
              static_cast<uint32_t>(y));
}

ViewerWindowEvent window_wheel(int32_t horizontal, int32_t vertical) {
  return make(ViewerWindowEvent::Kind::Wheel, 0, 0, static_cast<uint32_t>(horizontal),
              static_cast<uint32_t>(vertical));
}

ViewerWindowEvent window_key(uint32_t scan_code, bool extended, bool pressed) {
  return make(ViewerWindowEvent::Kind::Key, extended ? 1 : 0, pressed ? 1 : 0, scan_code, 0);
}

ViewerWindowEvent window_character(uint32_t scalar) {
  return make(ViewerWindowEvent::Kind::Character, 0, 0, scalar, 0);
}

ViewerWindowEvent window_focus_lost() {
  return make(ViewerWindowEvent::Kind::FocusLost, 0, 0, 0, 0);
}

ViewerWindowEvent window_close() { return make(ViewerWindowEvent::Kind::Close, 0, 0, 0, 0); }

}  // namespace velm::media::testing
