#include "velm/media/blocking_channel.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace velm::media {
namespace {

using namespace std::chrono_literals;

TEST(BlockingChannel, TheReceiverTakesWhatWasSentBeforeItSeesTheClose) {
  auto [sender, receiver] = make_blocking_channel<std::unique_ptr<int>>();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.send(std::make_unique<int>(i)));
  { auto dropped = std::move(sender); }
  EXPECT_FALSE(receiver.closed());
  for (int i = 0; i < 3; ++i) {
    auto value = receiver.receive();
    ASSERT_TRUE(value);
    EXPECT_EQ(**value, i);
  }
  EXPECT_TRUE(receiver.closed());
  EXPECT_FALSE(receiver.receive());
  EXPECT_FALSE(receiver.receive_for(1h));
}

TEST(BlockingChannel, SendingFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_blocking_channel<int>();
  ASSERT_TRUE(sender.send(1));
  EXPECT_TRUE(sender.receiver_alive());
  { auto dropped = std::move(receiver); }
  EXPECT_FALSE(sender.receiver_alive());
  EXPECT_FALSE(sender.send(2));
}

TEST(BlockingChannel, AnOpenEmptyChannelTimesOutWithoutClosing) {
  auto [sender, receiver] = make_blocking_channel<int>();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(receiver.receive_for(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);
  EXPECT_FALSE(receiver.try_receive());
  EXPECT_FALSE(receiver.closed());
}

TEST(BlockingChannel, AWaitingReceiverWakesForAValueAndForTheClose) {
  auto [sender, receiver] = make_blocking_channel<int>();
  auto waiting = std::async(std::launch::async, [&receiver = receiver] {
    auto first = receiver.receive();
    auto second = receiver.receive();
    return std::make_pair(first, second);
  });
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(sender.send(5));
  std::this_thread::sleep_for(10ms);
  { auto dropped = std::move(sender); }
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  const auto [first, second] = waiting.get();
  EXPECT_EQ(first, 5);
  EXPECT_FALSE(second);
}

}  // namespace
}  // namespace velm::media
