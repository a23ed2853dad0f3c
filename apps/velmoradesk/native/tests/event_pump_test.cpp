// The event pump over a test core: the conversion of every engine event, the host streams of
// controlled sessions (through a recording starter) and the pump's two ends.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "engine_fixture.hpp"
#include "event_pump.hpp"
#include "support/session_fixture.hpp"
#include "support/test_core.hpp"
#include "velm/core/state/session_id.hpp"

namespace velm::bridge {
namespace {

using namespace std::chrono_literals;
using velm::core::EngineEvent;
using velm::core::testing::eventually;
using velm::core::testing::session_id_of;
using velm::core::testing::snapshot_of;
using testing::EventRecorder;
using testing::register_session;

std::string hex_of(uint8_t seed) { return velm::core::session_id_hex(session_id_of(seed)); }

TEST(EventConversion, EveryEngineEventAsTheUiReadsIt) {
  velm::proto::Permissions requested;
  requested.set_view(true);
  requested.set_files(true);
  struct Case {
    std::string what;
    EngineEvent event;
    std::string expected;  // the bridge event's text form; empty: no event
  };
  const auto text = [](const std::function<void(wire::BridgeEvent&)>& fill) {
    wire::BridgeEvent e;
    fill(e);
    return e.SerializeAsString();
  };
  const Case cases[] = {
      {"connecting", {EngineEvent::Status{velm::core::RendezvousStatus::connecting()}},
       text([](auto& e) { e.mutable_status()->mutable_connecting(); })},
      {"online", {EngineEvent::Status{velm::core::RendezvousStatus::online(100000006)}},
       text([](auto& e) { e.mutable_status()->mutable_online()->set_device_id("100000006"); })},
      {"offline 1.9999 s",
       {EngineEvent::Status{velm::core::RendezvousStatus::offline(
           std::chrono::duration_cast<velm::core::Millis>(1999900us))}},
       text([](auto& e) { e.mutable_status()->mutable_offline()->set_retry_in_ms(1999); })},
      {"blocked", {EngineEvent::Status{velm::core::RendezvousStatus::blocked()}},
       text([](auto& e) { e.mutable_status()->mutable_blocked(); })},
      {"update required", {EngineEvent::Status{velm::core::RendezvousStatus::update_required()}},
       text([](auto& e) { e.mutable_status()->mutable_update_required(); })},
      {"incoming request",
       {EngineEvent::IncomingRequest{session_id_of(1), 100000006, "desk",
                                     velm::proto::DevicePlatform::Macos, requested, "123 456",
                                     60s}},
       text([&](auto& e) {
         auto& r = *e.mutable_incoming_request();
         r.set_session_id(hex_of(1));
         r.set_controller_id("100000006");
         r.set_controller_name("desk");
         r.set_platform("macos");
         r.mutable_requested()->set_view(true);
         r.mutable_requested()->set_files(true);
         r.set_sas("123 456");
         r.set_expires_in_ms(60000);
       })},
      {"incoming withdrawn", {EngineEvent::IncomingWithdrawn{session_id_of(2)}},
       text([](auto& e) { e.mutable_incoming_withdrawn()->set_session_id(hex_of(2)); })},
      {"awaiting approval", {EngineEvent::AwaitingApproval{session_id_of(3), "654 321"}},
       text([](auto& e) {
         e.mutable_awaiting_approval()->set_session_id(hex_of(3));
         e.mutable_awaiting_approval()->set_sas("654 321");
       })},
      {"session ended", {EngineEvent::SessionEnded{session_id_of(4), velm::proto::SessionEndCode::LocalDisconnect}},
       text([](auto& e) {
         e.mutable_session_ended()->set_session_id(hex_of(4));
         e.mutable_session_ended()->set_reason("localDisconnect");
       })},
      {"session ended remotely",
       {EngineEvent::SessionEnded{session_id_of(4), velm::proto::SessionEndCode::RemoteDisconnect}},
       text([](auto& e) {
         e.mutable_session_ended()->set_session_id(hex_of(4));
         e.mutable_session_ended()->set_reason("remoteDisconnect");
       })},
      {"password", {EngineEvent::OneTimePasswordChanged{"ab12cd"}},
       text([](auto& e) { e.mutable_one_time_password_changed()->set_password("ab12cd"); })},
      {"server notice", {EngineEvent::ServerNotice{}}, ""},
  };
  for (const auto& c : cases) {
    auto converted = to_bridge_event(c.event);
    EXPECT_EQ(converted ? converted->SerializeAsString() : std::string(), c.expected) << c.what;
  }
}

// Counts the streams a starter made and which are still held by the pump.
struct StreamLedger {
  std::mutex lock;
  std::vector<std::pair<velm::core::SessionId, std::weak_ptr<void>>> streams;
  std::vector<velm::stream::HostSettings> settings;

  HostStreamStarter starter() {
    return [this](const std::shared_ptr<velm::core::SessionHandle>& session,
                  const velm::stream::HostSettings& given) -> std::shared_ptr<void> {
      auto stream = std::make_shared<int>(0);
      std::lock_guard guard(lock);
      streams.emplace_back(session->info.lock()->session_id, stream);
      settings.push_back(given);
      return stream;
    };
  }
  size_t made() {
    std::lock_guard guard(lock);
    return streams.size();
  }
  size_t running() {
    std::lock_guard guard(lock);
    size_t n = 0;
    for (const auto& [id, stream] : streams) n += stream.expired() ? 0 : 1;
    return n;
  }
};

class EventPump : public velm::core::testing::TestCore {
 protected:
  EventPump() {
    number = table.open(EventRecorder::on_event, &recorder);
    pump = asio::co_spawn(runtime.get_executor(),
                          run_event_pump(std::move(core.events), core.shared, table.sink(number),
                                         ledger.starter()),
                          asio::use_future);
  }
  ~EventPump() override {
    // Ends the pump (its sink refuses from now on) before the pools stop.
    table.close(number);
    velm::core::emit_event(*core.shared, {EngineEvent::OneTimePasswordChanged{"last"}});
    EXPECT_EQ(pump.wait_for(10s), std::future_status::ready);
  }

  void emit(EngineEvent event) { velm::core::emit_event(*core.shared, std::move(event)); }
  bool delivered(size_t count) {
    return eventually([&] { return recorder.events().size() >= count; });
  }

  StreamTable table;
  EventRecorder recorder;
  StreamLedger ledger;
  uint64_t number = 0;
  std::future<void> pump;
};

TEST_F(EventPump, AControlledSessionGetsOneHostStreamWithTheBridgesSettings) {
  auto controlled = register_session(*core.shared, runtime.get_executor(),
                                     snapshot_of(session_id_of(1), velm::proto::PeerRole::Controlled));
  auto controller = register_session(*core.shared, runtime.get_executor(),
                                     snapshot_of(session_id_of(2), velm::proto::PeerRole::Controller));
  emit({EngineEvent::SessionStarted{snapshot_of(session_id_of(1), velm::proto::PeerRole::Controlled)}});
  emit({EngineEvent::SessionStarted{snapshot_of(session_id_of(2), velm::proto::PeerRole::Controller)}});
  // A controlled session no longer known gets no stream; its event still goes out.
  emit({EngineEvent::SessionStarted{snapshot_of(session_id_of(3), velm::proto::PeerRole::Controlled)}});
  ASSERT_TRUE(delivered(3));

  EXPECT_EQ(ledger.made(), 1u);
  EXPECT_EQ(ledger.running(), 1u);
  std::lock_guard guard(ledger.lock);
  EXPECT_EQ(ledger.streams[0].first, session_id_of(1));
  const velm::stream::HostSettings expected{std::nullopt, std::nullopt, 60, 16'000'000};
  EXPECT_EQ(ledger.settings[0], expected);
  const auto events = recorder.events();
  EXPECT_EQ(events[0].session_started().role(), "controlled");
  EXPECT_EQ(events[1].session_started().role(), "controller");
  EXPECT_EQ(events[2].session_started().session_id(), hex_of(3));
}

TEST_F(EventPump, AnEndedSessionsStreamIsReleasedByTheNextPruning) {
  auto first = register_session(*core.shared, runtime.get_executor(),
                                snapshot_of(session_id_of(1), velm::proto::PeerRole::Controlled));
  auto second = register_session(*core.shared, runtime.get_executor(),
                                 snapshot_of(session_id_of(2), velm::proto::PeerRole::Controlled));
  emit({EngineEvent::SessionStarted{snapshot_of(session_id_of(1), velm::proto::PeerRole::Controlled)}});
  emit({EngineEvent::SessionStarted{snapshot_of(session_id_of(2), velm::proto::PeerRole::Controlled)}});
  ASSERT_TRUE(delivered(2));
  EXPECT_EQ(ledger.running(), 2u);

  // An end event before the end is recorded keeps the stream until the next pruning.
  emit({EngineEvent::SessionEnded{session_id_of(1), velm::proto::SessionEndCode::RemoteDisconnect}});
  ASSERT_TRUE(delivered(3));
  EXPECT_EQ(ledger.running(), 2u);

  first.record_end(velm::proto::SessionEndCode::RemoteDisconnect);
  auto third = register_session(*core.shared, runtime.get_executor(),
                                snapshot_of(session_id_of(3), velm::proto::PeerRole::Controlled));
  emit({EngineEvent::SessionStarted{snapshot_of(session_id_of(3), velm::proto::PeerRole::Controlled)}});
  ASSERT_TRUE(delivered(4));
  EXPECT_EQ(ledger.made(), 3u);
  EXPECT_EQ(ledger.running(), 2u);

  // Any session's end event prunes every ended entry.
  second.record_end(velm::proto::SessionEndCode::LocalDisconnect);
  third.record_end(velm::proto::SessionEndCode::LocalDisconnect);
  emit({EngineEvent::SessionEnded{session_id_of(9), velm::proto::SessionEndCode::Timeout}});
  ASSERT_TRUE(delivered(5));
  EXPECT_EQ(ledger.running(), 0u);
  EXPECT_EQ(recorder.events()[4].session_ended().reason(), "timeout");
}

TEST_F(EventPump, ServerNoticesAreDroppedAndOrderIsKept) {
  emit({EngineEvent::OneTimePasswordChanged{"1"}});
  emit({EngineEvent::ServerNotice{}});
  emit({EngineEvent::OneTimePasswordChanged{"2"}});
  emit({EngineEvent::Status{velm::core::RendezvousStatus::connecting()}});
  ASSERT_TRUE(delivered(3));
  std::this_thread::sleep_for(50ms);
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].one_time_password_changed().password(), "1");
  EXPECT_EQ(events[1].one_time_password_changed().password(), "2");
  EXPECT_TRUE(events[2].status().has_connecting());
}

TEST_F(EventPump, AClosedStreamEndsThePumpAndStopsEveryHostStream) {
  auto first = register_session(*core.shared, runtime.get_executor(),
                                snapshot_of(session_id_of(1), velm::proto::PeerRole::Controlled));
  auto second = register_session(*core.shared, runtime.get_executor(),
                                 snapshot_of(session_id_of(2), velm::proto::PeerRole::Controlled));
  emit({EngineEvent::SessionStarted{snapshot_of(session_id_of(1), velm::proto::PeerRole::Controlled)}});
  emit({EngineEvent::SessionStarted{snapshot_of(session_id_of(2), velm::proto::PeerRole::Controlled)}});
  ASSERT_TRUE(delivered(2));
  EXPECT_EQ(ledger.running(), 2u);

  table.close(number);
  emit({EngineEvent::OneTimePasswordChanged{"refused"}});
  ASSERT_EQ(pump.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ledger.running(), 0u);
  // A controlled session that starts later gets no stream: nothing reads the channel.
  auto third = register_session(*core.shared, runtime.get_executor(),
                                snapshot_of(session_id_of(3), velm::proto::PeerRole::Controlled));
  emit({EngineEvent::SessionStarted{snapshot_of(session_id_of(3), velm::proto::PeerRole::Controlled)}});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ledger.made(), 2u);
  EXPECT_EQ(recorder.events().size(), 2u);
}

TEST_F(EventPump, AClosedChannelEndsThePumpAndStopsEveryHostStream) {
  auto first = register_session(*core.shared, runtime.get_executor(),
                                snapshot_of(session_id_of(1), velm::proto::PeerRole::Controlled));
  emit({EngineEvent::SessionStarted{snapshot_of(session_id_of(1), velm::proto::PeerRole::Controlled)}});
  ASSERT_TRUE(delivered(1));
  EXPECT_EQ(ledger.running(), 1u);
  // The only sender is the shared state's; closing it ends the channel.
  core.shared->events.close();
  ASSERT_EQ(pump.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ledger.running(), 0u);
  // The pump held the only sink: letting it go ends the UI's stream.
  EXPECT_TRUE(eventually([&] { return recorder.ended(); }));
}

}  // namespace
}  // namespace velm::bridge
