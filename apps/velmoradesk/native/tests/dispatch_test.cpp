#include "dispatch.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "velm/bridge/strict_decode.hpp"

namespace velm::bridge {
namespace {

std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

struct Answer {
  wire::Reply reply;
  std::thread::id thread;
  std::string thread_name;
};

wire::Reply decode_reply(const std::string& bytes) {
  auto reply = decode_strict<wire::Reply>(as_bytes(bytes));
  EXPECT_TRUE(reply.has_value()) << "the dispatcher's reply does not decode";
  return reply.value_or(wire::Reply{});
}

// A dispatcher over test bodies, its own slot, streams and a one-thread pool ("velm-bridge").
class DispatchTest : public testing::Test {
 protected:
  void make(OperationBodies bodies) {
    dispatcher_.emplace(std::move(bodies), slot_, pool_, streams_);
  }

  // A stand-in core: bodies receive its address and never look inside.
  void start_core() { slot_.set(*reinterpret_cast<Core*>(&fake_core_)); }
  Core* fake_core() { return reinterpret_cast<Core*>(&fake_core_); }

  wire::Reply sync(Op op, const std::string& args = {}) {
    return decode_reply(dispatcher_->call_sync(static_cast<uint32_t>(op), as_bytes(args)));
  }
  wire::Reply sync_number(uint32_t op) { return decode_reply(dispatcher_->call_sync(op, {})); }

  Answer async_number(uint32_t op, const std::string& args = {}) {
    std::promise<Answer> promise;
    dispatcher_->call_async(op, as_bytes(args), [&promise](std::string reply) {
      promise.set_value({decode_reply(reply), std::this_thread::get_id(), current_thread_name()});
    });
    return promise.get_future().get();
  }
  Answer async(Op op, const std::string& args = {}) {
    return async_number(static_cast<uint32_t>(op), args);
  }

  // Runs after every job queued so far (the pool has one thread).
  void drain() {
    std::promise<void> done;
    pool_.post([&done] { done.set_value(); });
    done.get_future().get();
  }

  alignas(std::max_align_t) unsigned char fake_core_[16] = {};
  CoreSlot slot_;
  StreamTable streams_;
  WorkerPool pool_{1, "velm-bridge"};
  std::optional<Dispatcher> dispatcher_;
};

std::string fault_of(const wire::Reply& reply) {
  return reply.has_fault() ? reply.fault().message() : "<no fault>";
}

TEST_F(DispatchTest, AStartThatCannotRunStillReleasesItsStream) {
  make(coreless_bodies());
  std::atomic<int> ends = 0;
  wire::StartArgs args;
  args.set_events(streams_.open(
      [](void* ctx, const uint8_t* bytes, size_t) {
        if (bytes == nullptr) ++*static_cast<std::atomic<int>*>(ctx);
      },
      &ends));
  EXPECT_EQ(fault_of(async(Op::start, encode(args)).reply),
            "start is not available in this library");
  EXPECT_EQ(ends.load(), 1);
}

TEST_F(DispatchTest, BeforeStartEveryOperationAnswersByItsFailureForm) {
  make(coreless_bodies());
  for (uint32_t number = 0; number < kOpCount; ++number) {
    const OpInfo op = kOps[number];
    SCOPED_TRACE(std::string(op.name));
    const wire::Reply reply =
        op.way == Way::Sync ? sync_number(number) : async_number(number).reply;
    if (op.name == "start") {
      // No start body in a library without the core.
      EXPECT_EQ(fault_of(reply), "start is not available in this library");
      continue;
    }
    switch (op.failure) {
      case Failure::None:
      case Failure::Never:
        ASSERT_TRUE(reply.has_value()) << fault_of(reply);
        break;
      case Failure::ErrorText:
        EXPECT_EQ(reply.error(), "the core has not been started");
        break;
      case Failure::ConnectError:
        ASSERT_TRUE(reply.has_connect_error());
        EXPECT_EQ(reply.connect_error().failed().message(), "the core has not been started");
        break;
    }
  }
  // The neutral values are the results' defaults; default_permissions answers seven flags.
  const auto permissions = decode_strict<wire::DefaultPermissionsResult>(
      as_bytes(async(Op::default_permissions).reply.value()));
  ASSERT_TRUE(permissions.has_value());
  EXPECT_TRUE(permissions->has_permissions());
  EXPECT_EQ(encode(permissions->permissions()), "");
}

TEST_F(DispatchTest, BodiesReceiveTheCoreFromTheSlot) {
  OperationBodies bodies = coreless_bodies();
  Core* seen = nullptr;
  bodies.device_id = [&](Core& core, wire::DeviceIdArgs) {
    seen = &core;
    wire::DeviceIdResult result;
    result.set_device_id("123456789");
    return result;
  };
  make(std::move(bodies));
  EXPECT_EQ(sync(Op::device_id).value(), "");  // before start: the neutral value, no body
  EXPECT_EQ(seen, nullptr);
  start_core();
  const auto value = decode_strict<wire::DeviceIdResult>(as_bytes(sync(Op::device_id).value()));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->device_id(), "123456789");
  EXPECT_EQ(seen, fake_core());
  // A running core with no body for an operation answers with a fault report.
  EXPECT_EQ(fault_of(sync(Op::sessions)), "sessions is not available in this library");
}

TEST_F(DispatchTest, AnOperationThatThrowsGivesTheFaultReportAndDispatchGoesOn) {
  OperationBodies bodies = coreless_bodies();
  bodies.device_id = [](Core&, wire::DeviceIdArgs) -> wire::DeviceIdResult {
    throw std::logic_error("broken invariant");
  };
  bodies.sessions = [](Core&, wire::SessionsArgs) -> wire::SessionsResult {
    throw std::bad_alloc();
  };
  bodies.presence = [](Core&, wire::PresenceArgs, Completion<Op::presence>) { throw 7; };
  bodies.one_time_password = [](Core&, wire::OneTimePasswordArgs) {
    wire::OneTimePasswordResult result;
    result.set_password("246810");
    return result;
  };
  make(std::move(bodies));
  start_core();

  EXPECT_EQ(fault_of(sync(Op::device_id)), "internal fault in device_id: broken invariant");
  EXPECT_EQ(fault_of(sync(Op::sessions)), "internal fault in sessions: std::bad_alloc");
  EXPECT_EQ(fault_of(async(Op::presence).reply),
            "internal fault in presence: an exception that is not a std::exception");
  const auto value =
      decode_strict<wire::OneTimePasswordResult>(as_bytes(sync(Op::one_time_password).value()));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->password(), "246810");
}

TEST_F(DispatchTest, WrongWayAndUnknownNumbersAreFaults) {
  make(coreless_bodies());
  EXPECT_EQ(fault_of(sync(Op::presence)), "presence is not a synchronous operation");
  EXPECT_EQ(fault_of(sync(Op::init_app)), "init_app is not a synchronous operation");
  EXPECT_EQ(fault_of(async(Op::device_id).reply), "device_id is a synchronous operation");
  EXPECT_EQ(fault_of(sync_number(kOpCount)), "unknown operation " + std::to_string(kOpCount));
  EXPECT_EQ(fault_of(async_number(0xFFFFFFFF).reply), "unknown operation 4294967295");
  EXPECT_TRUE(sync(Op::device_id).has_value());
}

TEST_F(DispatchTest, MalformedArgumentsNeverReachTheBody) {
  OperationBodies bodies = coreless_bodies();
  int calls = 0;
  bodies.end_session = [&](Core&, wire::EndSessionArgs) {
    ++calls;
    return wire::EndSessionResult{};
  };
  make(std::move(bodies));
  start_core();
  wire::EndSessionArgs args;
  args.set_session_id("0aff0001020304050607080910203040");
  const std::string good = encode(args);
  const std::string cases[] = {
      good.substr(0, good.size() - 1),     // truncated
      good + std::string("\x10\x01", 2),   // an extra field
      std::string("\x0a\x02\xc3\x28", 4),  // invalid UTF-8
  };
  for (const auto& bytes : cases) {
    EXPECT_EQ(fault_of(sync(Op::end_session, bytes)).rfind("bad arguments for end_session: ", 0),
              0u);
  }
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(sync(Op::end_session, good).has_value());
  EXPECT_EQ(calls, 1);
}

TEST_F(DispatchTest, AsyncBodiesStartOnTheCallersThreadAndAnswerOnAPoolThread) {
  OperationBodies bodies = coreless_bodies();
  std::thread::id body_thread;
  bodies.rotate_one_time_password = [&](Core&, wire::RotateOneTimePasswordArgs,
                                        Completion<Op::rotate_one_time_password> done) {
    body_thread = std::this_thread::get_id();
    wire::RotateOneTimePasswordResult result;
    result.set_password("135790");
    done(result);  // answered inside the call: still delivered from the pool
  };
  make(std::move(bodies));
  start_core();
  const Answer answer = async(Op::rotate_one_time_password);
  EXPECT_EQ(body_thread, std::this_thread::get_id());
  EXPECT_NE(answer.thread, std::this_thread::get_id());
  EXPECT_EQ(answer.thread_name, "velm-bridge");
  ASSERT_TRUE(answer.reply.has_value());
  // Before start the immediate failure also comes from the pool.
  CoreSlot empty;
  Dispatcher before(coreless_bodies(), empty, pool_, streams_);
  std::promise<std::thread::id> replied;
  before.call_async(static_cast<uint32_t>(Op::presence), {},
                    [&](std::string) { replied.set_value(std::this_thread::get_id()); });
  EXPECT_NE(replied.get_future().get(), std::this_thread::get_id());
}

TEST_F(DispatchTest, ACompletionAnswersExactlyOnce) {
  OperationBodies bodies = coreless_bodies();
  bodies.set_permanent_password = [](Core&, wire::SetPermanentPasswordArgs,
                                     Completion<Op::set_permanent_password>) {
    // Dropped without an answer.
  };
  bodies.shutdown = [](Core&, wire::ShutdownArgs, Completion<Op::shutdown> done) {
    done(wire::ShutdownResult{});
    done(wire::ShutdownResult{});
  };
  make(std::move(bodies));
  start_core();
  EXPECT_EQ(fault_of(async(Op::set_permanent_password).reply),
            "set_permanent_password ended without an answer");

  std::atomic<int> replies = 0;
  dispatcher_->call_async(static_cast<uint32_t>(Op::shutdown), {}, [&](std::string) { ++replies; });
  drain();
  EXPECT_EQ(replies.load(), 1);
}

TEST_F(DispatchTest, StartGetsTheStreamsSinkAndAFailedStartReleasesIt) {
  struct Seen {
    std::mutex lock;
    std::vector<std::string> calls;  // "event" or "end"
  } seen;
  const auto record = [](void* ctx, const uint8_t* bytes, size_t) {
    auto* s = static_cast<Seen*>(ctx);
    std::lock_guard guard(s->lock);
    s->calls.push_back(bytes == nullptr ? "end" : "event");
  };
  EventSink kept;
  OperationBodies bodies = coreless_bodies();
  bodies.start = [&](CoreSlot&, wire::StartArgs args,
                     EventSink sink) -> velm::expected<wire::StartResult, std::string> {
    if (args.config().server_key().empty()) {
      return velm::unexpected(std::string("the server key must be 64 hexadecimal characters"));
    }
    wire::BridgeEvent event;
    event.mutable_one_time_password_changed()->set_password("111222");
    EXPECT_TRUE(sink.add(event));
    kept = sink;
    return wire::StartResult{};
  };
  make(std::move(bodies));

  wire::StartArgs args;
  args.set_events(streams_.open(record, &seen));
  EXPECT_EQ(async(Op::start, encode(args)).reply.error(),
            "the server key must be 64 hexadecimal characters");
  {
    std::lock_guard guard(seen.lock);
    EXPECT_EQ(seen.calls, std::vector<std::string>{"end"});
    seen.calls.clear();
  }

  args.set_events(streams_.open(record, &seen));
  args.mutable_config()->set_server_key("k");
  EXPECT_TRUE(async(Op::start, encode(args)).reply.has_value());
  std::lock_guard guard(seen.lock);
  EXPECT_EQ(seen.calls, std::vector<std::string>{"event"});  // held: no end notice
}

}  // namespace
}  // namespace velm::bridge
