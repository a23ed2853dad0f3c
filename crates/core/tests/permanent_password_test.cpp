// Setting and removing the permanent password of a core: the length rule, the state file and
// the credential in memory changing together (also under concurrent calls), and the limiter
// starting afresh.
#include "velm/core/state/permanent_password.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "support/hex.hpp"
#include "support/temp_dir.hpp"
#include "support/test_core.hpp"
#include "velm/core/state/core_shared.hpp"
#include "velm/core/state/state_files.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using Result = velm::expected<void, PermanentPasswordError>;

const AttemptLimiter::PeerKey kPeer{7};
const asio::ip::address kPeerAddress = asio::ip::make_address("192.0.2.9");

class PermanentPassword : public testing::TestCore {
 protected:
  PermanentPassword() {
    CoreConfig config = test_config();
    config.data_dir = dir.path();
    reset_core({}, std::move(config));
    core.shared->make_credential = [this](std::string_view text, uint32_t slot) {
      typed.lock()->emplace_back(text);
      auto made = maker_(text, slot);
      ++stretched;
      return made;
    };
  }

  // set_permanent_password on the runtime, started now; its result comes later.
  std::future<std::optional<Result>> start_set(std::optional<std::string> password) {
    auto task = [](std::shared_ptr<CoreShared> shared,
                   std::optional<std::string> text) -> asio::awaitable<std::optional<Result>> {
      co_return co_await set_permanent_password(std::move(shared), std::move(text));
    };
    return asio::co_spawn(runtime.get_executor(), task(core.shared, std::move(password)),
                          asio::use_future);
  }

  static Result wait(std::future<std::optional<Result>>& future) {
    if (future.wait_for(testing::kWaitLimit) != std::future_status::ready) std::abort();
    return *future.get();
  }

  Result set(std::optional<std::string> password) {
    auto future = start_set(std::move(password));
    return wait(future);
  }

  // The hash of the credential in memory and of the one in the file, as hex; none when absent.
  std::optional<std::string> memory_hash() const {
    auto credentials = core.shared->credentials.lock();
    if (!credentials->permanent) return std::nullopt;
    return testing::to_hex(credentials->permanent->hash());
  }
  std::optional<std::string> file_hash() const {
    const auto loaded = load_permanent_password(dir.path());
    if (!loaded) return std::nullopt;
    return testing::to_hex(loaded->hash());
  }

  void lock_out_peer() {
    auto limiter = core.shared->limiter.lock();
    for (uint32_t i = 0; i < AttemptLimiter::kAttemptsBeforeLock; ++i) {
      limiter->record_failed_attempt(kPeer, kPeerAddress);
    }
    ASSERT_TRUE(limiter->lockout_remaining(kPeer, kPeerAddress).has_value());
  }
  bool peer_locked_out() const {
    return core.shared->limiter.lock()->lockout_remaining(kPeer, kPeerAddress).has_value();
  }

  net::testing::TempDir dir;
  Guarded<std::vector<std::string>> typed;  // every text given to the stretching
  std::atomic<int> stretched{0};            // stretchings finished

 private:
  testing::FakeCredentialMaker maker_;
};

TEST_F(PermanentPassword, NeedsEightCharactersCountedAsGivenWhateverTheirBytes) {
  struct Case {
    const char* name;
    std::string password;
    bool accepted;
  };
  const Case cases[] = {
      {"seven digits", "1234567", false},
      {"eight digits", "12345678", true},
      {"seven accented letters, 14 bytes", "\u00e9\u00e8\u00ea\u00eb\u00e0\u00e2\u00e4", false},
      {"eight Arabic letters", "\u0643\u0644\u0645\u0629\u0633\u0631\u064a\u0629", true},
      {"blanks count, nothing is trimmed", " 123456 ", true},
      {"seven with a trailing line break", "123456\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(set(std::nullopt).has_value());
    const int before = stretched.load();
    const Result result = set(c.password);
    if (!c.accepted) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), "the permanent password needs at least 8 characters");
      EXPECT_EQ(stretched.load(), before);  // refused before any stretching
      EXPECT_FALSE(has_permanent_credential(*core.shared));
      EXPECT_FALSE(std::filesystem::exists(dir.path() / kPermanentPasswordFile));
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(typed.lock()->back(), c.password);
    ASSERT_TRUE(has_permanent_credential(*core.shared));
    EXPECT_EQ(core.shared->credentials.lock()->permanent->slot(), kPermanentSlot);
    EXPECT_EQ(file_hash(), memory_hash());
  }
}

TEST_F(PermanentPassword, SettingAndRemovingResetTheLimiterAndKeepTheFileWithMemory) {
  // Removing when none was ever set succeeds, and still lets a locked-out peer try again.
  lock_out_peer();
  ASSERT_TRUE(set(std::nullopt).has_value());
  EXPECT_FALSE(peer_locked_out());
  EXPECT_FALSE(has_permanent_credential(*core.shared));

  lock_out_peer();
  ASSERT_TRUE(set("correct horse").has_value());
  EXPECT_FALSE(peer_locked_out());
  const auto first = memory_hash();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(file_hash(), first);

  // A new password replaces the old one in both places.
  ASSERT_TRUE(set("battery staple").has_value());
  EXPECT_NE(memory_hash(), first);
  EXPECT_EQ(file_hash(), memory_hash());

  lock_out_peer();
  ASSERT_TRUE(set(std::nullopt).has_value());
  EXPECT_FALSE(peer_locked_out());
  EXPECT_EQ(memory_hash(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kPermanentPasswordFile));
}

TEST_F(PermanentPassword, AFailedSaveOrStretchingLeavesThePasswordAndTheLimiterAsTheyWere) {
  ASSERT_TRUE(set("correct horse").has_value());
  const auto kept = memory_hash();
  lock_out_peer();

  // The record cannot replace a folder of its name, nor can the folder be deleted.
  const auto path = dir.path() / kPermanentPasswordFile;
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  std::ofstream(path / "x") << "x";
  for (const std::optional<std::string>& password :
       {std::optional<std::string>("battery staple"), std::optional<std::string>()}) {
    const Result failed = set(password);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().message().find(password ? "rename: " : "unlink: "), std::string::npos)
        << failed.error().message();
    EXPECT_EQ(memory_hash(), kept);
    EXPECT_TRUE(peer_locked_out());
  }

  // A stretching that fails gives its own text.
  core.shared->make_credential = [](std::string_view, uint32_t) {
    return velm::expected<PasswordCredential, AuthError>(velm::unexpected(
        AuthError(AuthError::Crypto{net::CryptoError(net::CryptoError::Random{"no entropy"})})));
  };
  const Result failed = set("battery staple");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("no entropy"), std::string::npos)
      << failed.error().message();
  EXPECT_EQ(memory_hash(), kept);
  EXPECT_TRUE(peer_locked_out());
}

// A save and its change of memory are one step: while one call's change of memory is held
// back, a second call's save may not touch the file, so the last save is always the one in
// memory.
TEST_F(PermanentPassword, ASaveWaitsUntilTheEarlierSaveHasChangedMemory) {
  std::future<std::optional<Result>> first, second;
  std::optional<std::string> first_hash;
  std::vector<std::optional<std::string>> seen_while_held;
  {
    auto held = core.shared->credentials.lock();
    first = start_set("first password");
    ASSERT_TRUE(eventually([&] { return file_hash().has_value(); }));
    first_hash = file_hash();
    second = start_set("second password");
    ASSERT_TRUE(eventually([&] { return stretched.load() == 2; }));
    // The second call is past its stretching; give its save every chance to run.
    const auto until = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < until) {
      seen_while_held.push_back(file_hash());
      std::this_thread::sleep_for(10ms);
    }
  }
  for (const auto& seen : seen_while_held) EXPECT_EQ(seen, first_hash);
  EXPECT_TRUE(wait(first).has_value());
  EXPECT_TRUE(wait(second).has_value());
  EXPECT_NE(memory_hash(), first_hash);
  EXPECT_EQ(file_hash(), memory_hash());
}

TEST_F(PermanentPassword, ManyConcurrentCallsLeaveTheFileAndMemoryNamingTheSameCredential) {
  constexpr int kCallers = 8;
  constexpr int kRounds = 24;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<std::future<std::optional<Result>>> calls;
    for (int round = 0; round < kRounds; ++round) {
      for (int caller = 0; caller < kCallers; ++caller) {
        // Every fifth call removes the password.
        const bool remove = (round * kCallers + caller) % 5 == 4;
        calls.push_back(
            start_set(remove ? std::nullopt
                             : std::optional<std::string>("password " + std::to_string(caller))));
      }
    }
    for (auto& call : calls) {
      const Result result = wait(call);
      EXPECT_TRUE(result.has_value()) << result.error().message();
    }
    EXPECT_EQ(file_hash(), memory_hash());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "permanent-password.tmp"));
  }
}

}  // namespace
}  // namespace velm::core
