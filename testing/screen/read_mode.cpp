// read: follows the counters shown in the viewer window by grabbing its bar-code area with
// XShm many times per frame; on request compares the whole picture with the reference.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/prctl.h>
#include <time.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "bar_code.hpp"
#include "linux/xshm_image.hpp"
#include "modes.hpp"
#include "picture_compare.hpp"
#include "png_writer.hpp"
#include "reference_picture.hpp"
#include "screen_io.hpp"
#include "screen_layout.hpp"
#include "velm/media/letterbox.hpp"
#include "x_common.hpp"

namespace velm::screen {
namespace {

using media::linux_platform::XShmImage;

// The viewer window's background around the picture: red 0.055, green 0.047, blue 0.039.
constexpr uint32_t kViewerBackground = rgb(14, 12, 10);
// The presenter fills the bars exactly; a little slack covers rounding of other painters.
constexpr uint32_t kBarTolerance = 2;
// Pixels around the bar code and the moving band left out of the comparison: the scaler and
// the coder spread their edges this far.
constexpr int32_t kExcludeMargin = 6;
constexpr int64_t kGeometryCheckUs = 200'000;

std::string hex_colour(uint32_t colour) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06x", colour & 0xFFFFFF);
  return text;
}

nlohmann::json rect_json(const PixelRect& r) {
  return {{"x", r.x}, {"y", r.y}, {"w", r.w}, {"h", r.h}};
}

PixelRect pixel_rect(const media::VideoRectangle& r) {
  return PixelRect{int32_t(r.left), int32_t(r.top), int32_t(r.width), int32_t(r.height)};
}

// XDestroyImage is a macro over the image's own function table.
struct ImageRelease {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

// An XGetImage of a whole window, owned.
struct WindowImage {
  std::unique_ptr<XImage, ImageRelease> image;
  BgrxView view() const {
    return BgrxView{reinterpret_cast<const uint32_t*>(image->data),
                    static_cast<size_t>(image->bytes_per_line / 4),
                    static_cast<uint32_t>(image->width), static_cast<uint32_t>(image->height)};
  }
};

class Reader {
 public:
  Reader(XConnection& connection, const ScreenOptions& options)
      : connection_(connection),
        options_(options),
        source_(*options.source),
        seen_(size_t{kCounterMask} + 1, false) {}

  // Finds the window and sets up the grab; false when stopped first or on an X failure.
  std::string attach() {
    auto found = wait_for_window(connection_, options_.title_prefix);
    if (!found) return connection_.lost() ? "X connection lost" : "";
    window_ = found->window;
    return set_geometry(found->width, found->height);
  }
  bool attached() const { return window_ != 0; }

  // One grab of the bar-code area, reporting a counter seen for the first time.
  std::string grab() {
    if (!image_) return {};
    ++grabs_;
    XShmGetImage(connection_.get(), window_, image_->get(), grab_.x, grab_.y, AllPlanes);
    const int64_t t = now_us();
    if (auto error = connection_.take_error()) {
      // The window went away or shrank under the grab: look for it again.
      emit({{"window", "lost"}, {"error", error->name}, {"t_us", t}});
      window_ = 0;
      return {};
    }
    if (connection_.lost()) return "X connection lost";
    const BgrxView view{reinterpret_cast<const uint32_t*>(image_->pixels()), image_->stride() / 4,
                        image_->width(), image_->height()};
    auto counter =
        decode_bar_code(view, double(picture_.left) - grab_.x, double(picture_.top) - grab_.y,
                        picture_.width, picture_.height, source_.first, source_.second);
    if (!counter) {
      ++failures_[failure_name(counter.error())];
      return {};
    }
    ++decoded_;
    if (!seen_[*counter]) {
      seen_[*counter] = true;
      emit({{"seen", *counter}, {"t_us", t}});
    }
    return {};
  }

  // Re-reads the window's size now and then; the viewer may resize it.
  std::string check_geometry() {
    const int64_t t = now_us();
    if (t - last_geometry_check_us_ < kGeometryCheckUs) return {};
    last_geometry_check_us_ = t;
    auto size = window_size(connection_, window_);
    if (!size) {
      emit({{"window", "lost"}, {"t_us", t}});
      window_ = 0;
      return {};
    }
    if (size->first != window_width_ || size->second != window_height_) {
      return set_geometry(size->first, size->second);
    }
    return {};
  }

  // One stdin command; false for quit.
  bool command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "quit") return false;
    if (verb == "compare") {
      compare();
    } else if (verb == "source") {
      std::string size_text;
      in >> size_text;
      auto size = parse_size(size_text);
      if (!size) {
        emit({{"error", "source needs WxH"}, {"command", line}});
        return true;
      }
      source_ = *size;
      if (window_ != 0) (void)set_geometry(window_width_, window_height_);
      emit({{"source", {{"width", source_.first}, {"height", source_.second}}},
            {"letterbox", rect_json(pixel_rect(picture_))}});
    } else if (verb == "png") {
      std::string path;
      std::getline(in >> std::ws, path);
      write_window_png(path);
    } else if (verb == "summary") {
      summary();
    } else if (!verb.empty()) {
      emit({{"error", "unknown command"}, {"command", line}});
    }
    return true;
  }

  void summary() {
    const double seconds = double(now_us() - start_us_) / 1e6;
    nlohmann::json failures = nlohmann::json::object();
    for (const auto& [name, count] : failures_) failures[std::string(name)] = count;
    emit({{"read", "summary"},
          {"grabs", grabs_},
          {"decoded", decoded_},
          {"failed", failures},
          {"seconds", seconds},
          {"grab_hz", seconds > 0 ? double(grabs_) / seconds : 0.0},
          {"t_us", now_us()}});
  }

 private:
  std::string set_geometry(uint32_t width, uint32_t height) {
    window_width_ = width;
    window_height_ = height;
    picture_ = media::letterbox(source_.first, source_.second, width, height);
    // The cells and two pixels around them: each grab is a round trip with a copy of this area,
    // so the smaller it is the more grabs fit in a frame on a busy server.
    grab_ = map_rect(bar_code_cells_rect(source_.first, source_.second), source_.first,
                     source_.second, pixel_rect(picture_), 2);
    image_.reset();
    if (grab_.w <= 0 || grab_.h <= 0) return {};
    auto image = XShmImage::create(connection_, static_cast<uint32_t>(grab_.w),
                                   static_cast<uint32_t>(grab_.h));
    if (!image) return image.error().message();
    image_ = std::move(*image);
    emit({{"geometry", {{"width", width}, {"height", height}}},
          {"letterbox", rect_json(pixel_rect(picture_))},
          {"grab", rect_json(grab_)},
          {"t_us", now_us()}});
    return {};
  }

  std::optional<WindowImage> grab_window() {
    if (window_ == 0) return std::nullopt;
    WindowImage grabbed;
    grabbed.image.reset(XGetImage(connection_.get(), window_, 0, 0, window_width_, window_height_,
                                  AllPlanes, ZPixmap));
    (void)connection_.take_error();
    if (!grabbed.image || grabbed.image->bits_per_pixel != 32) return std::nullopt;
    return grabbed;
  }

  void compare() {
    std::optional<WindowImage> grabbed = grab_window();
    if (!grabbed) {
      emit({{"compare", {{"error", "no window image"}}}, {"t_us", now_us()}});
      return;
    }
    const BgrxView view = grabbed->view();
    const PixelRect area = pixel_rect(picture_);
    if (reference_size_ != source_) {
      reference_ = render_reference(source_.first, source_.second);
      reference_size_ = source_;
      scaled_ = {};
    }
    if (scaled_.width != picture_.width || scaled_.height != picture_.height) {
      scaled_ = scale_picture(view_of(reference_), picture_.width, picture_.height);
    }
    const std::array<PixelRect, 2> excluded = {
        map_rect(bar_code_rect(source_.first, source_.second), source_.first, source_.second, area,
                 kExcludeMargin),
        map_rect(moving_rect(source_.first, source_.second), source_.first, source_.second, area,
                 kExcludeMargin)};
    const std::optional<double> psnr = psnr_db(view, area, view_of(scaled_), excluded);
    const BarsVerdict bars = check_bars(view, area, kViewerBackground, kBarTolerance);
    const auto counter = decode_bar_code(view, picture_.left, picture_.top, picture_.width,
                                         picture_.height, source_.first, source_.second);
    nlohmann::json result{
        {"psnr_db", psnr ? nlohmann::json(*psnr) : nlohmann::json(nullptr)},
        {"bars_ok", bars.ok()},
        {"bars_colour",
         bars.pixels > 0 ? nlohmann::json(hex_colour(bars.mean_colour)) : nlohmann::json(nullptr)},
        {"bars_pixels", bars.pixels},
        {"bars_off_colour", bars.off_colour},
        {"expected_bars_colour", hex_colour(kViewerBackground)},
        {"letterbox", rect_json(area)},
        {"counter", counter ? nlohmann::json(*counter) : nlohmann::json(nullptr)}};
    if (!counter) result["counter_error"] = failure_name(counter.error());
    emit({{"compare", result}, {"t_us", now_us()}});
  }

  void write_window_png(const std::string& path) {
    std::optional<WindowImage> grabbed = grab_window();
    if (!grabbed) {
      emit({{"png", path}, {"error", "no window image"}});
      return;
    }
    const std::string error = write_png(path, grabbed->view());
    emit(error.empty() ? nlohmann::json{{"png", path}, {"t_us", now_us()}}
                       : nlohmann::json{{"png", path}, {"error", error}});
  }

  XConnection& connection_;
  const ScreenOptions& options_;
  std::pair<uint32_t, uint32_t> source_;
  Window window_ = 0;
  uint32_t window_width_ = 0;
  uint32_t window_height_ = 0;
  media::VideoRectangle picture_;
  PixelRect grab_;
  std::unique_ptr<XShmImage> image_;
  std::vector<bool> seen_;  // one flag per counter value
  uint64_t grabs_ = 0;
  uint64_t decoded_ = 0;
  std::map<std::string_view, uint64_t> failures_;
  int64_t start_us_ = now_us();
  int64_t last_geometry_check_us_ = 0;
  BgrxPicture reference_;
  std::pair<uint32_t, uint32_t> reference_size_{0, 0};
  BgrxPicture scaled_;
};

}  // namespace

int run_read(const ScreenOptions& options) {
  std::unique_ptr<XConnection> connection = open_display(options.display);
  if (!connection) return 1;
  const int64_t start_us = now_us();
  const auto period_us = static_cast<int64_t>(1e6 / options.rate_hz);
  // The default 50 us of timer slack is a tenth of the grab period.
  prctl(PR_SET_TIMERSLACK, 1000UL);
  Reader reader(*connection, options);
  StdinLines commands;
  int64_t next_us = now_us();
  while (!should_stop(start_us, options.seconds)) {
    if (!reader.attached()) {
      if (std::string error = reader.attach(); !error.empty()) return x_failure(error);
      continue;
    }
    if (std::string error = reader.grab(); !error.empty()) return x_failure(error);
    if (reader.attached()) {
      if (std::string error = reader.check_geometry(); !error.empty()) return x_failure(error);
    }
    // Commands are looked at between grabs; the wait for the next grab is the poll on stdin.
    next_us += period_us;
    const int64_t wait_us = next_us - now_us();
    if (wait_us < -period_us) next_us = now_us();
    bool quit = false;
    while (auto line = commands.next(0)) {
      if (!reader.command(*line)) quit = true;
    }
    if (quit) break;
    if (wait_us > 0) {
      const timespec at{static_cast<time_t>(next_us / 1'000'000),
                        static_cast<long>(next_us % 1'000'000) * 1000};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    }
  }
  reader.summary();
  return 0;
}

}  // namespace velm::screen
