#include "linux/xshm_image.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace velm::media::linux_platform {

struct XShmImage::Segment {
  XShmSegmentInfo info{};
  bool attached = false;
};

XShmImage::XShmImage(XConnection& connection, uint32_t width, uint32_t height)
    : connection_(connection),
      width_(width),
      height_(height),
      segment_(std::make_unique<Segment>()) {
  segment_->info.shmid = -1;
}

MediaResult<std::unique_ptr<XShmImage>> XShmImage::create(XConnection& connection, uint32_t width,
                                                          uint32_t height) {
  Display* display = connection.get();
  if (!XShmQueryExtension(display)) return velm::unexpected(unavailable("MIT-SHM"));
  width = std::max<uint32_t>(width, 1);
  height = std::max<uint32_t>(height, 1);
  const int screen = DefaultScreen(display);
  Visual* visual = DefaultVisual(display, screen);
  const int depth = DefaultDepth(display, screen);
  if ((depth != 24 && depth != 32) || visual->red_mask != 0xFF0000 ||
      visual->green_mask != 0x00FF00 || visual->blue_mask != 0x0000FF) {
    return velm::unexpected(unavailable("a BGRX visual"));
  }

  std::unique_ptr<XShmImage> owner(new XShmImage(connection, width, height));
  Segment& segment = *owner->segment_;
  owner->image_ = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                                  &segment.info, width, height);
  if (owner->image_ == nullptr) {
    return velm::unexpected(platform_failure("XShmCreateImage", "no image"));
  }
  if (owner->image_->bits_per_pixel != 32 || owner->image_->byte_order != LSBFirst) {
    return velm::unexpected(unavailable("a BGRX visual"));
  }
  const size_t bytes = size_t(owner->image_->bytes_per_line) * height;
  segment.info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (segment.info.shmid < 0) {
    return velm::unexpected(platform_failure("shmget", std::strerror(errno)));
  }
  void* address = shmat(segment.info.shmid, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    const std::string error = std::strerror(errno);
    shmctl(segment.info.shmid, IPC_RMID, nullptr);
    return velm::unexpected(platform_failure("shmat", error));
  }
  segment.info.shmaddr = owner->image_->data = static_cast<char*>(address);
  segment.info.readOnly = False;
  XShmAttach(display, &segment.info);
  const MediaResult<void> attached = connection.sync("XShmAttach");
  // Both sides hold it now (or the server never will): the last detach frees it.
  shmctl(segment.info.shmid, IPC_RMID, nullptr);
  if (!attached) return velm::unexpected(attached.error());
  segment.attached = true;
  return owner;
}

XShmImage::~XShmImage() {
  if (segment_->attached) XShmDetach(connection_.get(), &segment_->info);
  if (image_ != nullptr) {
    // XDestroyImage would free the shared pixels as if they came from malloc.
    image_->data = nullptr;
    XDestroyImage(image_);
  }
  if (segment_->info.shmaddr != nullptr) shmdt(segment_->info.shmaddr);
}

uint8_t* XShmImage::pixels() const { return reinterpret_cast<uint8_t*>(image_->data); }

size_t XShmImage::stride() const { return static_cast<size_t>(image_->bytes_per_line); }

}  // namespace velm::media::linux_platform
