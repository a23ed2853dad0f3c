// The QUIC endpoint over an in-process link that delays, rate-limits, loses, reorders and
// duplicates datagrams. The link runs on the steady clock like the endpoint, so the tests take
// real (short) time; every test names its link seed, and VELM_LINK_SEED replays it. Checks run
// outside the coroutines (GCC 12 cannot compile gtest's macros inside them).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/link_simulator.hpp"
#include "support/quic_loopback.hpp"
#include "support/stream_transfer.hpp"
#include "velm/net/quic/quic_endpoint.hpp"

namespace velm::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::LinkConditions;
using testing::LinkSide;
using testing::LinkSimulator;

// Generous: a loaded machine and a lossy link both stretch every wait.
constexpr std::chrono::seconds kLongLimit{400};

// The endpoints of QuicLoopback, over a LinkSimulator instead of loopback sockets: the server
// on side A, the client on side B.
class LossyLink : public testing::QuicLoopback {
 protected:
  void start_link(const LinkConditions& both_ways, uint64_t seed,
                  std::optional<QuicServerConfig> server_side, EndpointLimits limits = {}) {
    link.reset();
    link.emplace(pool_.get_executor(), both_ways, both_ways, seed);
    open_endpoints(link->socket(LinkSide::A), link->socket(LinkSide::B), std::move(server_side),
                   limits);
  }

  QuicServerConfig server_with(std::chrono::milliseconds keep_alive,
                               std::chrono::milliseconds idle) {
    return server_config(ClientCertMode::required(PeerKeyPolicy::any_key()), {"velm-session/1"},
                         keep_alive, idle);
  }
  QuicClientConfig client_with(std::chrono::milliseconds keep_alive,
                               std::chrono::milliseconds idle) {
    return client_config(PeerKeyPolicy::pinned(server_id.public_key()), &client_id,
                         {"velm-session/1"}, keep_alive, idle);
  }

  // As wait(), with room for slow transfers over a lossy link.
  template <class T>
  static T finish(std::future<std::optional<T>> future) {
    if (future.wait_for(kLongLimit) != std::future_status::ready) {
      ADD_FAILURE() << "test body did not finish in time";
      std::abort();  // its frame still refers to the fixture
    }
    return std::move(*future.get());
  }

  uint64_t lost_both_ways() const {
    return link->counters(LinkSide::A).lost + link->counters(LinkSide::B).lost;
  }

  // Destroyed before the endpoints (the base class's members): their socket waits end.
  std::optional<LinkSimulator> link;
};

LinkConditions lossy(double loss, std::chrono::milliseconds delay) {
  LinkConditions c;
  c.delay = delay;
  c.loss = loss;
  return c;
}

// The losses the stream and datagram tests run at.
struct LossCase {
  const char* name;
  double loss;
};
constexpr LossCase kLossCases[] = {{"2 % loss", 0.02}, {"10 % loss", 0.10}};

// ---- handshakes --------------------------------------------------------------------------

TEST_F(LossyLink, HandshakesCompleteAtTenPercentLoss) {
  const uint64_t seed = testing::link_seed_from_environment();
  SCOPED_TRACE(testing::link_seed_note(seed));
  EndpointLimits limits;
  // A lost flight waits a probe timeout that doubles each time; give it many doublings.
  limits.handshake_timeout = 60s;
  start_link(lossy(0.10, 20ms), seed, server_with(kSessionKeepAlive, kSessionIdleTimeout), limits);
  const auto config = client_with(kSessionKeepAlive, kSessionIdleTimeout);

  constexpr int kHandshakes = 12;
  for (int i = 0; i < kHandshakes; ++i) {
    SCOPED_TRACE(i);
    auto outcome = finish(spawn(try_connect(config)));
    ASSERT_TRUE(outcome.client) << outcome.client.error().message();
    ASSERT_TRUE(outcome.server && *outcome.server)
        << (outcome.server ? outcome.server->error().message() : "no incoming connection");
    // Each side proved the other's pinned key through the lossy handshake.
    EXPECT_EQ(outcome.client->peer_identity_key(), server_id.public_key());
    EXPECT_EQ((*outcome.server)->peer_identity_key(), client_id.public_key());
    outcome.client->close(0, "next");
  }
  EXPECT_GT(lost_both_ways(), 0u) << "the link lost nothing: the test proved nothing";
  EXPECT_EQ(link->misdirected(), 0u);
}

// ---- streams -----------------------------------------------------------------------------

TEST_F(LossyLink, LargeStreamArrivesByteExactDespiteLossDelayAndReordering) {
  const uint64_t seed = testing::link_seed_from_environment();
  SCOPED_TRACE(testing::link_seed_note(seed));
  const auto data = testing::pattern(8 << 20, 7);
  for (const LossCase& c : kLossCases) {
    SCOPED_TRACE(c.name);
    LinkConditions conditions = lossy(c.loss, 50ms);
    conditions.rate_bytes_per_second = 12'500'000;  // 100 Mbit/s
    conditions.queue_limit_bytes = 256 << 10;
    conditions.reorder = 0.05;
    conditions.reorder_window = 10ms;
    start_link(conditions, seed, server_with(kSessionKeepAlive, kSessionIdleTimeout));
    auto pair = finish(spawn(connect_pair(client_with(kSessionKeepAlive, kSessionIdleTimeout))));

    const auto started = Clock::now();
    auto stream = run(pair.client.open_bi());
    ASSERT_TRUE(stream);
    auto upload = spawn(testing::write_all(*stream->send, data));
    auto accepted = run(pair.server.accept_bi());
    ASSERT_TRUE(accepted);
    auto received = finish(spawn(testing::read_all(*accepted->recv)));
    EXPECT_TRUE(finish(std::move(upload)));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    ASSERT_TRUE(received) << received.error().message();
    ASSERT_EQ(received->size(), data.size());
    // Not EXPECT_EQ: a failure would print 8 MiB.
    EXPECT_TRUE(*received == data) << "the stream's bytes differ";

    const auto up = link->counters(LinkSide::B);
    EXPECT_GT(up.lost, 0u);
    EXPECT_GT(up.reordered, 0u);
    std::printf(
        "[ link     ] %s: 8 MiB in %lld ms; client to server %llu datagrams, %llu lost, "
        "%llu queue drops, %llu reordered\n",
        c.name, static_cast<long long>(took.count()), static_cast<unsigned long long>(up.offered),
        static_cast<unsigned long long>(up.lost), static_cast<unsigned long long>(up.queue_drops),
        static_cast<unsigned long long>(up.reordered));
  }
}

// ---- datagrams ---------------------------------------------------------------------------

// A numbered datagram: its index, bytes that follow from the index, and an FNV-1a checksum of
// everything before it.
constexpr size_t kDatagramSize = 600;

uint64_t fnv1a(std::span<const uint8_t> bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const uint8_t b : bytes) hash = (hash ^ b) * 0x100000001b3ull;
  return hash;
}

std::vector<uint8_t> numbered_datagram(uint32_t index) {
  std::vector<uint8_t> out(kDatagramSize);
  std::memcpy(out.data(), &index, 4);
  for (size_t i = 4; i < kDatagramSize - 8; ++i) out[i] = static_cast<uint8_t>(index * 7 + i);
  const uint64_t sum = fnv1a(std::span(out).first(kDatagramSize - 8));
  std::memcpy(out.data() + kDatagramSize - 8, &sum, 8);
  return out;
}

struct DatagramTally {
  std::vector<uint32_t> indices;  // of the intact ones, in arrival order
  size_t corrupt = 0;             // wrong size or checksum
};

asio::awaitable<DatagramTally> tally_datagrams(QuicConnection connection,
                                               std::atomic<size_t>& arrived) {
  DatagramTally tally;
  for (;;) {
    auto datagram = co_await connection.read_datagram();
    if (!datagram) co_return tally;  // the test closed the connection
    ++arrived;
    uint64_t sum = 0;
    if (datagram->size() == kDatagramSize) {
      std::memcpy(&sum, datagram->data() + kDatagramSize - 8, 8);
    }
    if (datagram->size() != kDatagramSize ||
        sum != fnv1a(std::span(*datagram).first(kDatagramSize - 8))) {
      ++tally.corrupt;
      continue;
    }
    uint32_t index = 0;
    std::memcpy(&index, datagram->data(), 4);
    tally.indices.push_back(index);
  }
}

// Datagrams are never retransmitted, but a sender's window must not stay shut by the loss of
// the acknowledgements of its last datagram packets: every datagram whose packet the link
// did not lose arrives, exactly once and intact.
TEST_F(LossyLink, DatagramsAreLostButNeverCorruptedOrRepeated) {
  const uint64_t seed = testing::link_seed_from_environment();
  SCOPED_TRACE(testing::link_seed_note(seed));
  for (const LossCase& c : kLossCases) {
    SCOPED_TRACE(c.name);
    LinkConditions conditions = lossy(c.loss, 10ms);
    conditions.reorder = 0.05;
    conditions.reorder_window = 5ms;
    conditions.duplicate = 0.05;
    start_link(conditions, seed, server_with(kSessionKeepAlive, kSessionIdleTimeout));
    auto pair = finish(spawn(connect_pair(client_with(kSessionKeepAlive, kSessionIdleTimeout))));

    constexpr uint32_t kCount = 1500;
    std::atomic<size_t> arrived{0};
    auto tally = spawn(tally_datagrams(pair.server, arrived));
    for (uint32_t i = 0; i < kCount; ++i) {
      ASSERT_TRUE(pair.client.send_datagram(numbered_datagram(i)));
      // Paced, so the sender's queue never overflows and drops the oldest itself.
      if (i % 50 == 49) std::this_thread::sleep_for(5ms);
    }
    // Each datagram leaves in a packet of its own, so every one is either delivered or lost
    // with a packet the link counts as lost. Wait for that, or for the flow to stop.
    const auto settled = [&] {
      return arrived.load() + link->counters(LinkSide::B).lost >= kCount;
    };
    size_t seen = 0;
    auto last_progress = Clock::now();
    const auto deadline = Clock::now() + 60s;
    while (!settled() && Clock::now() - last_progress < 5s && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      if (arrived.load() != seen) {
        seen = arrived.load();
        last_progress = Clock::now();
      }
    }
    EXPECT_EQ(pair.client.close_reason(), std::nullopt);
    pair.server.close(0, "done");
    DatagramTally result = finish(std::move(tally));

    EXPECT_EQ(result.corrupt, 0u);
    std::vector<uint32_t> sorted = result.indices;
    std::sort(sorted.begin(), sorted.end());
    const size_t repeated =
        sorted.size() -
        static_cast<size_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
    const auto up = link->counters(LinkSide::B);
    // QUIC discards a packet it has seen, so the link's duplicates never reach the application.
    EXPECT_GT(up.duplicated, 0u);
    EXPECT_EQ(repeated, 0u);
    EXPECT_TRUE(std::all_of(result.indices.begin(), result.indices.end(),
                            [](uint32_t i) { return i < kCount; }));
    EXPECT_GT(up.lost, 0u) << "the link lost nothing: the test proved nothing";
    // No more missing than the link lost (its count includes the packets without datagrams);
    // a sender stuck with a shut window misses hundreds.
    EXPECT_GE(sorted.size() + up.lost, size_t{kCount})
        << sorted.size() << " of " << kCount << " arrived, " << up.lost << " packets lost";
    std::printf("[ link     ] %s: %zu of %u datagrams arrived, %llu packets lost\n", c.name,
                sorted.size(), kCount, static_cast<unsigned long long>(up.lost));
  }
}

// ---- idle time-out and keep-alive -------------------------------------------------------

TEST_F(LossyLink, KeepAliveHoldsAnIdleConnectionAtTenPercentLoss) {
  const uint64_t seed = testing::link_seed_from_environment();
  SCOPED_TRACE(testing::link_seed_note(seed));
  constexpr auto kIdle = 1000ms;
  constexpr auto kKeepAlive = 200ms;
  start_link(lossy(0.10, 20ms), seed, server_with(kKeepAlive, kIdle));
  // With a one-second idle time-out a handshake can end before its lost first flight is sent
  // again; that is the idle rule working, not what this test is about, so it tries again.
  std::optional<testing::ConnectionPair> connected;
  for (int attempt = 0; attempt < 5 && !connected; ++attempt) {
    auto outcome = finish(spawn(try_connect(client_with(kKeepAlive, kIdle))));
    if (outcome.client && outcome.server && *outcome.server) {
      connected.emplace(std::move(*outcome.client), std::move(**outcome.server));
    }
  }
  ASSERT_TRUE(connected) << "no handshake completed in 5 attempts";
  auto& pair = *connected;

  // Five idle time-outs without a byte from the application.
  std::this_thread::sleep_for(5 * kIdle);
  EXPECT_EQ(pair.client.close_reason(), std::nullopt);
  EXPECT_EQ(pair.server.close_reason(), std::nullopt);
  EXPECT_GT(lost_both_ways(), 0u) << "the link lost nothing: the test proved nothing";

  // And the connection still carries data.
  auto stream = run(pair.client.open_bi());
  ASSERT_TRUE(stream);
  const auto hello = testing::pattern(1000, 9);
  auto upload = spawn(testing::write_all(*stream->send, hello));
  auto accepted = finish(spawn(pair.server.accept_bi()));
  ASSERT_TRUE(accepted);
  auto received = finish(spawn(testing::read_all(*accepted->recv)));
  EXPECT_TRUE(finish(std::move(upload)));
  ASSERT_TRUE(received);
  EXPECT_TRUE(*received == hello);
}

TEST_F(LossyLink, SilentLinkEndsTheConnectionAtItsIdleTimeout) {
  const uint64_t seed = testing::link_seed_from_environment();
  SCOPED_TRACE(testing::link_seed_note(seed));
  constexpr auto kIdle = 2000ms;
  constexpr auto kKeepAlive = 250ms;
  start_link(lossy(0, 20ms), seed, server_with(kKeepAlive, kIdle));
  auto pair = finish(spawn(connect_pair(client_with(kKeepAlive, kIdle))));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(pair.client.close_reason(), std::nullopt);

  link->go_silent();
  const auto silent_since = Clock::now();
  const ConnectionError client_end = finish(spawn(pair.client.closed()));
  const auto client_after = Clock::now() - silent_since;
  const ConnectionError server_end = finish(spawn(pair.server.closed()));
  const auto server_after = Clock::now() - silent_since;

  for (const auto& [side, end, after] : {std::tuple("client", client_end, client_after),
                                         std::tuple("server", server_end, server_after)}) {
    SCOPED_TRACE(side);
    EXPECT_EQ(end.kind(), ConnectionError::Kind::TimedOut) << end.message();
    EXPECT_EQ(end.message(), "timed out");
    // The idle clock starts at the last packet heard, at most a keep-alive interval (plus the
    // link's delay) before the silence; a loaded machine may end it late, never early.
    EXPECT_GE(after, kIdle - kKeepAlive - 100ms);
    EXPECT_LT(after, kIdle + 5s);
  }
  // Keep-alives went on into the silence and were lost.
  EXPECT_GT(lost_both_ways(), 0u);
}

}  // namespace
}  // namespace velm::net
