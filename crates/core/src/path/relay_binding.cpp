#include "velm/core/path/relay_binding.hpp"
#include "velm/base/log.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "path/stop_signal.hpp"
#include "velm/core/path/path_route.hpp"
#include "velm/net/async/select.hpp"
#include "velm/net/async/sleep.hpp"
#include "velm/net/crypto/crypto.hpp"
#include "velm/proto/demux.hpp"

namespace velm::core {

std::optional<UdpEndpoint> RelayOutcome::bound_relay() const {
  if (const auto* bound = std::get_if<Bound>(&state)) return bound->relay;
  return std::nullopt;
}

std::string RelayOutcome::text() const {
  if (const auto* bound = std::get_if<Bound>(&state)) {
    return "Bound(" + endpoint_text(bound->relay) + ")";
  }
  return is_pending() ? "Pending" : "Unavailable";
}

std::chrono::microseconds next_relay_backoff(std::chrono::microseconds current,
                                             std::chrono::microseconds cap) {
  // Beyond a third of the range the growth would overflow; the cap is smaller anyway.
  if (current > std::chrono::microseconds::max() / 3) return cap;
  return std::min(current * 3 / 2, cap);
}

proto::RelayBindStatus::Value relay_bind_status(int32_t number) {
  if (!proto::RelayBindStatus::Value_IsValid(number)) return proto::RelayBindStatus::Unspecified;
  return static_cast<proto::RelayBindStatus::Value>(number);
}

asio::awaitable<void> bind_relay(std::shared_ptr<DemuxSocket> socket,
                                 std::shared_ptr<DatagramRouter> router, UdpEndpoint relay,
                                 proto::SignedRelayToken token, proto::PeerRole::Value role,
                                 net::WatchSender<RelayOutcome> outcome,
                                 net::WatchReceiver<bool> stop, RelayTimings timings) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timings.deadline;
  std::chrono::microseconds backoff = timings.first_backoff;
  std::array<uint8_t, proto::kRelayDatagramBufferSize> buffer{};

  for (;;) {
    // A stop that has fired already ends the binding before another request leaves.
    if (detail::stop_has_fired(stop)) co_return;
    if (Clock::now() >= deadline) {
      outcome.send(RelayOutcome::Unavailable{});
      co_return;
    }
    const auto nonce = net::random_range(1, std::numeric_limits<uint64_t>::max());
    if (!nonce) {
      outcome.send(RelayOutcome::Unavailable{});
      co_return;
    }
    // Registered before the request leaves, so that even an instant answer finds it; released
    // before the back-off, so that a late answer to this try completes nothing.
    std::optional<RelayBindWaiter> waiter(router->register_relay_bind_waiter(*nonce, relay));

    proto::RelayPacket packet;
    proto::RelayBind& bind = *packet.mutable_relaybind();
    *bind.mutable_token() = token;
    bind.set_role(role);
    bind.set_nonce(*nonce);
    buffer.fill(0);
    const auto length = proto::encode_relay_datagram(packet, buffer);
    if (!length) {
      // Only a token too large for one datagram gets here; no later try can do better.
      outcome.send(RelayOutcome::Unavailable{});
      co_return;
    }
    // A send error is not final: the relay may still have the request of an earlier try, and
    // the answer wait below paces the next one.
    (void)co_await socket->send_datagram_to(std::span<const uint8_t>(buffer.data(), *length),
                                            relay);

    auto answer =
        co_await net::select(waiter->receiver().receive(), net::sleep_for(timings.answer_wait),
                             detail::stop_fired(stop));
    if (answer.index() == 2) co_return;
    if (answer.index() == 0) {
      if (const std::optional<RelayBindAnswer>& got = std::get<0>(answer)) {
        const proto::RelayBindStatus::Value status = relay_bind_status(got->status);
        if (status == proto::RelayBindStatus::Paired) {
          outcome.send(RelayOutcome::Bound{relay});
          co_return;
        }
        if (status != proto::RelayBindStatus::WaitingForPeer) {
          constexpr ModuleLog<"velm_core::path"> log;
          log->debug("relay refused the binding status={}",
                     proto::RelayBindStatus::Value_Name(status));
          outcome.send(RelayOutcome::Unavailable{});
          co_return;
        }
      }
    }
    // No answer in time, a waiter dropped without one, or WaitingForPeer: back off.
    waiter.reset();
    const auto slept = co_await net::select(net::sleep_for(backoff), detail::stop_fired(stop));
    if (slept.index() == 1) co_return;
    backoff = next_relay_backoff(backoff, timings.backoff_cap);
  }
}

}  // namespace velm::core
