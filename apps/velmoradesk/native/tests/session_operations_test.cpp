// The session, password and presence bodies over a test core: what reaches the sessions, the
// pending approvals and the rendezvous outbox, and what the UI gets back.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridge_texts.hpp"
#include "engine_fixture.hpp"
#include "support/session_fixture.hpp"
#include "session_operations.hpp"
#include "support/test_core.hpp"
#include "velm/core/state/session_id.hpp"

namespace velm::bridge {
namespace {

using namespace std::chrono_literals;
using velm::core::testing::session_id_of;
using velm::core::testing::snapshot_of;
using testing::register_session;

class SessionOperations : public velm::core::testing::TestCore {
 protected:
  testing::RegisteredSession add_session(uint8_t seed, velm::proto::PeerRole::Value role) {
    return register_session(*core.shared, runtime.get_executor(), snapshot_of(session_id_of(seed), role));
  }
  std::string id_text(uint8_t seed) { return velm::core::session_id_hex(session_id_of(seed)); }
};

TEST_F(SessionOperations, SetQualityQueuesTheModeTheTextNames) {
  auto session = add_session(1, velm::proto::PeerRole::Controller);
  std::string upper = id_text(1);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string id;
    std::string mode;
    bool queued;
    velm::proto::QualityPreference::Value sent;
  };
  const Case cases[] = {
      {id_text(1), "bestSpeed", true, velm::proto::QualityPreference::BestSpeed},
      {id_text(1), "bestQuality", true, velm::proto::QualityPreference::BestQuality},
      {upper, "BESTSPEED", true, velm::proto::QualityPreference::Auto},
      {id_text(1), "auto", true, velm::proto::QualityPreference::Auto},
      {id_text(1), "", true, velm::proto::QualityPreference::Auto},
      {id_text(2), "bestSpeed", false, velm::proto::QualityPreference::Unspecified},
      {"not a session", "bestSpeed", false, velm::proto::QualityPreference::Unspecified},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set_quality(*core.shared, c.id, c.mode), c.queued) << c.mode;
    auto message = session.outbox.try_receive();
    if (!c.queued) {
      EXPECT_FALSE(message.has_value()) << c.mode;
      continue;
    }
    ASSERT_TRUE(message.has_value()) << c.mode;
    ASSERT_TRUE(message->has_setquality()) << c.mode;
    EXPECT_EQ(message->setquality().mode(), c.sent) << c.mode;
    EXPECT_FALSE(message->setquality().chroma_444());
    EXPECT_EQ(message->setquality().max_fps(), 0u);
    EXPECT_EQ(message->setquality().max_bitrate_kbps(), 0u);
  }
  // An outbox that closed (the session is ending) takes nothing.
  session.outbox = velm::net::make_unbounded_channel<velm::proto::ControlMessage>(
                       runtime.get_executor())
                       .second;
  EXPECT_FALSE(set_quality(*core.shared, id_text(1), "auto"));
}

TEST_F(SessionOperations, EndSessionAsksOnlyAKnownSessionToEnd) {
  auto session = add_session(1, velm::proto::PeerRole::Controlled);
  end_session(*core.shared, "not a session");
  end_session(*core.shared, id_text(2));
  EXPECT_FALSE(session.commands.try_receive().has_value());
  end_session(*core.shared, id_text(1));
  EXPECT_EQ(session.commands.try_receive(),
            std::optional<velm::core::SessionEndCode>(velm::proto::SessionEndCode::LocalDisconnect));
}

TEST_F(SessionOperations, SessionsListsEveryRunningSession) {
  auto first = add_session(1, velm::proto::PeerRole::Controller);
  auto second = add_session(2, velm::proto::PeerRole::Controlled);
  auto listed = sessions(*core.shared);
  std::vector<std::string> ids;
  for (const auto& s : listed.sessions()) ids.push_back(s.session_id() + " " + s.role());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{id_text(1) + " controller", id_text(2) + " controlled"}));
}

TEST_F(SessionOperations, RespondAlwaysGrantsViewAndAnswersOnce) {
  struct Case {
    std::string what;
    std::optional<wire::BridgePermissions> granted;
    std::optional<std::string> expected;  // the granted flags as "view control chat"
  };
  wire::BridgePermissions chat_only;
  chat_only.set_chat(true);
  const Case cases[] = {
      {"granted without view", chat_only, "1 0 1"},
      {"nothing granted", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto [sender, receiver] = velm::net::make_oneshot<velm::core::ApprovalAnswer>(runtime.get_executor());
    auto entry = core.shared->pending_approvals.insert(session_id_of(1), std::move(sender));
    wire::RespondArgs args;
    args.set_session_id(id_text(1));
    args.set_accept(true);
    if (c.granted) *args.mutable_granted() = *c.granted;
    EXPECT_TRUE(respond(*core.shared, args)) << c.what;
    auto answer = receiver.try_receive();
    ASSERT_TRUE(answer.has_value()) << c.what;
    EXPECT_TRUE(answer->accept);
    if (c.expected) {
      ASSERT_TRUE(answer->granted.has_value()) << c.what;
      const auto& g = *answer->granted;
      EXPECT_EQ(std::to_string(g.view()) + " " + std::to_string(g.control()) + " " +
                    std::to_string(g.chat()),
                *c.expected)
          << c.what;
    } else {
      EXPECT_FALSE(answer->granted.has_value()) << c.what;
    }
    // Answered already: nothing is pending any more.
    EXPECT_FALSE(respond(*core.shared, args)) << c.what;
  }
  wire::RespondArgs unreadable;
  unreadable.set_session_id("0a0b");
  EXPECT_FALSE(respond(*core.shared, unreadable));
}

TEST_F(SessionOperations, DeviceIdAndPasswordsReadTheCore) {
  EXPECT_EQ(device_id(*core.shared), "");
  EXPECT_EQ(one_time_password(*core.shared), "");
  core.shared->registration->send(velm::core::Registration{{}, 100000006});
  EXPECT_EQ(device_id(*core.shared), "100000006");
  core.shared->registration->send(velm::core::Registration{{}, 100000007});  // bad check digit
  EXPECT_EQ(device_id(*core.shared), "");
}

TEST_F(SessionOperations, ReadableDeviceIdsKeepOrderAndDuplicates) {
  google::protobuf::RepeatedPtrField<std::string> texts;
  for (const char* t : {"100000006", "12345", "100 000 006", "abc", "100000007", "999999999999"}) {
    *texts.Add() = t;
  }
  EXPECT_EQ(readable_device_ids(texts),
            (std::vector<uint64_t>{100000006, 100000006, 999999999999}));
}

class Presence : public SessionOperations {
 protected:
  void register_device() { core.shared->registration->send(velm::core::Registration{{}, 100000006}); }

  // Runs presence with a fixed query identifier, answering with `answer` (none: no answer)
  // once the query is on the outbox; the query that went out is kept in `sent`.
  Outcome<Op::presence> ask(std::vector<uint64_t> ids,
                            std::optional<std::vector<velm::proto::DevicePresence>> answer,
                            std::chrono::milliseconds wait = 5s, bool drop_waiter = false) {
    auto future = asio::co_spawn(
        runtime.get_executor(),
        presence(core.shared, std::move(ids), [] { return velm::expected<uint64_t, velm::net::CryptoError>(77); },
                 wait),
        asio::use_future);
    if (eventually([&] { return core.shared->presence_waiters.contains(77); }, 2s)) {
      while (auto message = core.outbox.try_receive()) {
        if (message->has_presencequery()) sent = message->presencequery();
      }
      if (answer || drop_waiter) {
        auto waiter = core.shared->presence_waiters.take(77);
        if (waiter && answer) waiter->send(*answer);
      }
    }
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }

  static velm::proto::DevicePresence device(uint64_t id, int state) {
    velm::proto::DevicePresence d;
    d.set_device_id(id);
    d.set_state(static_cast<velm::proto::PresenceState::Value>(state));
    return d;
  }

  velm::proto::PresenceQuery sent;
};

TEST_F(Presence, NotRegisteredFailsAtOnceAndSendsNothing) {
  auto outcome = ask({100000006}, std::nullopt);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "NotRegistered");
  EXPECT_FALSE(core.outbox.try_receive().has_value());
}

TEST_F(Presence, OnlineAndInSessionEntriesAreReportedInTheAnswersOrder) {
  register_device();
  std::vector<uint64_t> ids(300, 100000006);
  ids[0] = 999999999999;
  auto outcome = ask(ids, std::vector{device(300000009, 2), device(100000006, 1),
                                      device(999999999999, 3), device(555, 0), device(556, 9)});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(std::vector<std::string>(outcome->online().begin(), outcome->online().end()),
            (std::vector<std::string>{"300000009", "999999999999"}));
  EXPECT_EQ(sent.query_id(), 77u);
  ASSERT_EQ(sent.device_ids_size(), 256);
  EXPECT_EQ(sent.device_ids(0), 999999999999u);
  EXPECT_FALSE(core.shared->presence_waiters.contains(77));
}

TEST_F(Presence, NoAnswerIsATimeoutAndTheWaiterIsRemoved) {
  register_device();
  auto outcome = ask({100000006}, std::nullopt, 200ms);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "Timeout");
  EXPECT_FALSE(core.shared->presence_waiters.contains(77));
  // A waiter dropped without an answer is a timeout too, long before the limit.
  const auto begun = std::chrono::steady_clock::now();
  auto dropped = ask({100000006}, std::nullopt, 5s, true);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error(), "Timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 4s);
  // An empty answer is an answer.
  auto empty = ask({100000006}, std::vector<velm::proto::DevicePresence>{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->online_size(), 0);
}

TEST_F(Presence, AFailedDrawIsReportedInItsDebuggingForm) {
  register_device();
  auto future = asio::co_spawn(
      runtime.get_executor(),
      presence(core.shared, {100000006},
               [] {
                 return velm::expected<uint64_t, velm::net::CryptoError>(velm::unexpected(
                     velm::net::CryptoError(velm::net::CryptoErrorCases::Random{"no \"entropy\""})));
               }),
      asio::use_future);
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto outcome = future.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            "Failed(\"system randomness unavailable: no \\\"entropy\\\"\")");
}

}  // namespace
}  // namespace velm::bridge
