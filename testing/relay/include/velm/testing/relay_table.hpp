// The pairing rules of one relay socket, without I/O: which RelayBind gets which verdict, and
// where a datagram from a bound address goes. Not thread-safe; the relay uses each table on
// its own strand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include <asio/ip/udp.hpp>

#include "velm/net/crypto/identity.hpp"
#include "velm/proto/control_datagram.pb.h"

namespace velm::testing {

// Sessions one socket pairs at most; further sessions get AtCapacity, so a flood of tokens
// cannot grow a test relay without bound.
inline constexpr std::size_t kMaxRelaySessionsPerSocket = 64;

class RelayTable {
 public:
  using Endpoint = asio::ip::udp::endpoint;

  // The table of the socket that tokens for `allocation_id` open (0: the shared port).
  explicit RelayTable(uint64_t allocation_id) : allocation_id_(allocation_id) {}

  // Records a RelayBind from `source` and gives the verdict: the token's refusal
  // (InvalidToken, Expired; see verify_relay_token), InvalidToken for a token of another
  // allocation, Unspecified for a role that is neither Controller nor Controlled, AtCapacity
  // for a new session beyond kMaxRelaySessionsPerSocket, else WaitingForPeer while only one
  // role of the session is bound and Paired once both are. A role bound again from another
  // address moves there.
  proto::RelayBindStatus::Value bind(const Endpoint& source, const proto::RelayBind& bind,
                                     std::span<const net::PublicKey> trusted, uint64_t now_unix_ms);

  // Where a datagram from `source` is forwarded: the other bound address of its paired
  // session; none for an address that is not one side of a paired session.
  std::optional<Endpoint> peer_of(const Endpoint& source) const;

  std::size_t session_count() const { return sessions_.size(); }

 private:
  // The bound addresses by role: [0] Controller, [1] Controlled.
  using Sides = std::array<std::optional<Endpoint>, 2>;

  void unroute(const Endpoint& address);

  uint64_t allocation_id_;
  std::map<std::string, Sides> sessions_;
  std::map<Endpoint, Endpoint> routes_;  // both directions of every paired session
};

}  // namespace velm::testing
