// The presenter's cache of video processor input views, one per (decoder texture, array
// slice). The decoder hands out the same few textures again and again, so a view is made once
// per pair; a full cache is emptied whole rather than tracking use, which keeps it simple and
// bounded when the decoder's pool is rebuilt.
#pragma once

#include <cstddef>
#include <map>
#include <utility>

#include "velm/media/media_error.hpp"

namespace velm::media::windows_rules {

// Key: ordered and copyable (for instance a texture address and a slice). View: movable, its
// destructor releases it. Used by one thread.
template <class Key, class View>
class InputViewCache {
 public:
  // More than a decoder's pool of surfaces holds.
  static constexpr size_t kCapacity = 33;

  // The view under `key`. When there is none: a full cache is emptied first (every view
  // released), then `make()` (returning MediaResult<View>) makes one, which is kept. A failure
  // of `make` is returned and nothing is stored. The pointer stays valid until the next call
  // that makes a view, or clear().
  template <class Make>
  MediaResult<View*> find_or_make(const Key& key, Make&& make) {
    if (auto found = views_.find(key); found != views_.end()) return &found->second;
    if (views_.size() >= kCapacity) views_.clear();
    MediaResult<View> made = std::forward<Make>(make)();
    if (!made) return velm::unexpected(std::move(made.error()));
    return &views_.emplace(key, std::move(*made)).first->second;
  }

  // Releases every view (before the textures' device or size changes).
  void clear() { views_.clear(); }

  size_t size() const { return views_.size(); }

 private:
  std::map<Key, View> views_;
};

}  // namespace velm::media::windows_rules
