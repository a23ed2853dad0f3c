// Failed password attempts, counted per controller key, per peer IP address and over the
// last hour for every peer, with a lock-out that grows with each failure.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>

#include <asio/ip/address.hpp>

namespace velm::core {

// The limiter's time source: a monotonic instant. The core passes steady_clock; tests pass a
// manual clock.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// How long password attempts stay refused: a finite time, or forever while the global lock
// holds (no duration arithmetic is ever done on "forever").
class LockoutRemaining {
 public:
  static constexpr LockoutRemaining forever() { return LockoutRemaining(true, {}); }
  static constexpr LockoutRemaining lasting(std::chrono::nanoseconds remaining) {
    return LockoutRemaining(false, remaining);
  }

  constexpr bool is_forever() const { return forever_; }
  // The finite remaining time; nanoseconds::max() for forever.
  constexpr std::chrono::nanoseconds remaining() const {
    return forever_ ? std::chrono::nanoseconds::max() : remaining_;
  }
  // Whole milliseconds for AuthResult.retry_after_ms, saturated at 4,294,967,295 (forever
  // gives that value too).
  uint32_t retry_after_ms() const;

  friend constexpr bool operator==(const LockoutRemaining&, const LockoutRemaining&) = default;

 private:
  constexpr LockoutRemaining(bool forever, std::chrono::nanoseconds remaining)
      : forever_(forever), remaining_(remaining) {}

  bool forever_;
  std::chrono::nanoseconds remaining_;
};

// Not thread-safe: the core keeps it behind its own mutex and calls every operation with that
// mutex held. No operation blocks or fails.
class AttemptLimiter {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using PeerKey = std::array<uint8_t, 32>;

  static constexpr uint32_t kAttemptsBeforeLock = 5;
  static constexpr std::chrono::seconds kFirstLock{60};
  static constexpr std::chrono::seconds kLongestLock{3600};
  static constexpr std::chrono::seconds kGlobalWindow{3600};
  static constexpr size_t kGlobalLockFailures = 21;
  // Each map holds at most this many records; a new key evicts an unlocked record first
  // (the one whose last failure is oldest), a locked one (ending soonest) only when all are
  // locked. Keys cost an attacker nothing to mint, so the maps must not grow without bound.
  static constexpr size_t kMaxRecords = 1024;

  explicit AttemptLimiter(MonotonicClock clock = &std::chrono::steady_clock::now);

  // The longer remaining lock of the key and the address; forever while the global lock
  // holds; nothing when neither is locked.
  std::optional<LockoutRemaining> lockout_remaining(const PeerKey& key,
                                                    const asio::ip::address& address) const;

  // Counts one failure for the key and for the address (locking either from its fifth
  // failure on) and returns the number of failures now within the last hour.
  size_t record_failed_attempt(const PeerKey& key, const asio::ip::address& address);

  // Attempts the key has left before it is locked, 0 to 5; the address does not count.
  uint32_t count_remaining_attempts(const PeerKey& key) const;

  // Forgets the key's and the address's records after a successful exchange; the last-hour
  // failures and the global lock stay.
  void clear_failed_attempts(const PeerKey& key, const asio::ip::address& address);

  // Empties everything, the global lock included (a new or removed permanent password).
  void reset_attempt_limiter();

  // Set by the 21st failure within an hour; while set, the password method is not offered.
  bool global_lock() const { return global_lock_; }

  // Records held per map (bounded by kMaxRecords).
  size_t peer_record_count() const { return peers_.size(); }
  size_t address_record_count() const { return addresses_.size(); }

 private:
  struct Record {
    std::optional<Instant> locked_until;
    uint32_t failures = 0;
    Instant last_failure{};
  };

  template <class Map>
  static void count_failure(Map& records, const typename Map::key_type& key, Instant now);
  template <class Map>
  static void evict_one(Map& records, Instant now);
  static std::optional<std::chrono::nanoseconds> remaining_lock(const Record* record, Instant now);

  MonotonicClock clock_;
  std::deque<Instant> last_hour_;  // oldest first
  std::map<PeerKey, Record> peers_;
  std::map<asio::ip::address, Record> addresses_;
  bool global_lock_ = false;
};

}  // namespace velm::core
