// The presenter's cache of video processor input views, one per (decoder texture, array
// slice): the decoder hands out the same few textures again and again, so a view is made once.
// Bounded, and emptied whole when full: a decoder that keeps making new textures costs one
// rebuild of the cache, never an unbounded set of views.
#pragma once

#include <cstddef>
#include <map>
#include <utility>

namespace velm::media::windows_rules {

// Key: ordered and copyable. View: movable (an owning COM reference).
template <class Key, class View>
class BoundedViewCache {
 public:
  explicit BoundedViewCache(size_t limit) : limit_(limit) {}

  // The view cached under `key`; otherwise `make()` (giving something that converts to bool
  // and dereferences to a View, like an expected) is stored under it, after emptying the cache
  // when it already holds `limit` views. A failed `make` is returned as it is and the cache
  // stays unchanged. Returns a pointer to the stored view, or the failure.
  template <class Make>
  auto find_or_make(const Key& key, Make&& make) -> decltype(make()) {
    using Result = decltype(make());
    if (auto found = views_.find(key); found != views_.end()) return Result(found->second);
    auto made = make();
    if (!made) return made;
    if (views_.size() >= limit_) {
      views_.clear();
      ++emptied_;
    }
    views_.emplace(key, *made);
    return made;
  }

  void clear() { views_.clear(); }
  size_t size() const { return views_.size(); }
  // How often the cache was emptied because it was full.
  size_t times_emptied() const { return emptied_; }

 private:
  size_t limit_;
  std::map<Key, View> views_;
  size_t emptied_ = 0;
};

}  // namespace velm::media::windows_rules
