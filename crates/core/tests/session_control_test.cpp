#include "velm/core/session/session_control_loop.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/session_fixture.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/core/socket/demux_socket.hpp"
#include "velm/proto/codec.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using testing::chat;
using testing::kFastSession;
using testing::session_end;
using testing::session_id_of;
using testing::snapshot_of;
using Code = proto::SessionEndCode;
using Kind = net::ConnectionError::Kind;

TEST(SessionEndCodes, CloseReasonGivesTheEndCode) {
  struct Case {
    std::optional<net::ConnectionError> reason;
    SessionEndCode expected;
  };
  const Case cases[] = {
      {std::nullopt, Code::NetworkLost},
      {net::ConnectionError(Kind::LocallyClosed), Code::LocalDisconnect},
      {net::ConnectionError(Kind::ApplicationClosed, 0), Code::RemoteDisconnect},
      {net::ConnectionError(Kind::ApplicationClosed, 1), Code::AuthFailed},
      {net::ConnectionError(Kind::ApplicationClosed, 2), Code::TerminatedByOperator},
      {net::ConnectionError(Kind::ApplicationClosed, 3), Code::InternalError},
      {net::ConnectionError(Kind::ApplicationClosed, 4), Code::Timeout},
      {net::ConnectionError(Kind::ApplicationClosed, 5), Code::TerminatedByOperator},
      {net::ConnectionError(Kind::ApplicationClosed, 6), Code::ProtocolMismatch},
      {net::ConnectionError(Kind::ApplicationClosed, 7), Code::RemoteDisconnect},
      {net::ConnectionError(Kind::ApplicationClosed, uint64_t{1} << 62), Code::RemoteDisconnect},
      {net::ConnectionError(Kind::TransportClosed, 1), Code::NetworkLost},
      {net::ConnectionError(Kind::TransportError, 0, "tls"), Code::NetworkLost},
      {net::ConnectionError(Kind::TimedOut), Code::NetworkLost},
      {net::ConnectionError(Kind::Reset), Code::NetworkLost},
      {net::ConnectionError(Kind::VersionMismatch), Code::NetworkLost},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(end_code_from_close(c.reason), c.expected)
        << (c.reason ? c.reason->message() : "open");
  }
}

TEST(SessionEndCodes, EndCodeGivesTheCloseCode) {
  struct Case {
    int code;
    uint64_t expected;
  };
  const Case cases[] = {{Code::Unspecified, 0},
                        {Code::LocalDisconnect, 0},
                        {Code::RemoteDisconnect, 0},
                        {Code::NetworkLost, 0},
                        {Code::AuthFailed, 1},
                        {Code::RejectedByOwner, 0},
                        {Code::TerminatedByOperator, 2},
                        {Code::Timeout, 4},
                        {Code::InternalError, 0},
                        {Code::ProtocolMismatch, 6},
                        {42, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(close_code_for_end(static_cast<SessionEndCode>(c.code)), c.expected) << c.code;
  }
}

class SessionControl : public testing::SessionFixture {};

TEST_F(SessionControl, LocalEndReachesThePeerWithItsReason) {
  struct Case {
    SessionEndCode requested;
    SessionEndCode peer_ends_with;
    uint64_t close_code;  // the peer closes first, with the code of its own end
  };
  const Case cases[] = {
      {Code::LocalDisconnect, Code::RemoteDisconnect, 0},
      {Code::TerminatedByOperator, Code::TerminatedByOperator, 2},
      {Code::Timeout, Code::Timeout, 4},
      {Code::InternalError, Code::InternalError, 0},
  };
  uint8_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(Code::Value_Name(c.requested));
    auto linked = start_linked(testing::kPatientSession, seed);
    seed += 20;
    request_session_end(*linked.local, c.requested);
    EXPECT_EQ(end_code(*linked.local), c.requested);
    EXPECT_EQ(end_code(*linked.remote), c.peer_ends_with);
    EXPECT_EQ(linked.local->connection->close_reason(),
              net::ConnectionError(Kind::ApplicationClosed, c.close_code));
    EXPECT_EQ(linked.remote->connection->close_reason(), net::ConnectionError(Kind::LocallyClosed));
  }
}

TEST_F(SessionControl, LocalEndAgainstASilentPeerLingersThenCloses) {
  auto session = start_scripted(snapshot_of(session_id_of(1), proto::PeerRole::Controlled));
  const auto asked = std::chrono::steady_clock::now();
  request_session_end(*session.handle, Code::TerminatedByOperator);

  auto goodbye = run(session.peer->read(testing::kWaitLimit));
  ASSERT_TRUE(goodbye.has_value()) << goodbye.error().debug();
  ASSERT_TRUE(goodbye->message.has_sessionend());
  EXPECT_EQ(goodbye->message.sessionend().reason(), Code::TerminatedByOperator);
  EXPECT_EQ(goodbye->message.sessionend().detail(), "");

  EXPECT_EQ(end_code(*session.handle), Code::TerminatedByOperator);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kFastSession.end_linger);
  EXPECT_EQ(session.peer->close_reason(), net::ConnectionError(Kind::ApplicationClosed, 2));

  // Late requests change nothing.
  request_session_end(*session.handle, Code::LocalDisconnect);
  EXPECT_FALSE(queue_control_message(*session.handle, chat("too late")));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(*session.handle->end_watch.borrow(), Code::TerminatedByOperator);
  EXPECT_EQ(snapshot_session(*session.handle).peer_name, "peer device");
}

TEST_F(SessionControl, PeerSessionEndGivesTheEndCode) {
  struct Case {
    int32_t reason;
    SessionEndCode expected;
  };
  const Case cases[] = {
      {Code::Unspecified, Code::RemoteDisconnect},
      {Code::LocalDisconnect, Code::RemoteDisconnect},
      {Code::RemoteDisconnect, Code::RemoteDisconnect},
      {Code::NetworkLost, Code::NetworkLost},
      {Code::RejectedByOwner, Code::RejectedByOwner},
      {Code::TerminatedByOperator, Code::TerminatedByOperator},
      {Code::ProtocolMismatch, Code::ProtocolMismatch},
      {42, Code::RemoteDisconnect},
  };
  uint8_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto session = start_scripted(snapshot_of(session_id_of(seed++), proto::PeerRole::Controller));
    ASSERT_TRUE(run(session.peer->send(session_end(c.reason))).has_value());
    EXPECT_EQ(end_code(*session.handle), c.expected);
    EXPECT_EQ(session.peer->close_reason(),
              net::ConnectionError(Kind::ApplicationClosed, close_code_for_end(c.expected)));
    // Nothing is sent back.
    EXPECT_FALSE(run(session.peer->read(50ms)).has_value());
  }
}

TEST_F(SessionControl, ConnectionCloseGivesTheEndCode) {
  struct Case {
    std::optional<uint64_t> peer_code;  // none: this side closes
    SessionEndCode expected;
  };
  const Case cases[] = {
      {0, Code::RemoteDisconnect},
      {1, Code::AuthFailed},
      {3, Code::InternalError},
      {4, Code::Timeout},
      {6, Code::ProtocolMismatch},
      {7, Code::RemoteDisconnect},
      {std::nullopt, Code::LocalDisconnect},
  };
  uint8_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer_code ? std::to_string(*c.peer_code) : "local");
    auto session = start_scripted(snapshot_of(session_id_of(seed++), proto::PeerRole::Controller));
    if (c.peer_code) {
      session.peer->close(*c.peer_code, "bye");
    } else {
      session.handle->connection->close(0, "");
    }
    EXPECT_EQ(end_code(*session.handle), c.expected);
  }
}

TEST_F(SessionControl, BrokenPeerStreamEndsTheSession) {
  const std::vector<uint8_t> bad_body = {0x08};  // a key without its value
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool finish;
    SessionEndCode expected;
  };
  const Case cases[] = {
      {"malformed length", std::vector<uint8_t>(10, 0xFF), false, Code::InternalError},
      {"oversized frame", {0x81, 0x80, 0x20}, false, Code::InternalError},  // 524289 bytes
      {"undecodable body", testing::frame_bytes(bad_body), false, Code::InternalError},
      {"end at a frame boundary", {}, true, Code::RemoteDisconnect},
      {"end inside a frame", {0x05, 0x08}, true, Code::NetworkLost},
  };
  uint8_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = start_scripted(snapshot_of(session_id_of(seed++), proto::PeerRole::Controlled));
    if (!c.bytes.empty()) {
      ASSERT_TRUE(run(session.peer->send_raw(c.bytes)).has_value());
    }
    if (c.finish) session.peer->finish();
    EXPECT_EQ(end_code(*session.handle), c.expected);
  }
}

TEST_F(SessionControl, EndAllSessionsEndsEachWithTheCode) {
  std::vector<Scripted> sessions;
  for (uint8_t i = 0; i < 3; ++i) {
    sessions.push_back(start_scripted(
        snapshot_of(session_id_of(static_cast<uint8_t>(16 * i)), proto::PeerRole::Controlled)));
  }
  EXPECT_EQ(end_all_sessions(*core.shared, Code::TerminatedByOperator), 3u);
  for (auto& session : sessions) {
    auto goodbye = run(session.peer->read(testing::kWaitLimit));
    ASSERT_TRUE(goodbye.has_value());
    EXPECT_EQ(goodbye->message.sessionend().reason(), Code::TerminatedByOperator);
    EXPECT_EQ(end_code(*session.handle), Code::TerminatedByOperator);
  }
  EXPECT_TRUE(list_sessions(*core.shared).empty());
  EXPECT_EQ(end_all_sessions(*core.shared, Code::LocalDisconnect), 0u);
}

TEST_F(SessionControl, QueuedMessagesReachThePeerInOrder) {
  auto session = start_scripted(snapshot_of(session_id_of(1), proto::PeerRole::Controlled));
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(queue_control_message(*session.handle, chat("m" + std::to_string(i))));
  }
  for (int i = 0; i < kCount; ++i) {
    auto got = run(session.peer->read(testing::kWaitLimit));
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(got->message.chatmessage().text(), "m" + std::to_string(i));
  }
  session.peer->close(0, "");
  EXPECT_EQ(end_code(*session.handle), Code::RemoteDisconnect);
  EXPECT_FALSE(queue_control_message(*session.handle, chat("after the end")));
}

TEST_F(SessionControl, OversizedQueuedMessageIsDroppedAndTheSessionGoesOn) {
  // The largest message a control frame carries, and one byte more.
  std::string text(kControlFrameLimit - 16, 'x');
  while (proto::encoded_size(chat(text)) < kControlFrameLimit) text.push_back('x');
  while (proto::encoded_size(chat(text)) > kControlFrameLimit) text.pop_back();
  ASSERT_EQ(proto::encoded_size(chat(text)), kControlFrameLimit);

  auto session = start_scripted(snapshot_of(session_id_of(1), proto::PeerRole::Controlled));
  EXPECT_TRUE(queue_control_message(*session.handle, chat(text + "x")));
  EXPECT_TRUE(queue_control_message(*session.handle, chat(text)));
  EXPECT_TRUE(queue_control_message(*session.handle, chat("after")));

  auto largest = run(session.peer->read(testing::kWaitLimit));
  ASSERT_TRUE(largest.has_value()) << largest.error().debug();
  EXPECT_EQ(largest->message.chatmessage().text().size(), text.size());
  auto after = run(session.peer->read(testing::kWaitLimit));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->message.chatmessage().text(), "after");
  EXPECT_FALSE(session_has_ended(*session.handle));
  EXPECT_TRUE(queue_control_message(*session.handle, chat("still running")));
}

TEST_F(SessionControl, AWriteToAPeerThatStoppedReadingHoldsUpNoEnd) {
  struct Case {
    const char* name;
    std::optional<SessionEndCode> requested;  // none: the peer closes with code 2
    SessionEndCode ends_with;
    std::optional<net::ConnectionError> peer_sees;
  };
  const Case cases[] = {
      {"local end", Code::LocalDisconnect, Code::LocalDisconnect,
       net::ConnectionError(Kind::ApplicationClosed, 0)},
      {"operator end", Code::TerminatedByOperator, Code::TerminatedByOperator,
       net::ConnectionError(Kind::ApplicationClosed, 2)},
      {"peer close", std::nullopt, Code::TerminatedByOperator,
       net::ConnectionError(Kind::LocallyClosed)},
  };
  uint8_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MemoryEndOptions stalled;
    stalled.receive_window = 64 * 1024;
    auto session = start_scripted(snapshot_of(session_id_of(seed++), proto::PeerRole::Controlled),
                                  kFastSession, {}, std::chrono::steady_clock::now(), {}, stalled);
    // Larger than the peer's window: the write waits for a reader that never comes.
    ASSERT_TRUE(queue_control_message(*session.handle, chat(std::string(200'000, 'x'))));
    std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(session_has_ended(*session.handle));

    if (c.requested) {
      request_session_end(*session.handle, *c.requested);
    } else {
      session.peer->close(2, "");
    }
    EXPECT_EQ(end_code(*session.handle), c.ends_with);
    EXPECT_EQ(session.peer->close_reason(), c.peer_sees);
    EXPECT_FALSE(queue_control_message(*session.handle, chat("after the end")));
  }
}

TEST_F(SessionControl, StreamEventsDeliverThePeersMessagesOnceThenEnd) {
  auto session = start_scripted(snapshot_of(session_id_of(1), proto::PeerRole::Controller));
  proto::Hello hello;
  hello.set_device_id(77);
  const std::vector<proto::ControlMessage> sent = {
      chat("one"), proto::make_control_message(std::move(hello)), chat("three")};
  // Sent before anyone takes the receiver: they wait in the channel.
  for (const auto& message : sent) ASSERT_TRUE(run(session.peer->send(message)).has_value());

  auto events = take_stream_events(*session.handle);
  ASSERT_TRUE(events.has_value());
  EXPECT_FALSE(take_stream_events(*session.handle).has_value());

  auto receive = [&]() {
    return run([](net::UnboundedReceiver<proto::ControlMessage>& rx)
                   -> asio::awaitable<std::optional<proto::ControlMessage>> {
      co_return co_await rx.receive();
    }(*events));
  };
  for (const auto& expected : sent) {
    auto got = receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->SerializeAsString(), expected.SerializeAsString());
  }
  ASSERT_TRUE(run(session.peer->send(session_end(Code::RejectedByOwner))).has_value());
  EXPECT_FALSE(receive().has_value());  // the SessionEnd is not forwarded; the channel ends
  EXPECT_EQ(*session.handle->end_watch.borrow(), Code::RejectedByOwner);
  events.reset();
  EXPECT_FALSE(take_stream_events(*session.handle).has_value());
}

TEST_F(SessionControl, AFloodFromThePeerDoesNotStarveAnEndRequest) {
  constexpr int kFlood = 20'000;
  std::vector<uint8_t> flood;
  const auto frame = testing::frame_bytes(proto::encode_to_vector(chat("")));
  for (int i = 0; i < kFlood; ++i) flood.insert(flood.end(), frame.begin(), frame.end());

  auto session = start_scripted(snapshot_of(session_id_of(1), proto::PeerRole::Controlled),
                                kFastSession, {}, std::chrono::steady_clock::now(), flood);
  request_session_end(*session.handle, Code::LocalDisconnect);
  auto events = take_stream_events(*session.handle);
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(end_code(*session.handle), Code::LocalDisconnect);
  EXPECT_LT(events->size(), static_cast<size_t>(kFlood));
}

TEST_F(SessionControl, ReportsGoOutStartedThenEndedWithFigures) {
  const auto started = std::chrono::steady_clock::now() - 1500ms;
  auto session = start_scripted(snapshot_of(session_id_of(9), proto::PeerRole::Controller),
                                kFastSession, {}, started);
  session.connection->set_figures({.udp_tx_bytes = 1234, .udp_rx_bytes = 5678}, 2500us);
  request_session_end(*session.handle, Code::LocalDisconnect);
  ASSERT_EQ(end_code(*session.handle), Code::LocalDisconnect);

  const auto list = reports(core.outbox);
  ASSERT_EQ(kinds_of(list), (std::vector<int32_t>{2, 6}));
  const auto& first = list[0];
  const SessionId id = session_id_of(9);
  EXPECT_EQ(first.session_id(), std::string(reinterpret_cast<const char*>(id.data()), id.size()));
  EXPECT_EQ(first.role(), proto::PeerRole::Controller);
  EXPECT_EQ(first.path(), proto::PathKind::RelayUdp);
  EXPECT_TRUE(first.has_permissions());
  EXPECT_EQ(first.elapsed_ms(), 0u);
  EXPECT_EQ(first.end_reason(), Code::Unspecified);

  const auto& ended = list[1];
  EXPECT_EQ(ended.end_reason(), Code::LocalDisconnect);
  EXPECT_GE(ended.elapsed_ms(), 1500u);
  EXPECT_LT(ended.elapsed_ms(), 1500u + 10'000u);
  EXPECT_EQ(ended.bytes_sent(), 1234u);
  EXPECT_EQ(ended.bytes_received(), 5678u);
  EXPECT_EQ(ended.rtt_us(), 2500u);
}

TEST_F(SessionControl, PeriodicReportsFollowTheInterval) {
  SessionTimings timings = kFastSession;
  timings.report_interval = 150ms;
  auto session =
      start_scripted(snapshot_of(session_id_of(1), proto::PeerRole::Controlled), timings);
  session.connection->set_figures({.udp_tx_bytes = 10, .udp_rx_bytes = 20}, 900us);

  std::vector<proto::SessionReport> list;
  ASSERT_TRUE(eventually([&] {
    for (auto& report : reports(core.outbox)) list.push_back(std::move(report));
    return list.size() >= 3;
  }));
  request_session_end(*session.handle, Code::LocalDisconnect);
  ASSERT_TRUE(end_code(*session.handle).has_value());
  for (auto& report : reports(core.outbox)) list.push_back(std::move(report));

  ASSERT_GE(list.size(), 4u);
  EXPECT_EQ(list.front().event(), 2);
  EXPECT_EQ(list.back().event(), 6);
  uint64_t previous_ms = 0;
  for (size_t i = 1; i + 1 < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].event(), 5);
    EXPECT_EQ(list[i].end_reason(), Code::Unspecified);
    EXPECT_EQ(list[i].bytes_sent(), 10u);
    EXPECT_EQ(list[i].bytes_received(), 20u);
    EXPECT_EQ(list[i].rtt_us(), 900u);
    // Never before the interval has passed since the previous report.
    EXPECT_GE(list[i].elapsed_ms(), previous_ms + 149);
    previous_ms = list[i].elapsed_ms();
  }
}

TEST_F(SessionControl, ControlledSideFollowsThePeersAddress) {
  struct Case {
    proto::PeerRole::Value role;
    net::UdpEndpoint moved_to;
    proto::PathKind::Value path_after;
  };
  const Case cases[] = {
      {proto::PeerRole::Controlled, testing::endpoint("192.168.1.20", 5000),
       proto::PathKind::DirectLan},
      {proto::PeerRole::Controlled, testing::endpoint("203.0.113.9", 6000),
       proto::PathKind::DirectPunched},
      {proto::PeerRole::Controlled, testing::endpoint("2001:db8::1", 7000),
       proto::PathKind::DirectIpv6},
      // Only the port changes: still a new address.
      {proto::PeerRole::Controlled, testing::endpoint("198.51.100.7", 40001),
       proto::PathKind::DirectPunched},
      // The controller's path is set by the upgrade, not here: only the report goes out.
      {proto::PeerRole::Controller, testing::endpoint("192.168.1.20", 5000),
       proto::PathKind::RelayUdp},
  };
  uint8_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moved_to.address().to_string() + ":" + std::to_string(c.moved_to.port()));
    auto session = start_scripted(snapshot_of(session_id_of(seed++), c.role));
    // Several ticks with the same address change nothing.
    std::this_thread::sleep_for(5 * kFastSession.path_tick);
    EXPECT_EQ(kinds_of(reports(core.outbox)), std::vector<int32_t>{2});

    session.connection->set_remote_address(c.moved_to);
    std::vector<proto::SessionReport> list;
    ASSERT_TRUE(eventually([&] {
      for (auto& report : reports(core.outbox)) list.push_back(std::move(report));
      return !list.empty();
    }));
    std::this_thread::sleep_for(5 * kFastSession.path_tick);
    for (auto& report : reports(core.outbox)) list.push_back(std::move(report));
    ASSERT_EQ(kinds_of(list), std::vector<int32_t>{4});
    EXPECT_EQ(list[0].path(), c.path_after);
    EXPECT_EQ(list[0].elapsed_ms(), 0u);
    EXPECT_EQ(snapshot_session(*session.handle).path, c.path_after);

    request_session_end(*session.handle, Code::LocalDisconnect);
    ASSERT_TRUE(end_code(*session.handle).has_value());
    (void)reports(core.outbox);
  }
}

TEST_F(SessionControl, EndReleasesPathChecksAtOnceAndTheAliasLater) {
  auto bound = bind_demux_socket(runtime.get_executor(), testing::endpoint("127.0.0.1", 0));
  ASSERT_TRUE(bound.has_value());
  core.shared->socket = bound->socket;
  const UdpEndpoint alias = bound->socket->next_peer_address();
  bound->socket->map_peer_address(alias, testing::endpoint("127.0.0.1", 9));
  auto mapped = [&] { return bound->socket->outbound_snapshot().contains(alias); };

  auto checks = std::make_shared<int>(0);
  std::weak_ptr<int> checks_alive = checks;
  auto session = start_scripted(snapshot_of(session_id_of(1), proto::PeerRole::Controller),
                                kFastSession, SessionRelease{alias, std::move(checks)});
  std::this_thread::sleep_for(3 * kFastSession.path_tick);
  EXPECT_FALSE(checks_alive.expired());

  const auto asked = std::chrono::steady_clock::now();
  session.peer->close(0, "");
  ASSERT_EQ(end_code(*session.handle), Code::RemoteDisconnect);
  EXPECT_TRUE(checks_alive.expired());
  EXPECT_TRUE(mapped());  // the last packets of the close still find their way
  ASSERT_TRUE(eventually([&] { return !mapped(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kFastSession.alias_release);
  EXPECT_TRUE(bound->socket->inbound_snapshot().empty());
}

}  // namespace
}  // namespace velm::core
