#include "velm/media/encoder/encoder_signals.hpp"

#include <utility>

namespace velm::media {

void EncoderSignals::add_credit() {
  {
    std::lock_guard lock(credits_mutex_);
    ++credits_;
  }
  // Every waiter: one waiting for the output's end shares the condition variable.
  credits_changed_.notify_all();
}

EncoderSignals::CreditWait EncoderSignals::take_credit(std::chrono::nanoseconds wait) {
  std::unique_lock lock(credits_mutex_);
  credits_changed_.wait_for(lock, wait,
                            [&] { return credits_ > 0 || end_ != EncoderOutputEnd::Running; });
  if (end_ != EncoderOutputEnd::Running) return CreditWait::OutputEnded;
  if (credits_ == 0) return CreditWait::TimedOut;
  --credits_;
  return CreditWait::Taken;
}

uint32_t EncoderSignals::credits() const {
  std::lock_guard lock(credits_mutex_);
  return credits_;
}

void EncoderSignals::push_in_flight(InFlightEntry entry) {
  std::lock_guard lock(in_flight_mutex_);
  in_flight_.push_back(entry);
}

std::optional<InFlightEntry> EncoderSignals::pop_oldest_in_flight() {
  std::lock_guard lock(in_flight_mutex_);
  if (in_flight_.empty()) return std::nullopt;
  const InFlightEntry oldest = in_flight_.front();
  in_flight_.pop_front();
  return oldest;
}

void EncoderSignals::drop_newest_in_flight() {
  std::lock_guard lock(in_flight_mutex_);
  // The output thread may already have taken the entry for an output nobody asked for.
  if (!in_flight_.empty()) in_flight_.pop_back();
}

std::vector<InFlightEntry> EncoderSignals::in_flight() const {
  std::lock_guard lock(in_flight_mutex_);
  return {in_flight_.begin(), in_flight_.end()};
}

std::vector<InFlightEntry> EncoderSignals::expire_in_flight(uint64_t now_us, uint64_t expiry_us) {
  std::vector<InFlightEntry> expired;
  std::lock_guard lock(in_flight_mutex_);
  // Entries are in submission order, so the old ones are at the front.
  while (!in_flight_.empty()) {
    const InFlightEntry& oldest = in_flight_.front();
    if (now_us < oldest.submit_us || now_us - oldest.submit_us < expiry_us) break;
    expired.push_back(oldest);
    in_flight_.pop_front();
  }
  return expired;
}

bool EncoderSignals::in_flight_empty() const {
  std::lock_guard lock(in_flight_mutex_);
  return in_flight_.empty();
}

void EncoderSignals::mark_output_ended(EncoderOutputEnd end, std::optional<MediaError> failure) {
  {
    std::lock_guard lock(credits_mutex_);
    end_ = end;
    failure_ = std::move(failure);
  }
  credits_changed_.notify_all();
}

EncoderOutputEnd EncoderSignals::output_end() const {
  std::lock_guard lock(credits_mutex_);
  return end_;
}

std::optional<MediaError> EncoderSignals::output_failure() const {
  std::lock_guard lock(credits_mutex_);
  return failure_;
}

bool EncoderSignals::wait_output_end(std::chrono::nanoseconds wait) const {
  std::unique_lock lock(credits_mutex_);
  return credits_changed_.wait_for(lock, wait, [&] { return end_ != EncoderOutputEnd::Running; });
}

}  // namespace velm::media
