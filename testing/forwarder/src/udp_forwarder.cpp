#include "velm/testing/udp_forwarder.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace velm::testing {

using UdpEndpoint = asio::ip::udp::endpoint;
using Clock = std::chrono::steady_clock;

bool DropRule::drop(const ForwarderKnobs& knobs, Clock::time_point now) {
  ++arrived_;
  if (arrived_ <= knobs.drop_first) return true;
  if (now < knobs.closed_until) return true;
  if (knobs.drop_probability >= 1) return true;
  if (knobs.drop_probability <= 0) return false;
  // 53 random bits give a uniform double in [0, 1).
  const double draw = static_cast<double>(random_() >> 11) * 0x1.0p-53;
  return draw < knobs.drop_probability;
}

struct UdpForwarder::State : std::enable_shared_from_this<State> {
  State(const asio::any_io_executor& ex, ForwarderOptions opts, ForwarderKnobs initial)
      : strand(asio::make_strand(ex)),
        options(opts),
        front(strand),
        back(strand),
        lifetime(strand),
        rule(opts.seed),
        knobs(initial) {}

  ForwarderKnobs knobs_copy() const {
    std::lock_guard lock(mutex);
    return knobs;
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      stopped = true;
    }
    asio::post(strand, [self = shared_from_this()] {
      std::error_code ignored;
      self->front.close(ignored);
      self->back.close(ignored);
      self->lifetime.cancel();
    });
  }

  asio::strand<asio::any_io_executor> strand;
  const ForwarderOptions options;
  UdpEndpoint address;
  // The sockets, the rule and the last client are used on strand only.
  asio::ip::udp::socket front;  // clients send here
  asio::ip::udp::socket back;   // talks to the target
  asio::steady_timer lifetime;
  DropRule rule;
  std::optional<UdpEndpoint> last_client;

  mutable std::mutex mutex;
  ForwarderKnobs knobs;  // guarded by mutex
  bool stopped = false;  // guarded by mutex

  std::atomic<uint64_t> to_target{0};
  std::atomic<uint64_t> to_client{0};
  std::atomic<uint64_t> dropped{0};
};

namespace {

using State = UdpForwarder::State;
using asio::experimental::as_tuple;

bool transient(const std::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::interrupted || ec == asio::error::try_again;
}

asio::awaitable<void> pass_on(std::shared_ptr<State> state, asio::ip::udp::socket& socket,
                              std::vector<uint8_t> bytes, UdpEndpoint to,
                              std::chrono::milliseconds delay, std::atomic<uint64_t>& counter) {
  if (delay.count() > 0) {
    asio::steady_timer timer(state->strand, delay);
    const auto [wait_error] = co_await timer.async_wait(as_tuple(asio::use_awaitable));
    if (wait_error) co_return;
  }
  const auto [ec, sent] =
      co_await socket.async_send_to(asio::buffer(bytes), to, as_tuple(asio::use_awaitable));
  if (!ec && sent == bytes.size()) {
    ++counter;
  } else {
    ++state->dropped;
  }
}

// Reads one socket: from_clients for the front socket, else the back socket.
asio::awaitable<void> serve(std::shared_ptr<State> state, bool from_clients) {
  asio::ip::udp::socket& socket = from_clients ? state->front : state->back;
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    UdpEndpoint from;
    const auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from,
                                                            as_tuple(asio::use_awaitable));
    if (ec && !transient(ec)) co_return;
    if (ec) continue;

    std::optional<UdpEndpoint> to;
    if (from_clients) {
      state->last_client = from;
      to = state->options.target;
    } else if (from == state->options.target) {
      to = state->last_client;
    }
    const ForwarderKnobs knobs = state->knobs_copy();
    if (!to || state->rule.drop(knobs, Clock::now())) {
      ++state->dropped;
      continue;
    }
    // Each datagram waits on its own, so a delay does not hold back the reading.
    asio::co_spawn(state->strand,
                   pass_on(state, from_clients ? state->back : state->front,
                           std::vector<uint8_t>(buffer.begin(),
                                                buffer.begin() + static_cast<std::ptrdiff_t>(n)),
                           *to, knobs.delay, from_clients ? state->to_target : state->to_client),
                   asio::detached);
  }
}

}  // namespace

velm::expected<std::unique_ptr<UdpForwarder>, std::error_code> UdpForwarder::start(
    const asio::any_io_executor& executor, ForwarderOptions options, ForwarderKnobs knobs) {
  auto state = std::make_shared<State>(executor, options, knobs);
  std::error_code ec;
  if (state->front.open(options.listen.protocol(), ec); ec) return velm::unexpected(ec);
  if (state->front.bind(options.listen, ec); ec) return velm::unexpected(ec);
  state->address = state->front.local_endpoint(ec);
  if (ec) return velm::unexpected(ec);
  const UdpEndpoint any(options.target.address().is_v4()
                            ? asio::ip::address(asio::ip::address_v4::any())
                            : asio::ip::address(asio::ip::address_v6::any()),
                        0);
  if (state->back.open(any.protocol(), ec); ec) return velm::unexpected(ec);
  if (state->back.bind(any, ec); ec) return velm::unexpected(ec);

  asio::co_spawn(state->strand, serve(state, true), asio::detached);
  asio::co_spawn(state->strand, serve(state, false), asio::detached);
  asio::post(state->strand, [state] {
    state->lifetime.expires_after(state->options.lifetime);
    state->lifetime.async_wait([weak = std::weak_ptr<State>(state)](std::error_code wait_error) {
      if (wait_error) return;
      if (auto alive = weak.lock()) alive->stop();
    });
  });
  return std::make_unique<UdpForwarder>(std::move(state));
}

UdpForwarder::~UdpForwarder() { stop(); }

UdpEndpoint UdpForwarder::address() const { return state_->address; }

void UdpForwarder::configure(const std::function<void(ForwarderKnobs&)>& change) {
  std::lock_guard lock(state_->mutex);
  change(state_->knobs);
}

void UdpForwarder::open_after(std::chrono::milliseconds closed_for) {
  configure([&](ForwarderKnobs& k) { k.closed_until = Clock::now() + closed_for; });
}

ForwarderCounters UdpForwarder::counters() const {
  return {state_->to_target.load(), state_->to_client.load(), state_->dropped.load()};
}

void UdpForwarder::stop() { state_->stop(); }

bool UdpForwarder::stopped() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

}  // namespace velm::testing
