// A fixed-size heap buffer that is wiped over its whole size before it is freed. It never
// grows: a different size means a new buffer, so no reallocation leaves a stale copy behind.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include <sodium.h>

namespace velm::core::detail {

template <class T>
class WipedBuffer {
 public:
  WipedBuffer() = default;
  explicit WipedBuffer(size_t size) : data_(std::make_unique<T[]>(size)), size_(size) {}
  WipedBuffer(WipedBuffer&& other) noexcept
      : data_(std::move(other.data_)), size_(other.size_), used_(other.used_) {
    other.size_ = other.used_ = 0;
  }
  WipedBuffer& operator=(WipedBuffer&& other) noexcept {
    if (this != &other) {
      wipe();
      data_ = std::move(other.data_);
      size_ = other.size_;
      used_ = other.used_;
      other.size_ = other.used_ = 0;
    }
    return *this;
  }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { wipe(); }

  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  size_t capacity() const { return size_; }
  // The meaningful prefix (the whole buffer unless set_used says otherwise).
  size_t used() const { return used_; }
  void set_used(size_t used) { used_ = used <= size_ ? used : size_; }
  std::span<const T> view() const { return {data_.get(), used_}; }

 private:
  void wipe() {
    if (data_) sodium_memzero(data_.get(), size_ * sizeof(T));
    data_.reset();
  }

  std::unique_ptr<T[]> data_;
  size_t size_ = 0;
  size_t used_ = 0;
};

}  // namespace velm::core::detail
