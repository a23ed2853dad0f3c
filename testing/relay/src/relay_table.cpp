#include "velm/testing/relay_table.hpp"

#include "velm/testing/relay_token.hpp"

namespace velm::testing {

proto::RelayBindStatus::Value RelayTable::bind(const Endpoint& source, const proto::RelayBind& bind,
                                               std::span<const net::PublicKey> trusted,
                                               uint64_t now_unix_ms) {
  auto grant = verify_relay_token(bind.token(), trusted, now_unix_ms);
  if (!grant) return grant.error();
  if (grant->allocation_id != allocation_id_) return proto::RelayBindStatus::InvalidToken;
  // The role picks the side; anything else is refused without a reason the relay could name.
  if (bind.role() != proto::PeerRole::Controller && bind.role() != proto::PeerRole::Controlled) {
    return proto::RelayBindStatus::Unspecified;
  }
  const std::size_t side = bind.role() == proto::PeerRole::Controller ? 0 : 1;
  auto session = sessions_.find(grant->session_id);
  if (session == sessions_.end()) {
    if (sessions_.size() >= kMaxRelaySessionsPerSocket) return proto::RelayBindStatus::AtCapacity;
    session = sessions_.emplace(grant->session_id, Sides{}).first;
  }
  Sides& sides = session->second;
  if (sides[side] != source) {
    if (sides[side]) unroute(*sides[side]);
    sides[side] = source;
  }
  if (!sides[0] || !sides[1]) return proto::RelayBindStatus::WaitingForPeer;
  routes_[*sides[0]] = *sides[1];
  routes_[*sides[1]] = *sides[0];
  return proto::RelayBindStatus::Paired;
}

std::optional<RelayTable::Endpoint> RelayTable::peer_of(const Endpoint& source) const {
  auto it = routes_.find(source);
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

void RelayTable::unroute(const Endpoint& address) {
  auto it = routes_.find(address);
  if (it == routes_.end()) return;
  routes_.erase(it->second);
  routes_.erase(it);
}

}  // namespace velm::testing
