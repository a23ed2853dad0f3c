// A UDP relay for tests. Each allocation is a socket of its own; a device binds to it with a
// RelayBind that carries a token signed by a trusted issuer, and once both roles of the
// token's session are bound the relay forwards every datagram between the two bound
// addresses. Datagrams from other addresses are dropped. Knobs make it refuse, stay silent or
// answer late. It ends by itself after its lifetime, or when its owner stops or destroys it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "velm/base/expected.hpp"
#include "velm/net/crypto/identity.hpp"
#include "velm/proto/common.pb.h"
#include "velm/proto/rendezvous.pb.h"

namespace velm::testing {

struct RelayOptions {
  // Every allocation's socket binds to this address, on a free port.
  asio::ip::address address = asio::ip::make_address("127.0.0.1");
  // When set, a socket on this port (0: a free one) also serves tokens of allocation 0, for
  // issuers that know only the relay's address and not its allocations.
  std::optional<uint16_t> shared_port;
  // Issuers whose tokens are accepted, besides the relay's own key.
  std::vector<net::PublicKey> trusted_keys;
  // The relay stops itself this long after it started.
  std::chrono::milliseconds lifetime{120'000};
  // Seeds the draws of RelayKnobs::drop_probability, so that a run's losses can be repeated.
  uint64_t drop_seed = 1;
};

// Behaviour that tests change while the relay runs (configure()).
struct RelayKnobs {
  // Every RelayBind is answered with this status; the binding itself is still recorded when
  // its token is good.
  std::optional<proto::RelayBindStatus::Value> forced_status;
  // RelayBinds are counted and otherwise ignored: no answer, no binding.
  bool silent = false;
  // Answers to RelayBind leave this long after the request arrived.
  std::chrono::milliseconds answer_delay{0};
  // Each datagram the relay would pass between the two sides of a session is lost with this
  // probability (0 passes all, 1 or more loses all): whole UDP packets lost on the path.
  double drop_probability = 0;
};

struct RelayCounters {
  uint64_t binds = 0;      // RelayBind requests received
  uint64_t answers = 0;    // RelayBindResults and RelayPongs sent
  uint64_t forwarded = 0;  // datagrams passed between the two sides of a session
  uint64_t dropped = 0;    // datagrams from addresses that are not a side of a paired session
  uint64_t lost = 0;       // datagrams of a paired session lost under drop_probability
};

// One allocation: its ID (named by tokens) and the address of its socket.
struct RelayPort {
  uint64_t allocation_id = 0;
  asio::ip::udp::endpoint address;
};

class TestRelay {
 public:
  // Makes the relay's key, opens the shared port if asked, and arms the lifetime. Errors as
  // text. The relay's sockets run on a strand of `executor`; destroy the relay before the
  // executor's context.
  static velm::expected<std::unique_ptr<TestRelay>, std::string> start(
      const asio::any_io_executor& executor, RelayOptions options = {});
  // Stops the relay; its receive loops end with their next completion.
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  // Opens the socket of a new allocation (IDs count from 1). The system's error when the
  // socket cannot be bound; operation_aborted once the relay has stopped.
  velm::expected<RelayPort, std::error_code> allocate();

  // A new allocation with a token that `issuer` signs for `session_id`, valid for `validity`
  // from now: what a rendezvous service hands both devices of a session. The relay accepts
  // the token only when it trusts `issuer` (trust(), RelayOptions::trusted_keys, or the
  // relay's own identity()). Errors as text.
  velm::expected<proto::RelayAllocation, std::string> issue_allocation(
      const net::IdentityKey& issuer, const std::string& session_id,
      std::chrono::milliseconds validity);

  // The relay's own key: tokens it signs are always accepted; it is the endpoint's relay_key.
  const net::IdentityKey& identity() const;
  // The shared port's address, when one was asked for.
  std::optional<asio::ip::udp::endpoint> shared_address() const;

  // Accepts tokens signed by `issuer` from now on.
  void trust(const net::PublicKey& issuer);
  // Changes the knobs under the relay's lock.
  void configure(const std::function<void(RelayKnobs&)>& change);
  RelayCounters counters() const;

  // Closes every socket; idempotent.
  void stop();
  // True once stop() ran or the lifetime ran out.
  bool stopped() const;

  struct State;
  // For start() only.
  explicit TestRelay(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// The RelayEndpoint naming `address`, with the relay's key.
proto::RelayEndpoint relay_endpoint(const asio::ip::udp::endpoint& address,
                                    const net::PublicKey& relay_key);

}  // namespace velm::testing
