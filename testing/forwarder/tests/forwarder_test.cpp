#include "velm/testing/udp_forwarder.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/thread_pool.hpp>

#include "relay/tests/loopback_socket.hpp"

namespace velm::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(DropRule, AppliesTheKnobsInArrivalOrder) {
  const Clock::time_point now = Clock::now();
  struct Case {
    const char* name;
    ForwarderKnobs knobs;
    std::vector<bool> dropped;  // for datagrams arriving at `now`, in order
  };
  const Case cases[] = {
      {"no knobs pass everything", {}, {false, false, false}},
      {"the first two are dropped", {0ms, 2, {}, 0}, {true, true, false, false}},
      {"shut until later", {0ms, 0, now + 1ms, 0}, {true, true}},
      {"opened a moment ago", {0ms, 0, now, 0}, {false}},
      {"certain loss", {0ms, 0, {}, 1}, {true, true, true}},
      {"the first drops and a shut path both drop", {0ms, 1, now + 1ms, 0}, {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DropRule rule(7);
    for (std::size_t i = 0; i < c.dropped.size(); ++i) {
      EXPECT_EQ(rule.drop(c.knobs, now), c.dropped[i]) << "datagram " << i;
    }
  }
}

TEST(DropRule, RandomLossFollowsTheProbabilityAndTheSeed) {
  ForwarderKnobs knobs;
  knobs.drop_probability = 0.25;
  DropRule first(42), again(42), other(43);
  std::vector<bool> first_run, other_run;
  int dropped = 0;
  for (int i = 0; i < 4000; ++i) {
    const bool d = first.drop(knobs, Clock::now());
    EXPECT_EQ(again.drop(knobs, Clock::now()), d) << "the same seed repeats the same run";
    first_run.push_back(d);
    other_run.push_back(other.drop(knobs, Clock::now()));
    dropped += d ? 1 : 0;
  }
  // 4000 draws at 0.25: the standard deviation is about 27, so 800..1200 holds with room.
  EXPECT_GT(dropped, 800);
  EXPECT_LT(dropped, 1200);
  EXPECT_NE(first_run, other_run);
}

// A forwarder on loopback in front of a target socket that the test answers from.
class ForwarderLoopback : public ::testing::Test {
 protected:
  void start(ForwarderKnobs knobs = {}, std::chrono::milliseconds lifetime = 60s) {
    ForwarderOptions options;
    options.listen = LoopbackSocket::Endpoint(asio::ip::make_address("127.0.0.1"), 0);
    options.target = target.address();
    options.lifetime = lifetime;
    forwarder = UdpForwarder::start(pool.get_executor(), options, knobs).value();
  }
  void TearDown() override {
    forwarder.reset();
    pool.join();
  }

  // Sends `payload` from `client`; true when the target receives it unchanged.
  bool reaches_target(LoopbackSocket& client, const std::vector<uint8_t>& payload,
                      std::chrono::milliseconds limit = 2s) {
    client.send(payload, forwarder->address());
    const auto got = target.receive(limit);
    if (!got) return false;
    back_address = got->from;
    return got->bytes == payload;
  }

  asio::thread_pool pool{2};
  LoopbackSocket target, client, second_client;
  std::unique_ptr<UdpForwarder> forwarder;
  LoopbackSocket::Endpoint back_address;
};

TEST_F(ForwarderLoopback, CarriesAnswersBackToTheClientThatSentLast) {
  start();
  ASSERT_TRUE(reaches_target(client, {1, 2, 3}));
  const std::vector<uint8_t> answer(1300, 0x5A);
  target.send(answer, back_address);
  auto got = client.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, answer);
  EXPECT_EQ(got->from, forwarder->address());

  // Another client takes over the answers.
  ASSERT_TRUE(reaches_target(second_client, {4}));
  target.send(std::vector<uint8_t>{5}, back_address);
  got = second_client.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, std::vector<uint8_t>{5});
  EXPECT_FALSE(client.receive(50ms));

  // Only the target's datagrams count as answers.
  client.send(std::vector<uint8_t>{6}, back_address);
  EXPECT_FALSE(second_client.receive(50ms));

  const ForwarderCounters counts = forwarder->counters();
  EXPECT_EQ(counts.to_target, 2u);
  EXPECT_EQ(counts.to_client, 2u);
  EXPECT_EQ(counts.dropped, 1u);
}

TEST_F(ForwarderLoopback, DelaysAndDropsTheFirstDatagrams) {
  ForwarderKnobs knobs;
  knobs.drop_first = 2;
  knobs.delay = 200ms;
  start(knobs);
  EXPECT_FALSE(reaches_target(client, {1}, 300ms));
  EXPECT_FALSE(reaches_target(client, {2}, 300ms));
  const auto sent = Clock::now();
  ASSERT_TRUE(reaches_target(client, {3}));
  EXPECT_GE(Clock::now() - sent, 200ms);

  // The delay holds for answers too, and changes take effect at once.
  forwarder->configure([](ForwarderKnobs& k) { k.delay = 0ms; });
  target.send(std::vector<uint8_t>{4}, back_address);
  ASSERT_TRUE(client.receive());
  EXPECT_EQ(forwarder->counters().dropped, 2u);
}

TEST_F(ForwarderLoopback, StaysShutUntilItOpens) {
  start();
  forwarder->open_after(300ms);
  EXPECT_FALSE(reaches_target(client, {1}, 100ms));
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(reaches_target(client, {2}));
  forwarder->configure([](ForwarderKnobs& k) { k.drop_probability = 1; });
  EXPECT_FALSE(reaches_target(client, {3}, 100ms));
  EXPECT_EQ(forwarder->counters().dropped, 2u);
}

TEST_F(ForwarderLoopback, EndsAfterItsLifetime) {
  start({}, 100ms);
  const auto deadline = Clock::now() + 5s;
  while (!forwarder->stopped() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(forwarder->stopped());
  EXPECT_FALSE(reaches_target(client, {1}, 200ms));
}

}  // namespace
}  // namespace velm::testing
