#include "velm/core/path/path_attempt.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "velm/net/async/task.hpp"

namespace velm::core {

namespace {

// The IPv4 socket address of a wire address with a 4-byte IP and a port of at most 65535.
std::optional<UdpEndpoint> ipv4_endpoint(const proto::SocketAddress& address) {
  if (address.ip().size() != 4 || address.port() > 65535) return std::nullopt;
  asio::ip::address_v4::bytes_type bytes;
  std::memcpy(bytes.data(), address.ip().data(), bytes.size());
  return UdpEndpoint(asio::ip::address_v4(bytes), static_cast<uint16_t>(address.port()));
}

}  // namespace

std::vector<UdpEndpoint> peer_addresses_of(std::span<const proto::Candidate> candidates) {
  struct Ranked {
    uint32_t priority;
    UdpEndpoint address;
  };
  std::vector<Ranked> ranked;
  for (const proto::Candidate& candidate : candidates) {
    if (!candidate.has_address()) continue;
    const std::optional<UdpEndpoint> address = ipv4_endpoint(candidate.address());
    if (!address || address->port() == 0 || address->address().to_v4().to_uint() == 0) continue;
    ranked.push_back(Ranked{candidate.priority(), *address});
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return a.priority > b.priority; });

  // Duplicates are dropped before the cap, so the list holds up to 16 distinct addresses; the
  // linear search stays over at most 16 entries whatever the offer's length.
  std::vector<UdpEndpoint> addresses;
  for (const Ranked& entry : ranked) {
    if (addresses.size() == kMaxPeerAddresses) break;
    if (std::find(addresses.begin(), addresses.end(), entry.address) == addresses.end()) {
      addresses.push_back(entry.address);
    }
  }
  return addresses;
}

std::optional<UdpEndpoint> relay_address_of(const std::optional<proto::RelayAllocation>& relay) {
  if (!relay || !relay->has_endpoint() || !relay->endpoint().has_udp_address()) {
    return std::nullopt;
  }
  return ipv4_endpoint(relay->endpoint().udp_address());
}

PathAttempt::PathAttempt(std::optional<UdpEndpoint> relay_address,
                         std::unique_ptr<PathCheckEntry> entry, std::shared_ptr<SentChecks> sent,
                         net::WatchReceiver<RelayOutcome> relay_outcome,
                         std::vector<UdpEndpoint> peer_addresses)
    : relay_address_(std::move(relay_address)),
      entry_(std::move(entry)),
      sent_(std::move(sent)),
      relay_outcome_(std::move(relay_outcome)),
      peer_addresses_(std::move(peer_addresses)) {}

bool PathAttempt::belongs_here(const PathEvent& event) const {
  // The MAC proves only that the answer was made with the session's key; a copy replayed
  // from another address would otherwise pass for a path to that address.
  return sent_->matches(event.transaction_id, event.echoed_sent_us, event.from);
}

asio::awaitable<std::optional<PathEvent>> PathAttempt::next_event() {
  for (;;) {
    if (!entry_) co_return std::nullopt;
    std::optional<PathEvent> event = co_await entry_->receiver().receive();
    if (!event) co_return std::nullopt;
    if (belongs_here(*event)) co_return event;
  }
}

std::optional<PathEvent> PathAttempt::try_next_event() {
  if (!entry_) return std::nullopt;
  while (std::optional<PathEvent> event = entry_->receiver().try_receive()) {
    if (belongs_here(*event)) return event;
  }
  return std::nullopt;
}

void PathAttempt::release_path_checks() { entry_.reset(); }

PathAttempt start_path_attempt(const PathServices& services, const PathAttemptParams& params,
                               net::WatchReceiver<bool> stop, const PathAttemptTimings& timings) {
  // First, so that the answer to the very first check and the peer's own checks find it.
  auto entry = std::make_unique<PathCheckEntry>(
      services.router->register_path_checks(params.session_id, params.check_key));

  std::vector<UdpEndpoint> peers = peer_addresses_of(params.peer_candidates);
  auto sent = std::make_shared<SentChecks>();
  if (!peers.empty()) {
    CheckTaskOptions options;
    options.sent = sent;
    (void)net::spawn_task(
        services.executor,
        send_connectivity_checks(services.socket, params.session_id, params.check_key, params.role,
                                 peers, stop, std::move(options)));
  }

  std::optional<UdpEndpoint> relay_address = relay_address_of(params.relay);
  auto [outcome_sender, outcome_receiver] =
      net::make_watch<RelayOutcome>(services.executor, RelayOutcome{});
  if (relay_address && params.relay->has_token()) {
    (void)net::spawn_task(
        services.executor,
        bind_relay(services.socket, services.router, *relay_address, params.relay->token(),
                   params.role, std::move(outcome_sender), std::move(stop), timings.relay));
  } else {
    // The sender and the stop receiver go out of scope here: the watch closes on Unavailable.
    outcome_sender.send(RelayOutcome::Unavailable{});
  }

  return PathAttempt(std::move(relay_address), std::move(entry), std::move(sent),
                     std::move(outcome_receiver), std::move(peers));
}

}  // namespace velm::core
