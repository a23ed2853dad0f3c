#include "velm/core/rendezvous/rendezvous_policy.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velm::core {

std::string RendezvousStatus::debug_text() const {
  switch (kind) {
    case Kind::Connecting:
      return "Connecting";
    case Kind::Online:
      return fmt::format("Online({})", device_id);
    case Kind::Offline:
      return fmt::format("Offline({} ms)", retry_delay.count());
    case Kind::Blocked:
      return "Blocked";
    case Kind::UpdateRequired:
      return "UpdateRequired";
  }
  return "?";
}

std::string AttemptError::message() const {
  if (cause.empty()) return context;
  return fmt::format("{}: {}", context, cause);
}

RejectionPlan plan_register_rejected(int32_t raw_reason, uint32_t retry_after_ms,
                                     const RendezvousTimings& timings) {
  RejectionPlan plan;
  plan.reason = proto::RegisterRejectReason::Value_IsValid(raw_reason)
                    ? static_cast<proto::RegisterRejectReason::Value>(raw_reason)
                    : proto::RegisterRejectReason::Unspecified;
  // The generated enumeration carries sentinel members, so the known cases are tested one by
  // one; every other reason retries after the service's delay.
  if (plan.reason == proto::RegisterRejectReason::KeyMismatch) {
    plan.forget_device_id = true;
    plan.outcome = AttemptOutcome::retry_after(timings.key_mismatch_retry);
    return plan;
  }
  if (plan.reason == proto::RegisterRejectReason::Blocked) {
    plan.outcome = AttemptOutcome::blocked();
    return plan;
  }
  if (plan.reason == proto::RegisterRejectReason::UnsupportedVersion) {
    plan.outcome = AttemptOutcome::update_required();
    return plan;
  }
  plan.outcome =
      AttemptOutcome::retry_after(std::max(Millis(retry_after_ms), timings.rejected_floor));
  return plan;
}

std::string_view strip_port(std::string_view server) {
  const size_t colon = server.rfind(':');
  if (colon == std::string_view::npos) return server;
  return server.substr(0, colon);
}

Millis jittered_delay(Millis d, const RandomRange& random) {
  const auto m = static_cast<uint64_t>(std::max<int64_t>(d.count(), 0));
  const auto extra = random(0, m / 4);
  return d + Millis(extra ? static_cast<int64_t>(*extra) : 0);
}

WaitPlan plan_wait(const AttemptOutcome& outcome, Millis attempt_lifetime, Backoff& backoff,
                   const RendezvousTimings& timings, const RandomRange& random) {
  WaitPlan plan;
  switch (outcome.kind) {
    case AttemptOutcome::Kind::Backoff:
      if (attempt_lifetime > timings.long_attempt) backoff.base = timings.initial_backoff;
      plan.delay = jittered_delay(backoff.base, random);
      backoff.base = std::min(backoff.base * 2, timings.max_backoff);
      plan.status = RendezvousStatus::offline(plan.delay);
      return plan;
    case AttemptOutcome::Kind::RetryAfter:
      plan.delay = std::max(outcome.delay, timings.min_retry);
      plan.status = RendezvousStatus::offline(plan.delay);
      return plan;
    case AttemptOutcome::Kind::Blocked:
      plan.delay = timings.blocked_wait;
      plan.status = RendezvousStatus::blocked();
      plan.end_sessions = true;
      return plan;
    case AttemptOutcome::Kind::UpdateRequired:
      plan.delay = timings.update_wait;
      plan.status = RendezvousStatus::update_required();
      return plan;
    case AttemptOutcome::Kind::Stop:
      plan.end_task = true;
      return plan;
  }
  return plan;
}

}  // namespace velm::core
