#include "support/link_simulator.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>

#include "velm/net/async/detail/notifier.hpp"

namespace velm::net::testing {

uint64_t link_seed_from_environment() {
  if (const char* text = std::getenv("VELM_LINK_SEED"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end != nullptr && *end == '\0') return value;
    ADD_FAILURE() << "VELM_LINK_SEED is not a decimal number: " << text;
  }
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) | device();
}

std::string link_seed_note(uint64_t seed) {
  return "link seed " + std::to_string(seed) +
         " (replay with VELM_LINK_SEED=" + std::to_string(seed) + ")";
}

namespace {

struct Datagram {
  std::vector<uint8_t> bytes;
  UdpEndpoint source;
};

// Datagrams on their way to one end and those that arrived and wait to be read.
struct Inbox {
  Inbox(const asio::any_io_executor& executor, UdpEndpoint own) : address(own), arrived(executor) {}

  const UdpEndpoint address;
  // Guarded by State::mutex. Keyed by arrival time, then send order, so datagrams due at one
  // moment keep the order the link gave them.
  std::map<std::pair<LinkClock::time_point, uint64_t>, Datagram> in_flight;
  std::deque<Datagram> ready;
  detail::Notifier arrived;  // rung whenever `ready` gains a datagram or the link closes
};

}  // namespace

struct LinkSimulator::State : std::enable_shared_from_this<LinkSimulator::State> {
  State(const asio::any_io_executor& ex, LinkConditions a_to_b, LinkConditions b_to_a,
        uint64_t seed)
      : executor(ex),
        a_out(a_to_b, seed),
        b_out(b_to_a, seed ^ 0x9E3779B97F4A7C15ull),
        a_in(ex, UdpEndpoint(asio::ip::make_address_v4("192.0.2.1"), 4433)),
        b_in(ex, UdpEndpoint(asio::ip::make_address_v4("192.0.2.2"), 5544)) {}

  const asio::any_io_executor executor;

  std::mutex mutex;
  // Guarded by mutex.
  LinkDirection a_out;
  LinkDirection b_out;
  Inbox a_in;
  Inbox b_in;
  uint64_t next_order = 0;
  uint64_t misdirected = 0;
  bool closed = false;

  LinkDirection& out(LinkSide from) { return from == LinkSide::A ? a_out : b_out; }
  Inbox& in(LinkSide to) { return to == LinkSide::A ? a_in : b_in; }
  static LinkSide other(LinkSide side) { return side == LinkSide::A ? LinkSide::B : LinkSide::A; }

  // One datagram from `from`; its deliveries are scheduled on timers of their own.
  void send(LinkSide from, std::span<const uint8_t> bytes, const UdpEndpoint& destination) {
    const LinkSide to = other(from);
    std::vector<LinkClock::time_point> arrivals;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      if (destination != in(to).address) {
        ++misdirected;
        return;
      }
      arrivals = out(from).offer(bytes.size(), LinkClock::now());
      for (const auto& at : arrivals) {
        in(to).in_flight.emplace(std::pair(at, next_order++),
                                 Datagram{{bytes.begin(), bytes.end()}, in(from).address});
      }
    }
    for (const auto& at : arrivals) {
      auto timer = std::make_shared<asio::steady_timer>(executor, at);
      timer->async_wait([self = shared_from_this(), to, timer](const std::error_code&) {
        self->deliver_due(to);
      });
    }
  }

  // Moves everything due by now to the ready queue: whichever timer runs first delivers, so
  // the order stays the link's even when timers of one moment run out of order.
  void deliver_due(LinkSide to) {
    bool any = false;
    {
      std::lock_guard lock(mutex);
      Inbox& inbox = in(to);
      const auto now = LinkClock::now();
      while (!inbox.in_flight.empty() && inbox.in_flight.begin()->first.first <= now) {
        inbox.ready.push_back(std::move(inbox.in_flight.begin()->second));
        inbox.in_flight.erase(inbox.in_flight.begin());
        any = true;
      }
    }
    if (any) in(to).arrived.notify();
  }
};

namespace {

// One end of the link as the endpoint's socket.
class LinkEnd final : public PacketSocket {
 public:
  LinkEnd(std::shared_ptr<LinkSimulator::State> state, LinkSide side)
      : state_(std::move(state)), side_(side) {}

  std::error_code send_transmit(const Transmit& transmit) override {
    const size_t segment =
        std::max<size_t>(transmit.segment_size.value_or(transmit.contents.size()), 1);
    for (size_t offset = 0; offset < transmit.contents.size(); offset += segment) {
      state_->send(
          side_,
          transmit.contents.subspan(offset, std::min(segment, transmit.contents.size() - offset)),
          transmit.destination);
    }
    return {};
  }

  velm::expected<std::optional<ReceiveMeta>, std::error_code> try_receive(
      std::span<uint8_t> buffer) override {
    std::lock_guard lock(state_->mutex);
    auto& ready = state_->in(side_).ready;
    if (ready.empty()) return std::optional<ReceiveMeta>();
    Datagram datagram = std::move(ready.front());
    ready.pop_front();
    // Cut like a UDP socket cuts a datagram longer than the buffer.
    const size_t n = std::min(buffer.size(), datagram.bytes.size());
    std::memcpy(buffer.data(), datagram.bytes.data(), n);
    return std::optional<ReceiveMeta>(ReceiveMeta{datagram.source, n});
  }

  asio::awaitable<std::error_code> wait_readable() override {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) co_return asio::error::operation_aborted;
        if (!state_->in(side_).ready.empty()) co_return std::error_code();
      }
      try {
        co_await state_->in(side_).arrived.wait();
      } catch (const asio::system_error&) {
        co_return asio::error::operation_aborted;
      }
    }
  }

  // The link never pushes back: a full queue drops instead.
  asio::awaitable<std::error_code> wait_writable() override { co_return std::error_code(); }

  velm::expected<UdpEndpoint, std::error_code> local_address() const override {
    return state_->in(side_).address;
  }

 private:
  std::shared_ptr<LinkSimulator::State> state_;
  const LinkSide side_;
};

}  // namespace

LinkSimulator::LinkSimulator(const asio::any_io_executor& executor, LinkConditions a_to_b,
                             LinkConditions b_to_a, uint64_t seed)
    : state_(std::make_shared<State>(executor, a_to_b, b_to_a, seed)),
      a_(std::make_shared<LinkEnd>(state_, LinkSide::A)),
      b_(std::make_shared<LinkEnd>(state_, LinkSide::B)),
      seed_(seed) {}

LinkSimulator::~LinkSimulator() { close(); }

std::shared_ptr<PacketSocket> LinkSimulator::socket(LinkSide side) const {
  return side == LinkSide::A ? a_ : b_;
}

UdpEndpoint LinkSimulator::address(LinkSide side) const { return state_->in(side).address; }

void LinkSimulator::configure(LinkSide from, const std::function<void(LinkConditions&)>& change) {
  std::lock_guard lock(state_->mutex);
  LinkConditions conditions = state_->out(from).conditions();
  change(conditions);
  state_->out(from).set_conditions(conditions);
}

void LinkSimulator::go_silent() {
  for (const LinkSide side : {LinkSide::A, LinkSide::B}) {
    configure(side, [](LinkConditions& c) { c.loss = 1; });
  }
}

LinkCounters LinkSimulator::counters(LinkSide from) const {
  std::lock_guard lock(state_->mutex);
  return state_->out(from).counters();
}

uint64_t LinkSimulator::misdirected() const {
  std::lock_guard lock(state_->mutex);
  return state_->misdirected;
}

void LinkSimulator::close() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    state_->a_in.in_flight.clear();
    state_->b_in.in_flight.clear();
  }
  state_->a_in.arrived.notify();
  state_->b_in.arrived.notify();
}

}  // namespace velm::net::testing
