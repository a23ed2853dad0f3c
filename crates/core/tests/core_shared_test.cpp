// The core's shared state and its short operations, on a core without socket or endpoint.
#include "velm/core/state/core_shared.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_session.hpp"
#include "support/test_core.hpp"
#include "velm/base/owned_map.hpp"
#include "velm/core/session/session_handle.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using testing::TestCore;

SessionId id_of(uint8_t n) {
  SessionId id{};
  id.fill(n);
  return id;
}

std::vector<uint8_t> bytes_of(const SessionId& id) { return {id.begin(), id.end()}; }

class CoreSharedTest : public TestCore {
 protected:
  void register_device(std::optional<uint64_t> device_id) {
    if (device_id) {
      core.shared->registration->send(Registration{{}, *device_id});
    } else {
      core.shared->registration->send(std::nullopt);
    }
  }

  testing::FakeSession register_session(uint8_t n) {
    return testing::register_fake_session(*core.shared, runtime.get_executor(), id_of(n));
  }
};

TEST_F(CoreSharedTest, CheckedDeviceIdPassesOnlyValidIds) {
  struct Case {
    const char* name;
    std::optional<uint64_t> registered;
    std::optional<uint64_t> checked;
  };
  const Case cases[] = {
      {"not registered", std::nullopt, std::nullopt},
      {"valid nine digits", 100000006, 100000006},
      {"valid twelve digits", 999999999999, 999999999999},
      {"bad check digit", 100000007, std::nullopt},
      {"too short", 12345, std::nullopt},
      {"too long", 1000000000000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    register_device(c.registered);
    EXPECT_EQ(registered_device_id(*core.shared), c.registered);
    EXPECT_EQ(checked_device_id(*core.shared), c.checked);
  }
}

TEST_F(CoreSharedTest, AnswerReachesTheWaitingHandshakeOnce) {
  auto [sender, receiver] = net::make_oneshot<ApprovalAnswer>(runtime.get_executor());
  auto entry = core.shared->pending_approvals.insert(id_of(1), std::move(sender));
  proto::Permissions granted;
  granted.set_view(true);
  granted.set_chat(true);

  EXPECT_FALSE(answer_incoming_request(*core.shared, bytes_of(id_of(2)), true, std::nullopt))
      << "no approval pending under that ID";
  const std::vector<uint8_t> short_id(15, 1);
  EXPECT_FALSE(answer_incoming_request(*core.shared, short_id, true, std::nullopt));

  EXPECT_TRUE(answer_incoming_request(*core.shared, bytes_of(id_of(1)), true, granted));
  EXPECT_FALSE(answer_incoming_request(*core.shared, bytes_of(id_of(1)), false, std::nullopt))
      << "the first answer removed the entry";
  EXPECT_EQ(core.shared->pending_approvals.size(), 0u);

  auto answer = receiver.try_receive();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->accept);
  ASSERT_TRUE(answer->granted);
  EXPECT_TRUE(answer->granted->chat());
  EXPECT_FALSE(answer->granted->control());
}

TEST_F(CoreSharedTest, AnswerToAHandshakeThatHasGoneIsFalseAndRemovesTheEntry) {
  auto [sender, receiver] = net::make_oneshot<ApprovalAnswer>(runtime.get_executor());
  auto entry = core.shared->pending_approvals.insert(id_of(3), std::move(sender));
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(answer_incoming_request(*core.shared, bytes_of(id_of(3)), true, std::nullopt));
  EXPECT_EQ(core.shared->pending_approvals.size(), 0u);
}

TEST_F(CoreSharedTest, EndAllSessionsCountsEveryRegisteredSession) {
  EXPECT_EQ(end_all_sessions(*core.shared, proto::SessionEndCode::LocalDisconnect), 0u);

  std::vector<testing::FakeSession> sessions;
  for (uint8_t n = 1; n <= 3; ++n) sessions.push_back(register_session(n));
  // The second session's loop has already ended: its command receiver is gone.
  sessions[1].commands.reset();

  EXPECT_EQ(end_all_sessions(*core.shared, proto::SessionEndCode::TerminatedByOperator), 3u);
  for (size_t i : {0u, 2u}) {
    auto code = sessions[i].commands->try_receive();
    ASSERT_TRUE(code) << "session " << i;
    EXPECT_EQ(*code, proto::SessionEndCode::TerminatedByOperator);
  }
}

TEST(MergePermissions, ViewAlwaysOthersOnlyWhenBothHaveThem) {
  auto make = [](std::initializer_list<bool> flags) {
    auto f = flags.begin();
    proto::Permissions p;
    p.set_view(f[0]);
    p.set_control(f[1]);
    p.set_clipboard(f[2]);
    p.set_files(f[3]);
    p.set_audio(f[4]);
    p.set_restart(f[5]);
    p.set_chat(f[6]);
    return p;
  };
  struct Case {
    const char* name;
    proto::Permissions a;
    proto::Permissions b;
    proto::Permissions merged;
  };
  const auto all = make({1, 1, 1, 1, 1, 1, 1});
  const auto none = make({0, 0, 0, 0, 0, 0, 0});
  const Case cases[] = {
      {"nothing asked still views", none, none, make({1, 0, 0, 0, 0, 0, 0})},
      {"everything asked, default limit", all, default_allowed_permissions(),
       make({1, 1, 1, 1, 1, 0, 1})},
      {"without view, everything allowed", make({0, 1, 0, 1, 0, 1, 0}), all,
       make({1, 1, 0, 1, 0, 1, 0})},
      {"each flag needs both", make({1, 1, 1, 0, 0, 1, 0}), make({0, 1, 0, 1, 0, 1, 1}),
       make({1, 1, 0, 0, 0, 1, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto merged = merge_permissions(c.a, c.b);
    EXPECT_EQ(merged.SerializeAsString(), c.merged.SerializeAsString())
        << merged.ShortDebugString();
  }
  EXPECT_FALSE(merge_permissions(all, default_allowed_permissions()).restart())
      << "restart is never granted while the limit has it clear";
}

TEST(SessionIdFromBytes, OnlyExactlySixteenBytes) {
  for (size_t size : {0u, 15u, 17u, 32u}) {
    EXPECT_FALSE(session_id_from_bytes(std::vector<uint8_t>(size, 7))) << size;
  }
  std::vector<uint8_t> bytes(16);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  const auto id = session_id_from_bytes(bytes);
  ASSERT_TRUE(id);
  EXPECT_EQ(session_id_hex(*id), "000102030405060708090a0b0c0d0e0f");
}

// ---- OwnedMap ------------------------------------------------------------------------------

using Map = OwnedMap<int, std::string>;

TEST(OwnedMap, OwnerRemovesItsEntryWhenItGoes) {
  Map map;
  {
    auto owner = map.insert(1, "one");
    EXPECT_EQ(map.size(), 1u);
  }
  EXPECT_EQ(map.size(), 0u);
}

TEST(OwnedMap, StaleOwnerCannotRemoveANewerEntry) {
  Map map;
  auto stale = map.insert(1, "old");
  auto newer = map.insert(1, "new");
  EXPECT_FALSE(map.remove_if_owner(1, stale.token()));
  EXPECT_FALSE(stale.take()) << "the old entry was replaced";
  { auto gone = std::move(stale); }
  EXPECT_EQ(map.with(1, [](std::string& v) { return v; }), "new");

  // Taken by someone else (a claim), then re-inserted: the first owner finds nothing of its own.
  auto claimed = map.take(1);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(*claimed, "new");
  auto third = map.insert(1, "third");
  EXPECT_FALSE(newer.take());
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(third.take(), "third");
  EXPECT_EQ(map.size(), 0u);
}

TEST(OwnedMap, DismissedOwnerLeavesTheEntry) {
  Map map;
  {
    auto owner = map.insert(2, "kept");
    owner.dismiss();
  }
  EXPECT_TRUE(map.contains(2));
  EXPECT_EQ(map.take_if([](int key, const std::string&) { return key == 2; }).size(), 1u);
  EXPECT_FALSE(map.contains(2));
}

// A value whose destruction uses the map, as a dropped sender can wake a task that does.
struct TouchesMapWhenDestroyed {
  OwnedMap<int, TouchesMapWhenDestroyed>* map = nullptr;
  TouchesMapWhenDestroyed() = default;
  explicit TouchesMapWhenDestroyed(OwnedMap<int, TouchesMapWhenDestroyed>* m) : map(m) {}
  TouchesMapWhenDestroyed(TouchesMapWhenDestroyed&& other) noexcept : map(other.map) {
    other.map = nullptr;
  }
  TouchesMapWhenDestroyed& operator=(TouchesMapWhenDestroyed&& other) noexcept {
    std::swap(map, other.map);
    return *this;
  }
  ~TouchesMapWhenDestroyed() {
    if (map) map->size();
  }
};

TEST(OwnedMap, ReleasedValuesAreDestroyedOutsideTheLock) {
  // Run on a thread of its own: destroying a value under the map's mutex would deadlock it.
  auto done = std::async(std::launch::async, [] {
    OwnedMap<int, TouchesMapWhenDestroyed> map;
    auto first = map.insert(1, TouchesMapWhenDestroyed(&map));
    auto second = map.insert(1, TouchesMapWhenDestroyed(&map));  // displaces the first
    map.take(1);
    auto third = map.insert(2, TouchesMapWhenDestroyed(&map));
    third.take();
    auto fourth = map.insert(3, TouchesMapWhenDestroyed(&map));
  });
  if (done.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "a value was destroyed while the map's mutex was held";
    std::abort();
  }
}

}  // namespace
}  // namespace velm::core
