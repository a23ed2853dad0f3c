// The interface itself: the real library loaded through the client, the way the UI loads it.
// This program links only the client; every test runs in a process (and network namespace)
// of its own.
#include <dlfcn.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velm/bridge/operations.hpp"
#include "velm/bridge/strict_decode.hpp"
#include "velm/bridge_client/bridge_client.hpp"
#include "velm_bridge.h"
#include "velm_bridge_fingerprint.h"

namespace velm::bridge_client {
namespace {

using velm::bridge::Op;

std::unique_ptr<BridgeClient> load_library() {
  auto client = BridgeClient::load(VELM_BRIDGE_LIBRARY);
  if (!client) ADD_FAILURE() << client.error();
  return client ? std::move(*client) : nullptr;
}

std::string show(const std::string& s) { return '"' + s + '"'; }
std::string show(bool b) { return b ? "true" : "false"; }
std::string show(const Nothing&) { return "nothing"; }
std::string show(const std::vector<std::string>& list) {
  std::string out = "[";
  for (const auto& s : list) out += (out.size() > 1 ? "," : "") + show(s);
  return out + "]";
}
std::string show(const std::vector<BridgeSession>& list) {
  return "[" + std::to_string(list.size()) + " sessions]";
}
std::string show(const BridgePermissions& p) {
  std::string out;
  for (bool flag : {p.view, p.control, p.clipboard, p.files, p.audio, p.restart, p.chat}) {
    out += flag ? '1' : '0';
  }
  return "permissions " + out;
}
std::string show(const BridgeSession& s) { return "session " + s.session_id; }

std::string show(const CallFailure& f) {
  switch (f.kind) {
    case CallFailure::Kind::Error:
      return "error " + show(f.message);
    case CallFailure::Kind::ConnectError:
      if (f.connect_error && std::holds_alternative<connect_error::Failed>(*f.connect_error)) {
        return "connect error Failed " +
               show(std::get<connect_error::Failed>(*f.connect_error).message);
      }
      return "connect error of kind " +
             std::to_string(f.connect_error ? f.connect_error->index() : 99);
    case CallFailure::Kind::Fault:
      return "fault " + show(f.message);
    case CallFailure::Kind::Undecodable:
      return "undecodable " + show(f.message);
  }
  return "?";
}

template <class T>
std::string show(const CallResult<T>& result) {
  return result ? show(*result) : show(result.error());
}

constexpr std::string_view kNotStarted = "error \"the core has not been started\"";
const std::string kSessionId = "0aff0001020304050607080910203040";

TEST(BridgeInterface, TheClientProcessHoldsNoWireSchemasOfItsOwn) {
  // The library holds the wire protocol's full-runtime schemas; the same file registered from
  // this program too would abort at load. Before loading, libprotobuf knows none of them.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  EXPECT_EQ(pool->FindFileByName("velm/proto/common.proto"), nullptr);
  EXPECT_EQ(pool->FindMessageTypeByName("velm.proto.Permissions"), nullptr);
  auto client = load_library();
  ASSERT_TRUE(client);
  EXPECT_EQ(show(client->device_id()), "\"\"");
}

TEST(BridgeInterface, FingerprintsOfBothHalvesAgree) {
  auto client = load_library();
  ASSERT_TRUE(client);
  EXPECT_EQ(BridgeClient::fingerprint(), VELM_BRIDGE_API_FINGERPRINT);
}

TEST(BridgeInterface, ALibraryWithAnotherFingerprintIsRefusedBeforeAnyOtherCall) {
  // Every other entry of that library aborts: reaching the assertion shows none was called.
  auto client = BridgeClient::load(VELM_BRIDGE_STALE_LIBRARY);
  ASSERT_FALSE(client.has_value());
  EXPECT_NE(client.error().find("the two halves are out of step"), std::string::npos)
      << client.error();
}

TEST(BridgeInterface, AMissingLibraryFailsWithTheLoadersText) {
  auto client = BridgeClient::load("/nonexistent/libvelm_bridge.so");
  ASSERT_FALSE(client.has_value());
  EXPECT_NE(client.error().find("/nonexistent/libvelm_bridge.so"), std::string::npos);
}

TEST(BridgeInterface, BeforeStartEveryOperationAnswersItsNeutralValue) {
  auto client = load_library();
  ASSERT_TRUE(client);
  const BridgePermissions all{true, true, true, true, true, true, true};
  struct Case {
    std::string_view op;
    std::function<std::string()> call;
    std::string expected;
  };
  const Case cases[] = {
      {"default_permissions", [&] { return show(client->default_permissions_wait()); },
       "permissions 0000000"},
      {"cancel_connect", [&] { return show(client->cancel_connect()); }, "nothing"},
      {"connect", [&] { return show(client->connect_wait("123456789", "pw", all, false)); },
       "connect error Failed \"the core has not been started\""},
      {"device_id", [&] { return show(client->device_id()); }, "\"\""},
      {"end_session", [&] { return show(client->end_session(kSessionId)); }, "nothing"},
      {"has_permanent_password", [&] { return show(client->has_permanent_password()); }, "false"},
      {"init_app", [&] { return show(client->init_app_wait()); }, "nothing"},
      {"input_global_action", [&] { return show(client->input_global_action(kSessionId, 3)); },
       "nothing"},
      {"input_key", [&] { return show(client->input_key(kSessionId, 4, true)); }, "nothing"},
      {"input_pointer_button",
       [&] { return show(client->input_pointer_button(kSessionId, 1, true, 0.5, 0.5)); },
       "nothing"},
      {"input_pointer_move", [&] { return show(client->input_pointer_move(kSessionId, 0.1, 0.9)); },
       "nothing"},
      {"input_scroll", [&] { return show(client->input_scroll(kSessionId, -3, 2, true)); },
       "nothing"},
      {"input_text", [&] { return show(client->input_text(kSessionId, "h\xC3\xA9llo")); },
       "nothing"},
      {"one_time_password", [&] { return show(client->one_time_password()); }, "\"\""},
      {"open_viewer", [&] { return show(client->open_viewer(kSessionId)); },
       std::string(kNotStarted)},
      {"presence", [&] { return show(client->presence_wait({"123456789"})); },
       std::string(kNotStarted)},
      {"respond", [&] { return show(client->respond(kSessionId, true, all)); }, "false"},
      {"rotate_one_time_password", [&] { return show(client->rotate_one_time_password_wait()); },
       std::string(kNotStarted)},
      {"sessions", [&] { return show(client->sessions()); }, "[0 sessions]"},
      {"set_permanent_password",
       [&] { return show(client->set_permanent_password_wait("long enough")); },
       std::string(kNotStarted)},
      {"set_quality", [&] { return show(client->set_quality(kSessionId, "bestSpeed")); }, "false"},
      {"shutdown", [&] { return show(client->shutdown_wait()); }, "nothing"},
  };
  size_t covered = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), c.expected) << c.op;
    ++covered;
  }
  // Every operation but start (which has no before-start value) is in the table.
  EXPECT_EQ(covered, velm::bridge::kOpCount - 1);
  // shutdown did nothing: the library still answers as before start.
  EXPECT_EQ(show(client->device_id()), "\"\"");
}

TEST(BridgeInterface, MalformedInputGivesTheFaultReportAndTheNextCallWorks) {
  auto client = load_library();
  ASSERT_TRUE(client);
  velm::bridge::wire::EndSessionArgs end_session;
  end_session.set_session_id(kSessionId);
  const std::string good = velm::bridge::encode(end_session);
  velm::bridge::wire::ConnectArgs connect;
  connect.set_device_id("123456789");
  connect.set_password("secret");
  const std::string connect_args = velm::bridge::encode(connect);

  const auto sync_op = [&](Op op, std::string args) {
    return show(client->call_sync_raw(static_cast<uint32_t>(op), args));
  };
  const auto async_op = [&](uint32_t op, std::string args) {
    return show(client->call_async_raw_wait(op, args));
  };
  struct Case {
    const char* what;
    std::function<std::string()> call;
    std::string fault_begins;
  };
  const Case cases[] = {
      {"truncated arguments", [&] { return sync_op(Op::end_session, good.substr(0, 10)); },
       "fault \"bad arguments for end_session: truncated"},
      {"an extra field", [&] { return sync_op(Op::end_session, good + "\x10\x01"); },
       "fault \"bad arguments for end_session: unknown field 2"},
      {"invalid UTF-8 in a text",
       [&] { return sync_op(Op::end_session, std::string("\x0a\x02\xc3\x28", 4)); },
       "fault \"bad arguments for end_session: invalid UTF-8"},
      {"truncated arguments of an asynchronous call",
       [&] {
         return async_op(static_cast<uint32_t>(Op::connect),
                         connect_args.substr(0, connect_args.size() - 2));
       },
       "fault \"bad arguments for connect: truncated"},
      {"an unknown field inside a record argument",
       [&] {
         // respond's granted permissions carry a field that BridgePermissions does not know.
         return sync_op(Op::respond, std::string("\x1a\x02\x40\x01", 4));
       },
       "fault \"bad arguments for respond: unknown field 8"},
      {"an unknown operation number", [&] { return async_op(4000, ""); },
       "fault \"unknown operation 4000"},
      {"an unknown operation number, synchronously",
       [&] { return show(client->call_sync_raw(velm::bridge::kOpCount, "")); },
       "fault \"unknown operation"},
      {"a synchronous operation called the asynchronous way",
       [&] { return async_op(static_cast<uint32_t>(Op::device_id), ""); },
       "fault \"device_id is a synchronous operation"},
      {"an asynchronous operation called synchronously", [&] { return sync_op(Op::presence, ""); },
       "fault \"presence is not a synchronous operation"},
  };
  for (const auto& c : cases) {
    const std::string answer = c.call();
    EXPECT_EQ(answer.rfind(c.fault_begins, 0), 0u) << c.what << ": " << answer;
    EXPECT_EQ(show(client->device_id()), "\"\"") << "after " << c.what;
  }
}

TEST(BridgeInterface, TheEntryPointsTakeNullBytesOnlyWithLengthZero) {
  ASSERT_TRUE(load_library());
  // The entry points themselves, as a C caller sees them.
  void* library = dlopen(VELM_BRIDGE_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(library, nullptr);
  auto* call_sync = reinterpret_cast<decltype(&velm_call_sync)>(dlsym(library, "velm_call_sync"));
  auto* call_async =
      reinterpret_cast<decltype(&velm_call_async)>(dlsym(library, "velm_call_async"));
  auto* buffer_free =
      reinterpret_cast<decltype(&velm_buffer_free)>(dlsym(library, "velm_buffer_free"));
  ASSERT_TRUE(call_sync && call_async && buffer_free);
  const auto reply_of = [&](velm_buffer buffer) {
    auto reply = velm::bridge::decode_strict<velm::bridge::wire::Reply>({buffer.data, buffer.len});
    buffer_free(buffer);
    return reply.value_or(velm::bridge::wire::Reply{});
  };
  const auto device_id = static_cast<uint32_t>(Op::device_id);

  EXPECT_TRUE(reply_of(call_sync(device_id, nullptr, 0)).has_value());
  EXPECT_EQ(reply_of(call_sync(device_id, nullptr, 5)).fault().message(),
            "arguments missing: a length without bytes");

  std::promise<std::string> answered;
  call_async(
      static_cast<uint32_t>(Op::presence), nullptr, 3,
      [](void* ctx, const uint8_t* bytes, size_t len) {
        auto reply = velm::bridge::decode_strict<velm::bridge::wire::Reply>({bytes, len});
        static_cast<std::promise<std::string>*>(ctx)->set_value(reply ? reply->fault().message()
                                                                      : "undecodable");
      },
      &answered);
  EXPECT_EQ(answered.get_future().get(), "arguments missing: a length without bytes");
  call_async(device_id, nullptr, 0, nullptr, nullptr);  // no reply address: nothing happens
  buffer_free(velm_buffer{nullptr, 0});
  EXPECT_TRUE(reply_of(call_sync(device_id, nullptr, 0)).has_value());
}

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(BridgeInterface, AsyncRepliesComeOnALibraryThread) {
  auto client = load_library();
  ASSERT_TRUE(client);
  struct Where {
    std::thread::id id;
    std::string name;
  };
  const auto where_of = [&](auto start) {
    std::promise<Where> promise;
    start([&promise](auto) { promise.set_value({std::this_thread::get_id(), thread_name()}); });
    return promise.get_future().get();
  };
  // Immediate failures, a pool job and an operation that needs no core.
  const Where replies[] = {
      where_of([&](auto done) { client->presence({"1"}, done); }),
      where_of([&](auto done) { client->default_permissions(done); }),
      where_of([&](auto done) { client->shutdown(done); }),
      where_of([&](auto done) { client->call_async_raw(4000, "", done); }),
  };
  for (const auto& where : replies) {
    EXPECT_NE(where.id, std::this_thread::get_id());
    EXPECT_EQ(where.name, "velm-bridge");
  }
}

TEST(BridgeInterface, EventStreamsOpenAndCloseWithoutDelivering) {
  auto client = load_library();
  ASSERT_TRUE(client);
  std::atomic<int> calls = 0;
  EventStream::Callbacks callbacks;
  callbacks.on_event = [&](const BridgeEvent&) { ++calls; };
  callbacks.on_end = [&] { ++calls; };
  auto first = client->open_event_stream(callbacks);
  auto second = client->open_event_stream(callbacks);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE((*first)->number(), 0u);
  EXPECT_NE((*first)->number(), (*second)->number());
  (*first)->close();
  (*first)->close();
  second->reset();
  EXPECT_EQ(calls.load(), 0);
}

TEST(BridgeInterface, AFailedStartEndsItsEventStreamUnlessClosedFirst) {
  auto client = load_library();
  ASSERT_TRUE(client);
  struct Seen {
    std::mutex lock;
    int events = 0;
    int ends = 0;
  };
  const auto stream_into = [&](Seen& seen) {
    EventStream::Callbacks callbacks;
    callbacks.on_event = [&seen](const BridgeEvent&) {
      std::lock_guard guard(seen.lock);
      ++seen.events;
    };
    callbacks.on_end = [&seen] {
      std::lock_guard guard(seen.lock);
      ++seen.ends;
    };
    auto stream = client->open_event_stream(std::move(callbacks));
    EXPECT_TRUE(stream.has_value());
    return std::move(*stream);
  };
  BridgeConfig config;
  config.data_dir = "/nonexistent/velm-bridge-test";
  config.server = "127.0.0.1:1";
  config.server_key = "not a key";

  Seen open_seen;
  auto open_stream = stream_into(open_seen);
  EXPECT_FALSE(client->start_wait(config, *open_stream).has_value());
  {
    std::lock_guard guard(open_seen.lock);
    EXPECT_EQ(open_seen.ends, 1);
    EXPECT_EQ(open_seen.events, 0);
  }

  Seen closed_seen;
  auto closed_stream = stream_into(closed_seen);
  closed_stream->close();
  EXPECT_FALSE(client->start_wait(config, *closed_stream).has_value());
  std::lock_guard guard(closed_seen.lock);
  EXPECT_EQ(closed_seen.ends, 0);
  EXPECT_EQ(closed_seen.events, 0);
}

[[noreturn]] void previous_terminate_handler() {
  std::fputs("previous handler reached\n", stderr);
  std::fflush(stderr);
  std::_Exit(3);
}

TEST(BridgeInterfaceDeathTest, InitAppTracesAFatalErrorThenCallsThePreviousHandler) {
  EXPECT_EXIT(
      {
        std::set_terminate(previous_terminate_handler);
        auto client = BridgeClient::load(VELM_BRIDGE_LIBRARY);
        if (!client || !(*client)->init_app_wait() || !(*client)->init_app_wait()) std::_Exit(1);
        std::terminate();
      },
      testing::ExitedWithCode(3), "stack trace:(.|\n)*previous handler reached");
}

}  // namespace
}  // namespace velm::bridge_client
