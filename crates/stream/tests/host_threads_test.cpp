// The live-thread tracking that lets an owner wait for host threads nothing joins.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "velm/stream/host/host_threads.hpp"

namespace velm::stream {
namespace {

using namespace std::chrono_literals;

TEST(HostThreads, AreCountedUntilTheirBodyAndWhatItHeldAreGone) {
  ASSERT_TRUE(wait_for_host_threads(10s));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::string> named;
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  auto thread =
      start_host_thread("velm-host-media-and-more", [released, &named, held = std::move(held)] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        named.set_value(name);
        released.wait();
      });
  ASSERT_TRUE(thread);
  thread->detach();
  EXPECT_EQ(named.get_future().get(), "velm-host-media");  // cut to 15 characters
  EXPECT_EQ(live_host_threads(), 1u);
  EXPECT_FALSE(wait_for_host_threads(20ms));

  release.set_value();
  ASSERT_TRUE(wait_for_host_threads(10s));
  EXPECT_EQ(live_host_threads(), 0u);
  // The captured state was released before the thread stopped counting.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace velm::stream
