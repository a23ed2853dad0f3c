// An in-process link between two packet sockets, for the QUIC endpoint under delay, rate
// limits, loss, reordering and duplication. No real socket is involved: each end is a
// PacketSocket with an address of its own (from TEST-NET, never routed), and what one end sends
// to the other's address arrives there when the direction's LinkConditions say so. Time is the
// steady clock: the endpoint keeps ngtcp2's time and its timers on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>

#include "support/link_conditions.hpp"
#include "velm/net/quic/udp_transport.hpp"

namespace velm::net::testing {

// The seed of a test's link: VELM_LINK_SEED when set (to replay a failure), otherwise a fresh
// random one. A malformed variable fails the test and falls back to a random seed.
uint64_t link_seed_from_environment();
// "link seed N (replay with VELM_LINK_SEED=N)", for SCOPED_TRACE and failure messages. In real
// time the seed repeats the link's sequence of decisions; which packet meets which decision
// still depends on timing.
std::string link_seed_note(uint64_t seed);

enum class LinkSide { A, B };

class LinkSimulator {
 public:
  // The two ends with the conditions of each direction; deliveries run on `executor`.
  LinkSimulator(const asio::any_io_executor& executor, LinkConditions a_to_b, LinkConditions b_to_a,
                uint64_t seed);
  ~LinkSimulator();
  LinkSimulator(const LinkSimulator&) = delete;
  LinkSimulator& operator=(const LinkSimulator&) = delete;

  // The socket of one end; the endpoint on it reaches the other end at address(other side).
  std::shared_ptr<PacketSocket> socket(LinkSide side) const;
  UdpEndpoint address(LinkSide side) const;

  // Changes the conditions of the direction from `from`, for datagrams sent from now on.
  void configure(LinkSide from, const std::function<void(LinkConditions&)>& change);
  // Every datagram sent from now on, either way, is lost.
  void go_silent();

  LinkCounters counters(LinkSide from) const;
  // Datagrams sent to an address that is not the other end's (dropped).
  uint64_t misdirected() const;
  uint64_t seed() const { return seed_; }

  // Ends the pending and later waits of both sockets with operation_aborted; nothing more
  // arrives. The destructor does it too.
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<PacketSocket> a_;
  std::shared_ptr<PacketSocket> b_;
  uint64_t seed_;
};

}  // namespace velm::net::testing
