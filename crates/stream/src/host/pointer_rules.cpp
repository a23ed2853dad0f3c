#include "velm/stream/host/pointer_rules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "velm/proto/session_control.hpp"

namespace velm::stream {
namespace {

int32_t saturate_i32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

uint32_t divide_up(uint32_t value, uint32_t by) {
  return static_cast<uint32_t>((uint64_t{value} + by - 1) / by);
}

// Each output pixel is the mean of its factor x factor block (cut at the edges); colour is
// weighted by alpha so transparent pixels do not darken the edge of the image.
media::PointerShape shrink_shape(const media::PointerShape& shape, uint32_t factor) {
  media::PointerShape out;
  out.width = divide_up(shape.width, factor);
  out.height = divide_up(shape.height, factor);
  out.hotspot_x = out.width == 0 ? 0 : std::min(shape.hotspot_x / factor, out.width - 1);
  out.hotspot_y = out.height == 0 ? 0 : std::min(shape.hotspot_y / factor, out.height - 1);
  out.rgba.resize(size_t{out.width} * out.height * 4);
  for (uint32_t oy = 0; oy < out.height; ++oy) {
    for (uint32_t ox = 0; ox < out.width; ++ox) {
      uint64_t red = 0, green = 0, blue = 0, alpha = 0, count = 0;
      const uint64_t y_end = std::min<uint64_t>((uint64_t{oy} + 1) * factor, shape.height);
      const uint64_t x_end = std::min<uint64_t>((uint64_t{ox} + 1) * factor, shape.width);
      for (uint64_t y = uint64_t{oy} * factor; y < y_end; ++y) {
        for (uint64_t x = uint64_t{ox} * factor; x < x_end; ++x) {
          const uint8_t* pixel = &shape.rgba[(y * shape.width + x) * 4];
          red += uint64_t{pixel[0]} * pixel[3];
          green += uint64_t{pixel[1]} * pixel[3];
          blue += uint64_t{pixel[2]} * pixel[3];
          alpha += pixel[3];
          ++count;
        }
      }
      uint8_t* target = &out.rgba[(size_t{oy} * out.width + ox) * 4];
      if (alpha != 0) {
        target[0] = static_cast<uint8_t>(red / alpha);
        target[1] = static_cast<uint8_t>(green / alpha);
        target[2] = static_cast<uint8_t>(blue / alpha);
      }
      target[3] = static_cast<uint8_t>(alpha / count);
    }
  }
  return out;
}

bool fits(const media::PointerShape& shape, uint32_t shape_id, uint64_t max_body) {
  return make_cursor_shape_message(shape, shape_id).ByteSizeLong() <= max_body;
}

}  // namespace

bool pointer_image_changed(const media::PointerShape& last, const media::PointerShape& next) {
  return last.width != next.width || last.height != next.height || last.rgba != next.rgba;
}

proto::ControlMessage make_cursor_shape_message(const media::PointerShape& shape,
                                                uint32_t shape_id) {
  proto::CursorShape message;
  message.set_shape_id(shape_id);
  message.set_width(shape.width);
  message.set_height(shape.height);
  message.set_hotspot_x(shape.hotspot_x);
  message.set_hotspot_y(shape.hotspot_y);
  message.set_rgba(shape.rgba.data(), shape.rgba.size());
  message.set_system_cursor(proto::SystemCursor::Unspecified);
  return proto::make_control_message(std::move(message));
}

std::optional<media::PointerShape> fit_pointer_shape(const media::PointerShape& shape,
                                                     uint32_t shape_id, uint64_t max_body) {
  if (fits(shape, shape_id, max_body)) return shape;
  const uint64_t pixels = uint64_t{shape.width} * shape.height;
  if (pixels == 0 || shape.rgba.size() / 4 < pixels) return std::nullopt;
  // Start near the factor that the pixel bytes alone call for; a 1 x 1 image always fits.
  const double ratio = static_cast<double>(pixels) * 4.0 / static_cast<double>(max_body);
  auto factor = static_cast<uint32_t>(std::max(2.0, std::floor(std::sqrt(ratio))));
  for (;; ++factor) {
    media::PointerShape shrunk = shrink_shape(shape, factor);
    if (fits(shrunk, shape_id, max_body)) return shrunk;
    if (shrunk.width <= 1 && shrunk.height <= 1) return std::nullopt;
  }
}

DesktopPoint hotspot_position(int32_t corner_x, int32_t corner_y, int32_t x, int32_t y,
                              uint32_t hotspot_x, uint32_t hotspot_y) {
  return {saturate_i32(int64_t{corner_x} + x + int64_t{hotspot_x}),
          saturate_i32(int64_t{corner_y} + y + int64_t{hotspot_y})};
}

}  // namespace velm::stream
