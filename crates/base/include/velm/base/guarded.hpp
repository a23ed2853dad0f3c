// A value behind its own mutex. lock() hands out a guard that dereferences to the value; hold
// it for one read or update only, never across a co_await.
#pragma once

#include <mutex>
#include <utility>

namespace velm {

template <class T>
class Guarded {
 public:
  // Access to the value while the mutex is held; releases it when destroyed.
  template <class U>
  class Locked {
   public:
    Locked(std::mutex& mutex, U& value) : lock_(mutex), value_(&value) {}
    U& operator*() const { return *value_; }
    U* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    U* value_;
  };

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked<T> lock() { return Locked<T>(mutex_, value_); }
  Locked<const T> lock() const { return Locked<const T>(mutex_, value_); }

 private:
  mutable std::mutex mutex_;
  T value_;  // guarded by mutex_
};

}  // namespace velm
