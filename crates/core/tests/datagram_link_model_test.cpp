// The link model must do what the lossy-link tests rely on: a clear link changes nothing, the
// same seed gives the same link, losses and duplicates are counted exactly, and no datagram
// moves further than the reordering window. Checks run outside the coroutines (GCC 12 cannot
// compile gtest's comparison macros inside them).
#include "support/datagram_link_model.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "support/memory_session_connection.hpp"

namespace velm::core::testing {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> numbered(uint32_t n) {
  return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16), 0};
}
uint32_t number_of(const std::vector<uint8_t>& datagram) {
  return datagram[0] | (uint32_t{datagram[1]} << 8) | (uint32_t{datagram[2]} << 16);
}

// Sends 0 ... count - 1 and returns the numbers in arrival order, flushed at the end.
std::vector<uint32_t> run_link(DatagramLinkModel& model, uint32_t count) {
  std::vector<uint32_t> arrived;
  for (uint32_t n = 0; n < count; ++n) {
    EXPECT_TRUE(model.send(numbered(n)).has_value());
    for (const auto& datagram : model.take_delivered()) arrived.push_back(number_of(datagram));
  }
  for (const auto& datagram : model.flush()) arrived.push_back(number_of(datagram));
  return arrived;
}

TEST(DatagramLinkModel, AClearLinkDeliversEachDatagramAtOnceAndInOrder) {
  DatagramLinkModel model({.seed = 3});
  for (uint32_t n = 0; n < 100; ++n) {
    ASSERT_TRUE(model.send(numbered(n)).has_value());
    const auto delivered = model.take_delivered();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], numbered(n));
  }
  EXPECT_EQ(model.counts().delivered, 100u);
  EXPECT_EQ(model.held_back(), 0u);
}

TEST(DatagramLinkModel, TheSameSeedGivesTheSameLink) {
  const DatagramLinkOptions options{
      .seed = 42, .loss = 0.1, .duplication = 0.1, .reorder_window = 6, .datagram_size = 1200};
  DatagramLinkModel first(options);
  DatagramLinkModel second(options);
  DatagramLinkOptions other_seed = options;
  other_seed.seed = 43;
  DatagramLinkModel third(other_seed);
  const auto arrived = run_link(first, 2000);
  EXPECT_EQ(run_link(second, 2000), arrived);
  EXPECT_NE(run_link(third, 2000), arrived);
  EXPECT_NE(first.seed_text().find("seed=42"), std::string::npos) << first.seed_text();
}

TEST(DatagramLinkModel, LossDuplicationAndReorderingStayWithinTheirSettings) {
  struct Case {
    double loss;
    double duplication;
    size_t window;
  };
  const Case cases[] = {{0.05, 0.0, 0}, {0.01, 0.05, 4}, {0.0, 0.0, 16}, {0.2, 0.2, 32}};
  constexpr uint32_t kCount = 20'000;
  for (const Case& c : cases) {
    DatagramLinkModel model(
        {.seed = 7, .loss = c.loss, .duplication = c.duplication, .reorder_window = c.window});
    SCOPED_TRACE(model.seed_text());
    const auto arrived = run_link(model, kCount);
    const DatagramLinkCounts counts = model.counts();

    EXPECT_EQ(counts.sent, kCount);
    EXPECT_EQ(arrived.size(), kCount - counts.dropped + counts.duplicated);
    EXPECT_EQ(counts.delivered, arrived.size());
    // Seeded, so these are fixed numbers; the bounds say the knobs mean what they say.
    EXPECT_NEAR(static_cast<double>(counts.dropped), c.loss * kCount, 0.2 * c.loss * kCount + 5);
    // Only datagrams that got through can arrive twice.
    const double through = static_cast<double>(kCount - counts.dropped);
    EXPECT_NEAR(static_cast<double>(counts.duplicated), c.duplication * through,
                0.2 * c.duplication * through + 5);

    std::map<uint32_t, int> copies;
    size_t out_of_order = 0;
    for (size_t position = 0; position < arrived.size(); ++position) {
      ++copies[arrived[position]];
      if (position > 0 && arrived[position] < arrived[position - 1]) ++out_of_order;
    }
    for (const auto& [number, seen] : copies) {
      ASSERT_LT(number, kCount);
      EXPECT_LE(seen, 2) << number;
    }
    EXPECT_EQ(copies.size(), kCount - counts.dropped);
    if (c.window == 0) {
      EXPECT_EQ(out_of_order, 0u);
    } else {
      EXPECT_GT(out_of_order, 0u);
    }

    // A datagram comes out after at most `window` later sends: replay the sends and check that
    // each copy arrived before send number + window + 1 had been made.
    DatagramLinkModel replay(model.options());
    size_t position = 0;
    for (uint32_t n = 0; n < kCount; ++n) {
      ASSERT_TRUE(replay.send(numbered(n)).has_value());
      for (const auto& datagram : replay.take_delivered()) {
        const uint32_t number = number_of(datagram);
        ASSERT_EQ(number, arrived[position++]);
        EXPECT_LE(n, number + c.window) << "held too long";
      }
    }
  }
}

TEST(DatagramLinkModel, RefusesWhatTheDatagramSizeDoesNotAllow) {
  DatagramLinkModel model({.datagram_size = 300});
  EXPECT_TRUE(model.send(std::vector<uint8_t>(300)).has_value());
  EXPECT_EQ(model.send(std::vector<uint8_t>(301)).error(), net::SendDatagramError::TooLarge);
  model.set_datagram_size(1400);
  EXPECT_TRUE(model.send(std::vector<uint8_t>(1400)).has_value());
  model.set_datagram_size(std::nullopt);
  EXPECT_EQ(model.send(std::vector<uint8_t>(1)).error(), net::SendDatagramError::UnsupportedByPeer);
  EXPECT_EQ(model.counts().sent, 2u);
  EXPECT_EQ(model.counts().refused, 2u);
  EXPECT_EQ(model.take_delivered().size(), 2u);
}

class DatagramLinkConnectionTest : public ::testing::Test {
 protected:
  ~DatagramLinkConnectionTest() override {
    pool.stop();
    pool.join();
  }

  std::vector<uint32_t> read(SessionConnection& end, size_t count) {
    auto task = [](SessionConnection& from, size_t n) -> asio::awaitable<std::vector<uint32_t>> {
      std::vector<uint32_t> numbers;
      while (numbers.size() < n) {
        auto datagram = co_await from.read_datagram();
        if (!datagram) break;
        numbers.push_back(number_of(*datagram));
      }
      co_return numbers;
    };
    auto future = asio::co_spawn(pool, task(end, count), asio::use_future);
    if (future.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "datagrams did not arrive";
      std::abort();
    }
    return future.get();
  }

  asio::thread_pool pool{2};
  MemoryConnectionPair pair = make_memory_connection_pair(
      pool.get_executor(),
      {net::UdpEndpoint(asio::ip::make_address_v4("127.0.0.2"), 1001), std::nullopt}, {});
};

TEST_F(DatagramLinkConnectionTest, SendsThroughTheModelAndForwardsEverythingElse) {
  DatagramLinkConnection link(pair.first, {.seed = 5, .reorder_window = 3, .datagram_size = 700});
  SCOPED_TRACE(link.seed_text());
  EXPECT_EQ(link.max_datagram_size(), 700u);
  EXPECT_EQ(link.remote_address(), pair.first->remote_address());
  EXPECT_EQ(link.quic(), nullptr);

  std::vector<uint8_t> large = numbered(0);
  large.resize(701);
  EXPECT_EQ(link.send_datagram(large).error(), net::SendDatagramError::TooLarge);
  for (uint32_t n = 0; n < 50; ++n) ASSERT_TRUE(link.send_datagram(numbered(n)).has_value());
  link.flush();
  std::vector<uint32_t> arrived = read(*pair.second, 50);
  const std::vector<uint32_t> in_order = [] {
    std::vector<uint32_t> all(50);
    for (uint32_t n = 0; n < 50; ++n) all[n] = n;
    return all;
  }();
  EXPECT_NE(arrived, in_order);  // window 3 with this seed reorders
  std::sort(arrived.begin(), arrived.end());
  EXPECT_EQ(arrived, in_order);

  link.set_datagram_size(1300);
  EXPECT_EQ(link.max_datagram_size(), 1300u);
  std::vector<uint8_t> beyond_inner = numbered(99);
  beyond_inner.resize(1250);  // the in-memory connection takes up to 1,200 bytes
  EXPECT_TRUE(link.send_datagram(beyond_inner).has_value());
  link.flush();
  EXPECT_EQ(link.counts().forward_failed, 1u);

  link.set_loss(1.0);
  for (uint32_t n = 0; n < 20; ++n) ASSERT_TRUE(link.send_datagram(numbered(n)).has_value());
  link.flush();
  EXPECT_EQ(link.counts().dropped, 20u);

  link.close(7, "done");
  EXPECT_TRUE(pair.first->close_reason().has_value());
  EXPECT_EQ(link.send_datagram(numbered(1)).error(), net::SendDatagramError::ConnectionLost);
}

}  // namespace
}  // namespace velm::core::testing
