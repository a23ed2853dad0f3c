#include "event_stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velm::bridge {
namespace {

// Records what a stream's callback receives: the passwords of OneTimePasswordChanged events
// and "<end>" for the end-of-stream call.
struct Recorder {
  std::mutex lock;
  std::vector<std::string> calls;
  StreamTable* table = nullptr;
  uint64_t close_on = 0;  // closes this stream from inside the callback when set

  static void on_event(void* ctx, const uint8_t* bytes, size_t len) {
    auto* self = static_cast<Recorder*>(ctx);
    {
      std::lock_guard guard(self->lock);
      if (bytes == nullptr) {
        self->calls.push_back("<end>");
      } else {
        wire::BridgeEvent event;
        event.ParseFromArray(bytes, static_cast<int>(len));
        self->calls.push_back(event.one_time_password_changed().password());
      }
    }
    if (self->close_on != 0) self->table->close(self->close_on);
  }

  std::vector<std::string> seen() {
    std::lock_guard guard(lock);
    return calls;
  }
};

wire::BridgeEvent password_event(const std::string& password) {
  wire::BridgeEvent event;
  event.mutable_one_time_password_changed()->set_password(password);
  return event;
}

TEST(EventStream, DeliversInOrderThenOneEndNoticeWhenTheLastHolderGoes) {
  StreamTable table;
  Recorder recorder;
  const uint64_t number = table.open(Recorder::on_event, &recorder);
  EventSink first = table.sink(number);
  EventSink second = table.sink(number);  // the same holder
  EXPECT_TRUE(first.add(password_event("1")));
  EXPECT_TRUE(second.add(password_event("2")));
  first.release();
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"1", "2"}));
  second.release();
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"1", "2", "<end>"}));
  // An ended stream gives only refusing sinks, and no second notice.
  EventSink later = table.sink(number);
  EXPECT_FALSE(later.add(password_event("3")));
  later.release();
  EXPECT_EQ(recorder.seen().size(), 3u);
}

TEST(EventStream, AfterCloseNothingIsDeliveredNotEvenTheEndNotice) {
  StreamTable table;
  Recorder recorder;
  const uint64_t number = table.open(Recorder::on_event, &recorder);
  EventSink sink = table.sink(number);
  EXPECT_TRUE(sink.add(password_event("1")));
  table.close(number);
  EXPECT_FALSE(sink.add(password_event("2")));
  sink.release();
  EXPECT_EQ(recorder.seen(), std::vector<std::string>{"1"});
  table.close(number);  // a second close is ignored
}

TEST(EventStream, UnknownAndClosedNumbersGiveRefusingSinks) {
  StreamTable table;
  Recorder recorder;
  const uint64_t number = table.open(Recorder::on_event, &recorder);
  table.close(number);
  for (const uint64_t n : {number, uint64_t{0}, number + 100}) {
    EventSink sink = table.sink(n);
    EXPECT_FALSE(sink.add(password_event("x"))) << n;
  }
  EXPECT_FALSE(EventSink().add(password_event("x")));
  EXPECT_TRUE(recorder.seen().empty());
  EXPECT_NE(table.open(Recorder::on_event, &recorder), number);  // numbers are not reused
}

TEST(EventStream, CloseFromInsideItsOwnCallbackReturnsAndStopsDelivery) {
  StreamTable table;
  Recorder recorder;
  recorder.table = &table;
  const uint64_t number = table.open(Recorder::on_event, &recorder);
  recorder.close_on = number;
  EventSink sink = table.sink(number);
  auto added = std::async(std::launch::async, [&] { return sink.add(password_event("1")); });
  ASSERT_EQ(added.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "close from inside the callback deadlocked";
  EXPECT_TRUE(added.get());
  EXPECT_FALSE(sink.add(password_event("2")));
  EXPECT_EQ(recorder.seen(), std::vector<std::string>{"1"});
}

TEST(EventStream, CloseWaitsForACallbackInFlight) {
  StreamTable table;
  struct Blocking {
    std::promise<void> entered;
    std::shared_future<void> release;
    std::atomic<bool> returned{false};
  } blocking;
  std::promise<void> release;
  blocking.release = release.get_future().share();
  const auto on_event = [](void* ctx, const uint8_t* bytes, size_t) {
    auto* b = static_cast<Blocking*>(ctx);
    if (bytes == nullptr) return;
    b->entered.set_value();
    b->release.wait();
    b->returned = true;
  };
  const uint64_t number = table.open(on_event, &blocking);
  EventSink sink = table.sink(number);
  std::thread adder([&] { sink.add(password_event("1")); });
  blocking.entered.get_future().wait();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    table.close(number);
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed.load()) << "close returned while the callback still ran";
  release.set_value();
  closer.join();
  adder.join();
  EXPECT_TRUE(blocking.returned.load());
  EXPECT_TRUE(closed.load());
}

}  // namespace
}  // namespace velm::bridge
