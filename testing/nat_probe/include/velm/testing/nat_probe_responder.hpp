// A NAT-probe responder for tests: answers every NatProbe with a NatProbeResponse that repeats
// the probe's transaction ID and names the address the probe came from, on one or more UDP
// sockets. The rendezvous service offers such an address so that a device can see how its NAT
// maps one socket towards two destinations.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "velm/base/expected.hpp"

namespace velm::testing {

using UdpEndpoint = asio::ip::udp::endpoint;

// The answer to one received datagram from `source`: a NatProbeResponse datagram for a
// well-formed NatProbe whose token equals `token` (any token when `token` is empty), else
// nothing (not a control datagram, another message, a wrong token, an encoding failure).
std::optional<std::vector<uint8_t>> answer_nat_probe(std::span<const uint8_t> datagram,
                                                     const UdpEndpoint& source,
                                                     std::string_view token);

// "198.18.0.10:7700" or "[::1]:7700"; nullopt for anything else (no names, port 0..65535).
std::optional<UdpEndpoint> parse_udp_endpoint(std::string_view text);

// "198.18.0.10:7700", "[::1]:7700".
std::string endpoint_text(const UdpEndpoint& endpoint);

// Sockets bound to the given addresses, each served by a receive loop on the executor until
// stop() or destruction. Every member is safe from any thread; stop() and the destructor wait
// for nothing, the loops end with their next completion. Destroy it before the executor's
// context.
class NatProbeResponder {
 public:
  struct Options {
    std::vector<UdpEndpoint> listen;  // port 0 picks a free port
    std::string token;                // empty: probes with any token are answered
  };

  // Binds every address and starts serving; the system's error of the first bind that fails,
  // with nothing left open.
  static velm::expected<std::unique_ptr<NatProbeResponder>, std::error_code> start(
      const asio::any_io_executor& executor, Options options);

  ~NatProbeResponder();
  NatProbeResponder(const NatProbeResponder&) = delete;
  NatProbeResponder& operator=(const NatProbeResponder&) = delete;

  // The bound addresses, in the order of Options::listen.
  const std::vector<UdpEndpoint>& local_endpoints() const { return local_; }

  // Probes answered, and datagrams received but left unanswered.
  uint64_t answered() const;
  uint64_t ignored() const;

  // Closes the sockets; idempotent.
  void stop();

  struct State;
  // For start() only.
  NatProbeResponder(std::shared_ptr<State> state, std::vector<UdpEndpoint> local)
      : state_(std::move(state)), local_(std::move(local)) {}

 private:
  std::shared_ptr<State> state_;
  std::vector<UdpEndpoint> local_;
};

}  // namespace velm::testing
