// A 32-bit BGRX image in a shared memory segment that one X connection has attached: the
// client writes pixels in place and the server reads them without a copy through the socket.
// The segment is marked for removal right after both sides attached it, so a crash leaks
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "linux/x_connection.hpp"
#include "velm/media/media_error.hpp"

typedef struct _XImage XImage;

namespace velm::media::linux_platform {

class XShmImage {
 public:
  // A width x height image (each at least 1) for the screen's default visual, which must be
  // 24 or 32 bits deep with 32-bit BGRX pixels. Errors: `Unavailable` "MIT-SHM" or "a BGRX
  // visual"; "shmget: ...", "shmat: ...", "XShmAttach: BadAccess".
  [[nodiscard]] static MediaResult<std::unique_ptr<XShmImage>> create(XConnection& connection,
                                                                      uint32_t width,
                                                                      uint32_t height);

  XShmImage(const XShmImage&) = delete;
  XShmImage& operator=(const XShmImage&) = delete;
  // Detaches the segment on the connection (the server drops it once its queued requests are
  // done) and unmaps it here.
  ~XShmImage();

  XImage* get() const { return image_; }
  uint8_t* pixels() const;
  size_t stride() const;
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 private:
  struct Segment;
  XShmImage(XConnection& connection, uint32_t width, uint32_t height);

  XConnection& connection_;
  uint32_t width_;
  uint32_t height_;
  XImage* image_ = nullptr;
  std::unique_ptr<Segment> segment_;
};

}  // namespace velm::media::linux_platform
