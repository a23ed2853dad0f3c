#include "velm/testing/test_relay.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "velm/net/quic/socket_address.hpp"
#include "velm/proto/demux.hpp"
#include "velm/testing/relay_table.hpp"
#include "velm/testing/relay_token.hpp"
#include "velm/testing/udp_forwarder.hpp"

namespace velm::testing {

using UdpEndpoint = asio::ip::udp::endpoint;

namespace {

// One allocation's socket and its pairings; both used on the relay's strand only.
struct Allocation {
  Allocation(asio::ip::udp::socket s, uint64_t id) : socket(std::move(s)), table(id) {}

  asio::ip::udp::socket socket;
  RelayTable table;
};

// Errors that concern an earlier send (an ICMP error for it) or a passing shortage; any other
// receive error means the socket is gone.
bool transient(const std::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::interrupted || ec == asio::error::try_again;
}

std::optional<std::vector<uint8_t>> encode(const proto::RelayPacket& packet) {
  std::array<uint8_t, proto::kRelayDatagramBufferSize> buffer{};
  const auto length = proto::encode_relay_datagram(packet, buffer);
  if (!length) return std::nullopt;
  return std::vector<uint8_t>(buffer.begin(),
                              buffer.begin() + static_cast<std::ptrdiff_t>(*length));
}

}  // namespace

struct TestRelay::State : std::enable_shared_from_this<State> {
  State(const asio::any_io_executor& ex, RelayOptions opts, net::IdentityKey id)
      : strand(asio::make_strand(ex)),
        options(std::move(opts)),
        identity(std::move(id)),
        lifetime(strand),
        drop_rule(options.drop_seed),
        trusted(options.trusted_keys) {
    trusted.push_back(identity.public_key());
  }

  RelayKnobs knobs_copy() const {
    std::lock_guard lock(mutex);
    return knobs;
  }

  std::vector<net::PublicKey> trusted_copy() const {
    std::lock_guard lock(mutex);
    return trusted;
  }

  velm::expected<std::shared_ptr<Allocation>, std::error_code> open(const UdpEndpoint& at,
                                                                    uint64_t id);
  void stop();

  asio::strand<asio::any_io_executor> strand;
  const RelayOptions options;
  const net::IdentityKey identity;
  asio::steady_timer lifetime;  // used on strand
  std::optional<UdpEndpoint> shared_address;
  DropRule drop_rule;  // used on strand: one sequence of draws over every allocation

  mutable std::mutex mutex;
  RelayKnobs knobs;                                  // guarded by mutex
  std::vector<net::PublicKey> trusted;               // guarded by mutex
  std::vector<std::shared_ptr<Allocation>> sockets;  // guarded by mutex
  uint64_t next_allocation = 1;                      // guarded by mutex
  bool stopped = false;                              // guarded by mutex

  std::atomic<uint64_t> binds{0};
  std::atomic<uint64_t> answers{0};
  std::atomic<uint64_t> forwarded{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> lost{0};
};

namespace {

using State = TestRelay::State;
using asio::experimental::as_tuple;

asio::awaitable<void> send_late(std::shared_ptr<State> state,
                                std::shared_ptr<Allocation> allocation, std::vector<uint8_t> bytes,
                                UdpEndpoint to, std::chrono::milliseconds delay) {
  asio::steady_timer timer(state->strand, delay);
  const auto [wait_error] = co_await timer.async_wait(as_tuple(asio::use_awaitable));
  if (wait_error) co_return;
  const auto [ec, sent] = co_await allocation->socket.async_send_to(asio::buffer(bytes), to,
                                                                    as_tuple(asio::use_awaitable));
  if (!ec && sent == bytes.size()) ++state->answers;
}

// The answer to a relay packet from `from`, if any: RelayBindResult for RelayBind (under the
// knobs), RelayPong for RelayPing.
std::optional<std::vector<uint8_t>> answer_relay_packet(State& state, Allocation& allocation,
                                                        const proto::RelayPacket& packet,
                                                        const UdpEndpoint& from,
                                                        const RelayKnobs& knobs) {
  proto::RelayPacket answer;
  if (packet.has_relaybind()) {
    ++state.binds;
    if (knobs.silent) return std::nullopt;
    const auto trusted = state.trusted_copy();
    proto::RelayBindStatus::Value status =
        allocation.table.bind(from, packet.relaybind(), trusted, unix_now_ms());
    if (knobs.forced_status) status = *knobs.forced_status;
    answer.mutable_relaybindresult()->set_nonce(packet.relaybind().nonce());
    answer.mutable_relaybindresult()->set_status(status);
  } else if (packet.has_relayping()) {
    answer.mutable_relaypong()->set_nonce(packet.relayping().nonce());
    answer.mutable_relaypong()->set_echoed_sent_us(packet.relayping().sent_us());
  } else {
    ++state.dropped;
    return std::nullopt;
  }
  return encode(answer);
}

asio::awaitable<void> serve(std::shared_ptr<State> state, std::shared_ptr<Allocation> allocation) {
  // Larger than any UDP payload, so nothing arrives cut.
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    UdpEndpoint from;
    const auto [ec, n] = co_await allocation->socket.async_receive_from(
        asio::buffer(buffer), from, as_tuple(asio::use_awaitable));
    if (ec && !transient(ec)) co_return;
    if (ec) continue;
    const std::span<const uint8_t> datagram(buffer.data(), n);

    // Relay packets are for the relay itself; everything else belongs to the session.
    if (proto::classify_datagram(datagram) == proto::DatagramClass::Control) {
      auto header = proto::parse_control_header(datagram);
      if (header && header->kind == proto::ControlKind::Relay) {
        auto packet = proto::decode_relay_datagram(datagram);
        if (!packet) {
          ++state->dropped;
          continue;
        }
        const RelayKnobs knobs = state->knobs_copy();
        auto answer = answer_relay_packet(*state, *allocation, *packet, from, knobs);
        if (!answer) continue;
        if (knobs.answer_delay.count() > 0 && packet->has_relaybind()) {
          asio::co_spawn(state->strand,
                         send_late(state, allocation, std::move(*answer), from, knobs.answer_delay),
                         asio::detached);
          continue;
        }
        const auto [send_error, sent] = co_await allocation->socket.async_send_to(
            asio::buffer(*answer), from, as_tuple(asio::use_awaitable));
        if (send_error == asio::error::operation_aborted) co_return;
        if (!send_error && sent == answer->size()) ++state->answers;
        continue;
      }
    }

    const auto peer = allocation->table.peer_of(from);
    if (!peer) {
      ++state->dropped;
      continue;
    }
    ForwarderKnobs loss;
    loss.drop_probability = state->knobs_copy().drop_probability;
    if (state->drop_rule.drop(loss, std::chrono::steady_clock::now())) {
      ++state->lost;
      continue;
    }
    const auto [send_error, sent] = co_await allocation->socket.async_send_to(
        asio::buffer(buffer.data(), n), *peer, as_tuple(asio::use_awaitable));
    if (send_error == asio::error::operation_aborted) co_return;
    if (send_error || sent != n) {
      ++state->dropped;
    } else {
      ++state->forwarded;
    }
  }
}

}  // namespace

velm::expected<std::shared_ptr<Allocation>, std::error_code> TestRelay::State::open(
    const UdpEndpoint& at, uint64_t id) {
  asio::ip::udp::socket socket(strand);
  std::error_code ec;
  if (socket.open(at.protocol(), ec); ec) return velm::unexpected(ec);
  if (socket.bind(at, ec); ec) return velm::unexpected(ec);
  auto allocation = std::make_shared<Allocation>(std::move(socket), id);
  asio::co_spawn(strand, serve(shared_from_this(), allocation), asio::detached);
  return allocation;
}

void TestRelay::State::stop() {
  std::vector<std::shared_ptr<Allocation>> closing;
  {
    std::lock_guard lock(mutex);
    if (stopped) return;
    stopped = true;
    closing.swap(sockets);
  }
  asio::post(strand, [self = shared_from_this(), closing = std::move(closing)] {
    for (const auto& allocation : closing) {
      std::error_code ignored;
      allocation->socket.close(ignored);
    }
    self->lifetime.cancel();
  });
}

velm::expected<std::unique_ptr<TestRelay>, std::string> TestRelay::start(
    const asio::any_io_executor& executor, RelayOptions options) {
  auto identity = net::generate_identity();
  if (!identity) return velm::unexpected(identity.error().message());
  auto state = std::make_shared<State>(executor, std::move(options), std::move(*identity));
  if (state->options.shared_port) {
    const UdpEndpoint at(state->options.address, *state->options.shared_port);
    auto shared = state->open(at, 0);
    if (!shared) {
      return velm::unexpected(fmt::format("bind {}:{}: {}", at.address().to_string(), at.port(),
                                          shared.error().message()));
    }
    std::error_code ec;
    state->shared_address = (*shared)->socket.local_endpoint(ec);
    if (ec) return velm::unexpected(fmt::format("local address: {}", ec.message()));
    std::lock_guard lock(state->mutex);
    state->sockets.push_back(std::move(*shared));
  }
  asio::post(state->strand, [state] {
    state->lifetime.expires_after(state->options.lifetime);
    state->lifetime.async_wait([weak = std::weak_ptr<State>(state)](std::error_code ec) {
      if (ec) return;
      if (auto alive = weak.lock()) alive->stop();
    });
  });
  return std::make_unique<TestRelay>(std::move(state));
}

TestRelay::~TestRelay() { stop(); }

velm::expected<RelayPort, std::error_code> TestRelay::allocate() {
  // The lock spans the bind so that stop() cannot miss a socket that is being opened.
  std::lock_guard lock(state_->mutex);
  if (state_->stopped) return velm::unexpected(make_error_code(asio::error::operation_aborted));
  const uint64_t id = state_->next_allocation;
  auto allocation = state_->open(UdpEndpoint(state_->options.address, 0), id);
  if (!allocation) return velm::unexpected(allocation.error());
  std::error_code ec;
  const UdpEndpoint address = (*allocation)->socket.local_endpoint(ec);
  if (ec) return velm::unexpected(ec);
  ++state_->next_allocation;
  state_->sockets.push_back(std::move(*allocation));
  return RelayPort{id, address};
}

velm::expected<proto::RelayAllocation, std::string> TestRelay::issue_allocation(
    const net::IdentityKey& issuer, const std::string& session_id,
    std::chrono::milliseconds validity) {
  auto port = allocate();
  if (!port) return velm::unexpected(fmt::format("allocate: {}", port.error().message()));
  auto token =
      mint_relay_token(issuer, RelayGrant{port->allocation_id, expiry_after(validity), session_id});
  if (!token) return velm::unexpected(std::string("the session ID is too long for a token"));
  proto::RelayAllocation allocation;
  *allocation.mutable_endpoint() = relay_endpoint(port->address, identity().public_key());
  *allocation.mutable_token() = std::move(*token);
  return allocation;
}

const net::IdentityKey& TestRelay::identity() const { return state_->identity; }

std::optional<UdpEndpoint> TestRelay::shared_address() const { return state_->shared_address; }

void TestRelay::trust(const net::PublicKey& issuer) {
  std::lock_guard lock(state_->mutex);
  state_->trusted.push_back(issuer);
}

void TestRelay::configure(const std::function<void(RelayKnobs&)>& change) {
  std::lock_guard lock(state_->mutex);
  change(state_->knobs);
}

RelayCounters TestRelay::counters() const {
  return {state_->binds.load(), state_->answers.load(), state_->forwarded.load(),
          state_->dropped.load(), state_->lost.load()};
}

void TestRelay::stop() { state_->stop(); }

bool TestRelay::stopped() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

proto::RelayEndpoint relay_endpoint(const UdpEndpoint& address, const net::PublicKey& relay_key) {
  proto::RelayEndpoint endpoint;
  endpoint.set_relay_id("test-relay");
  endpoint.set_region("local");
  *endpoint.mutable_udp_address() = net::ip_to_bytes(address);
  endpoint.mutable_relay_key()->set_ed25519(std::string(relay_key.begin(), relay_key.end()));
  return endpoint;
}

}  // namespace velm::testing
