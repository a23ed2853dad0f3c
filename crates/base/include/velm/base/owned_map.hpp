// A map whose entries belong to the task that inserted them. Each insertion gets a token; an
// entry is removed for its owner only while it still carries the owner's token, so a task that
// outlived its entry (taken by someone else, or replaced by a newer insertion under the same
// key) can never remove the newer one. Anyone may take an entry (a claim or an answer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velm {

template <class Key, class Value, class Hash = std::hash<Key>>
class OwnedMap {
  struct Slot {
    Value value;
    uint64_t token;
  };
  struct State {
    std::mutex mutex;
    std::unordered_map<Key, Slot, Hash> entries;  // guarded by mutex
    uint64_t next_token = 1;                      // guarded by mutex
  };

 public:
  // The owner's guard of one inserted entry. Destroying it removes the entry if it still holds
  // this insertion's token, on every way out of the owning task (cancellation included); the
  // value is destroyed after the map's mutex is released. Move-only; safe from any thread.
  class Owner {
   public:
    Owner() = default;
    Owner(Owner&& other) noexcept
        : state_(std::move(other.state_)), key_(std::move(other.key_)), token_(other.token_) {
      other.token_ = 0;
    }
    Owner& operator=(Owner&& other) noexcept {
      if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        key_ = std::move(other.key_);
        token_ = other.token_;
        other.token_ = 0;
      }
      return *this;
    }
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() { reset(); }

    // Removes the entry now if it is still this insertion's and returns its value; none when
    // someone took it or a newer insertion replaced it. The guard is spent either way.
    std::optional<Value> take() {
      std::optional<Value> value;
      if (token_ != 0 && key_) {
        if (auto state = state_.lock()) value = remove_if_owner(*state, *key_, token_);
      }
      token_ = 0;
      return value;
    }

    // Leaves the entry in the map; the guard no longer removes it.
    void dismiss() { token_ = 0; }

    // This insertion's token (0 once spent).
    uint64_t token() const { return token_; }
    // The key it was inserted under; none for a default-made guard.
    const std::optional<Key>& key() const { return key_; }

   private:
    friend class OwnedMap;
    Owner(std::weak_ptr<State> state, Key key, uint64_t token)
        : state_(std::move(state)), key_(std::move(key)), token_(token) {}

    void reset() { take(); }

    std::weak_ptr<State> state_;
    std::optional<Key> key_;
    uint64_t token_ = 0;
  };

  OwnedMap() : state_(std::make_shared<State>()) {}
  OwnedMap(const OwnedMap&) = delete;
  OwnedMap& operator=(const OwnedMap&) = delete;

  // Inserts `value` under `key`, replacing an earlier entry (whose owner then finds nothing to
  // remove); the displaced value is destroyed after the mutex is released.
  [[nodiscard]] Owner insert(Key key, Value value) {
    std::optional<Slot> displaced;
    uint64_t token = 0;
    {
      std::lock_guard lock(state_->mutex);
      token = state_->next_token++;
      auto it = state_->entries.find(key);
      if (it == state_->entries.end()) {
        state_->entries.emplace(key, Slot{std::move(value), token});
      } else {
        displaced.emplace(std::move(it->second));
        it->second.value = std::move(value);
        it->second.token = token;
      }
    }
    return Owner(state_, std::move(key), token);
  }

  // Removes the entry of `key` whoever inserted it and returns its value.
  std::optional<Value> take(const Key& key) {
    std::lock_guard lock(state_->mutex);
    auto it = state_->entries.find(key);
    if (it == state_->entries.end()) return std::nullopt;
    std::optional<Value> value(std::move(it->second.value));
    state_->entries.erase(it);
    return value;
  }

  // Removes the entry of `key` only while it carries `token`; returns its value.
  std::optional<Value> remove_if_owner(const Key& key, uint64_t token) {
    return remove_if_owner(*state_, key, token);
  }

  // Removes and returns every entry for which `pred(key, value)` holds.
  template <class Pred>
  std::vector<std::pair<Key, Value>> take_if(Pred pred) {
    std::vector<std::pair<Key, Value>> taken;
    std::lock_guard lock(state_->mutex);
    for (auto it = state_->entries.begin(); it != state_->entries.end();) {
      if (pred(static_cast<const Key&>(it->first), static_cast<const Value&>(it->second.value))) {
        taken.emplace_back(it->first, std::move(it->second.value));
        it = state_->entries.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  }

  // Calls `fn(value)` on the entry of `key` under the mutex (fn must not wait nor touch this
  // map). For a void fn: whether the entry was there; otherwise fn's result or none.
  template <class Fn>
  auto with(const Key& key, Fn&& fn) {
    using Result = std::invoke_result_t<Fn, Value&>;
    std::lock_guard lock(state_->mutex);
    auto it = state_->entries.find(key);
    if constexpr (std::is_void_v<Result>) {
      if (it == state_->entries.end()) return false;
      std::forward<Fn>(fn)(it->second.value);
      return true;
    } else {
      if (it == state_->entries.end()) return std::optional<Result>();
      return std::optional<Result>(std::forward<Fn>(fn)(it->second.value));
    }
  }

  // Copies of every value, in no defined order.
  std::vector<Value> values() const requires std::is_copy_constructible_v<Value> {
    std::vector<Value> copies;
    std::lock_guard lock(state_->mutex);
    copies.reserve(state_->entries.size());
    for (const auto& [key, slot] : state_->entries) copies.push_back(slot.value);
    return copies;
  }

  bool contains(const Key& key) const {
    std::lock_guard lock(state_->mutex);
    return state_->entries.contains(key);
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries.size();
  }

 private:
  static std::optional<Value> remove_if_owner(State& state, const Key& key, uint64_t token) {
    std::lock_guard lock(state.mutex);
    auto it = state.entries.find(key);
    if (it == state.entries.end() || it->second.token != token) return std::nullopt;
    std::optional<Value> value(std::move(it->second.value));
    state.entries.erase(it);
    return value;
  }

  std::shared_ptr<State> state_;
};

}  // namespace velm
