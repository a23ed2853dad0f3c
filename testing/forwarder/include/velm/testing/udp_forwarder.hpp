// A UDP forwarder that makes a path slow or lossy on purpose: it listens on one address,
// passes every datagram to a target, and carries the target's answers back to the client that
// sent last. Knobs add delay, drop at random or the first N datagrams, or keep the path shut
// until a moment (a direct path that opens late). It ends by itself after its lifetime.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "velm/base/expected.hpp"

namespace velm::testing {

struct ForwarderOptions {
  asio::ip::udp::endpoint listen;  // port 0 picks a free port
  asio::ip::udp::endpoint target;  // reached from a socket on the unspecified address
  std::chrono::milliseconds lifetime{120'000};
  uint64_t seed = 1;  // of the random drops, so a failing run can be repeated
};

// Applied to datagrams in both directions, in the order drop_first, closed_until,
// drop_probability.
struct ForwarderKnobs {
  std::chrono::milliseconds delay{0};  // added to every datagram passed on
  uint64_t drop_first = 0;             // the first N datagrams that arrive are dropped
  // Every datagram that arrives before this moment is dropped.
  std::chrono::steady_clock::time_point closed_until{};
  double drop_probability = 0;  // 0 passes all, 1 or more drops all
};

struct ForwarderCounters {
  uint64_t to_target = 0;  // client datagrams passed on
  uint64_t to_client = 0;  // answers carried back
  uint64_t dropped = 0;    // by the knobs, answers without a client, or strangers' datagrams
};

// The drop decision, without I/O: one instance sees every datagram in arrival order.
class DropRule {
 public:
  explicit DropRule(uint64_t seed) : random_(seed) {}

  // True when the datagram that arrives at `now` is to be dropped under `knobs`.
  bool drop(const ForwarderKnobs& knobs, std::chrono::steady_clock::time_point now);

 private:
  uint64_t arrived_ = 0;
  std::mt19937_64 random_;
};

class UdpForwarder {
 public:
  // Binds both sockets and starts serving on a strand of `executor`; the system's error of
  // the first socket that cannot be made, with nothing left open. Destroy it before the
  // executor's context.
  static velm::expected<std::unique_ptr<UdpForwarder>, std::error_code> start(
      const asio::any_io_executor& executor, ForwarderOptions options, ForwarderKnobs knobs = {});
  ~UdpForwarder();
  UdpForwarder(const UdpForwarder&) = delete;
  UdpForwarder& operator=(const UdpForwarder&) = delete;

  // Where clients send.
  asio::ip::udp::endpoint address() const;

  // Changes the knobs under the forwarder's lock; they hold for datagrams arriving from then.
  void configure(const std::function<void(ForwarderKnobs&)>& change);
  // Drops everything that arrives in the next `closed_for`.
  void open_after(std::chrono::milliseconds closed_for);
  ForwarderCounters counters() const;

  // Closes both sockets; idempotent.
  void stop();
  // True once stop() ran or the lifetime ran out.
  bool stopped() const;

  struct State;
  // For start() only.
  explicit UdpForwarder(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velm::testing
