// The owner of one COM interface pointer: copies add a reference, destruction releases it.
// com_handles.hpp binds one alias to it per interface the layer uses.
#pragma once

#include <unknwn.h>

#include <utility>

namespace velm::media::windows_platform {

template <class Interface>
class ComRef {
 public:
  ComRef() = default;
  // Adopts `pointer` without adding a reference (a pointer a call just handed over).
  static ComRef adopt(Interface* pointer) {
    ComRef ref;
    ref.pointer_ = pointer;
    return ref;
  }
  // Takes a reference of its own to `pointer` (a pointer borrowed from elsewhere).
  static ComRef share(Interface* pointer) {
    if (pointer != nullptr) pointer->AddRef();
    return adopt(pointer);
  }

  ComRef(const ComRef& other) : pointer_(other.pointer_) {
    if (pointer_ != nullptr) pointer_->AddRef();
  }
  ComRef(ComRef&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  ComRef& operator=(ComRef other) noexcept {
    std::swap(pointer_, other.pointer_);
    return *this;
  }
  ~ComRef() { reset(); }

  void reset() {
    if (Interface* old = std::exchange(pointer_, nullptr)) old->Release();
  }

  Interface* get() const { return pointer_; }
  Interface* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

  // Releases what is held and gives the slot for an out parameter.
  Interface** put() {
    reset();
    return &pointer_;
  }
  // The same for calls that take a void** out parameter.
  void** put_void() { return reinterpret_cast<void**>(put()); }

  // QueryInterface for `Other`; a success that hands back nothing counts as E_POINTER.
  template <class Other>
  HRESULT query(ComRef<Other>& out) const {
    return query(__uuidof(Other), out);
  }
  // The same with the interface's IID given, for interfaces the headers declare without one
  // that __uuidof can see (ICodecAPI).
  template <class Other>
  HRESULT query(const IID& iid, ComRef<Other>& out) const {
    if (pointer_ == nullptr) return E_POINTER;
    const HRESULT result = pointer_->QueryInterface(iid, out.put_void());
    if (SUCCEEDED(result) && !out) return E_POINTER;
    return result;
  }

 private:
  Interface* pointer_ = nullptr;
};

}  // namespace velm::media::windows_platform
