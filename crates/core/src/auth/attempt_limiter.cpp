#include "velm/core/auth/attempt_limiter.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace velm::core {

namespace {

// The last-hour list only has to show whether 21 failures fell within the window; once the
// global lock is set nothing reads it until a reset. The cap keeps a caller that records
// failures regardless of the lock from growing it without bound.
constexpr size_t kMaxLastHour = 4096;

}  // namespace

uint32_t LockoutRemaining::retry_after_ms() const {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (forever_ || remaining_.count() < 0) return forever_ ? static_cast<uint32_t>(kMax) : 0;
  const auto ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(remaining_).count());
  return static_cast<uint32_t>(std::min(ms, kMax));
}

AttemptLimiter::AttemptLimiter(MonotonicClock clock) : clock_(std::move(clock)) {}

std::optional<std::chrono::nanoseconds> AttemptLimiter::remaining_lock(const Record* record,
                                                                       Instant now) {
  if (record == nullptr || !record->locked_until || *record->locked_until <= now) {
    return std::nullopt;
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*record->locked_until - now);
}

std::optional<LockoutRemaining> AttemptLimiter::lockout_remaining(
    const PeerKey& key, const asio::ip::address& address) const {
  if (global_lock_) return LockoutRemaining::forever();
  const Instant now = clock_();
  auto find = [](const auto& map, const auto& k) -> const Record* {
    auto it = map.find(k);
    return it == map.end() ? nullptr : &it->second;
  };
  const auto peer = remaining_lock(find(peers_, key), now);
  const auto addr = remaining_lock(find(addresses_, address), now);
  if (!peer && !addr) return std::nullopt;
  if (peer && addr) return LockoutRemaining::lasting(std::max(*peer, *addr));
  return LockoutRemaining::lasting(peer ? *peer : *addr);
}

template <class Map>
void AttemptLimiter::evict_one(Map& records, Instant now) {
  auto victim = records.end();
  bool victim_unlocked = false;
  for (auto it = records.begin(); it != records.end(); ++it) {
    const Record& r = it->second;
    const bool unlocked = !r.locked_until || *r.locked_until <= now;
    if (victim == records.end()) {
      victim = it;
      victim_unlocked = unlocked;
      continue;
    }
    if (unlocked != victim_unlocked) {
      if (unlocked) {
        victim = it;
        victim_unlocked = true;
      }
      continue;
    }
    const bool better = unlocked ? r.last_failure < victim->second.last_failure
                                 : *r.locked_until < *victim->second.locked_until;
    if (better) victim = it;
  }
  if (victim != records.end()) records.erase(victim);
}

template <class Map>
void AttemptLimiter::count_failure(Map& records, const typename Map::key_type& key, Instant now) {
  auto it = records.find(key);
  if (it == records.end()) {
    if (records.size() >= kMaxRecords) evict_one(records, now);
    it = records.emplace(key, Record{}).first;
  }
  Record& r = it->second;
  if (r.failures < std::numeric_limits<uint32_t>::max()) ++r.failures;
  r.last_failure = now;
  if (r.failures >= kAttemptsBeforeLock) {
    const uint32_t doublings = std::min<uint32_t>(r.failures - kAttemptsBeforeLock, 6);
    const auto lock = std::min<std::chrono::seconds>(kFirstLock * (1 << doublings), kLongestLock);
    r.locked_until = now + lock;
  }
}

size_t AttemptLimiter::record_failed_attempt(const PeerKey& key, const asio::ip::address& address) {
  const Instant now = clock_();
  count_failure(peers_, key, now);
  count_failure(addresses_, address, now);
  while (!last_hour_.empty() && now - last_hour_.front() >= kGlobalWindow) last_hour_.pop_front();
  if (last_hour_.size() >= kMaxLastHour) last_hour_.pop_front();
  last_hour_.push_back(now);
  if (last_hour_.size() >= kGlobalLockFailures) global_lock_ = true;
  return last_hour_.size();
}

uint32_t AttemptLimiter::count_remaining_attempts(const PeerKey& key) const {
  auto it = peers_.find(key);
  if (it == peers_.end()) return kAttemptsBeforeLock;
  const uint32_t failures = it->second.failures;
  return failures >= kAttemptsBeforeLock ? 0 : kAttemptsBeforeLock - failures;
}

void AttemptLimiter::clear_failed_attempts(const PeerKey& key, const asio::ip::address& address) {
  peers_.erase(key);
  addresses_.erase(address);
}

void AttemptLimiter::reset_attempt_limiter() {
  last_hour_.clear();
  peers_.clear();
  addresses_.clear();
  global_lock_ = false;
}

}  // namespace velm::core
