// Renewal of the one-time password: on request, after use, overlapping, failing and retried.
#include "velm/core/state/one_time_password.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_core.hpp"
#include "velm/core/session/incoming_offer.hpp"
#include "velm/core/state/core_shared.hpp"
#include "velm/net/async/task.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::changed_password;
using testing::FakeCredentialMaker;
using testing::TestCore;

// Holds every stretching job until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait_for_waiting(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

class OneTimePasswordTest : public TestCore {
 protected:
  // Credential of the password in force.
  std::optional<PasswordCredential> current_credential() {
    auto credentials = core.shared->credentials.lock();
    if (!credentials->one_time) return std::nullopt;
    return credentials->one_time->credential;
  }

  void use_fake_stretching() {
    core.shared->make_credential = [maker = std::make_shared<FakeCredentialMaker>()](
                                       std::string_view password, uint32_t slot) {
      return (*maker)(password, slot);
    };
  }

  // Stretching that fails the first `failures` calls and records when each call came.
  void fail_first(int failures) {
    auto maker = std::make_shared<FakeCredentialMaker>();
    core.shared->make_credential =
        [this, maker, failures](std::string_view password,
                                uint32_t slot) -> velm::expected<PasswordCredential, AuthError> {
      int call = 0;
      {
        std::lock_guard lock(calls_mutex);
        call_times.push_back(Clock::now());
        call = static_cast<int>(call_times.size());
      }
      if (call <= failures) return velm::unexpected(AuthError(AuthError::BadParameters{}));
      return (*maker)(password, slot);
    };
  }

  size_t call_count() {
    std::lock_guard lock(calls_mutex);
    return call_times.size();
  }

  std::mutex calls_mutex;
  std::vector<Clock::time_point> call_times;  // guarded by calls_mutex
};

TEST_F(OneTimePasswordTest, RenewalStoresAndAnnouncesTheSameText) {
  const auto first = run(renew_one_time_password(core.shared));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), kOneTimePasswordLen);
  EXPECT_EQ(one_time_password_text(*core.shared), *first);
  const auto first_credential = current_credential();
  ASSERT_TRUE(first_credential);
  EXPECT_EQ(first_credential->slot(), kOneTimeSlot);

  const auto second = run(renew_one_time_password(core.shared));
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(one_time_password_text(*core.shared), *second);
  // The previous password no longer opens anything: its credential was replaced.
  EXPECT_FALSE(consume_one_time_password(*core.shared, *first_credential));

  const auto events = queued_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(changed_password(events[0]), *first);
  EXPECT_EQ(changed_password(events[1]), *second);
}

TEST_F(OneTimePasswordTest, FailedRenewalKeepsThePreviousPasswordAndSendsNothing) {
  use_fake_stretching();
  const auto first = run(renew_one_time_password(core.shared));
  ASSERT_TRUE(first);
  ASSERT_TRUE(next_event());

  struct Case {
    const char* name;
    OneTimePasswordMaker generate;
    PasswordCredentialMaker stretch;
    std::string error;
  };
  const Case cases[] = {
      {"random generator fails",
       [] {
         return velm::expected<std::string, net::CryptoError>(
             velm::unexpected(net::CryptoError(net::CryptoError::Random{"getrandom: EIO"})));
       },
       core.shared->make_credential,
       net::CryptoError(net::CryptoError::Random{"getrandom: EIO"}).message()},
      {"stretching fails", generate_one_time_password,
       [](std::string_view, uint32_t) -> velm::expected<PasswordCredential, AuthError> {
         return velm::unexpected(AuthError(AuthError::BadParameters{}));
       },
       AuthError(AuthError::BadParameters{}).message()},
      {"stretching job throws", generate_one_time_password,
       [](std::string_view, uint32_t) -> velm::expected<PasswordCredential, AuthError> {
         throw std::runtime_error("job lost");
       },
       "password stretching did not complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core.shared->generate_password = c.generate;
    core.shared->make_credential = c.stretch;
    const auto renewed = run(renew_one_time_password(core.shared));
    ASSERT_FALSE(renewed);
    EXPECT_EQ(renewed.error().message(), c.error);
    EXPECT_EQ(one_time_password_text(*core.shared), *first);
  }
  EXPECT_FALSE(next_event(50ms)) << "a failed renewal announces nothing";
}

TEST_F(OneTimePasswordTest, OverlappingRenewalsEndWithTheAnnouncedPasswordInForce) {
  use_fake_stretching();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Several renewals finish their stretching together and race to store.
    std::vector<net::TaskHandle> tasks;
    for (int i = 0; i < 8; ++i) {
      tasks.push_back(net::spawn_task(
          runtime.get_executor(), [](std::shared_ptr<CoreShared> shared) -> asio::awaitable<void> {
            co_await renew_one_time_password(shared);
          }(core.shared)));
    }
    ASSERT_TRUE(eventually([&] {
      for (const auto& task : tasks) {
        if (!task.outcome()) return false;
      }
      return true;
    }));
    const auto events = queued_events();
    ASSERT_EQ(events.size(), 8u);
    EXPECT_EQ(changed_password(events.back()), one_time_password_text(*core.shared))
        << "the last announced password is not the one in force";
  }
}

TEST_F(OneTimePasswordTest, RenewalAfterUseClearsAtOnceAndAnnouncesTheNewPassword) {
  ASSERT_TRUE(run(renew_one_time_password(core.shared)));
  const auto used = one_time_password_text(*core.shared);
  ASSERT_TRUE(next_event());
  const auto proved = current_credential();
  ASSERT_TRUE(proved);

  auto gate = std::make_shared<Gate>();
  core.shared->make_credential = [gate](std::string_view password, uint32_t slot) {
    gate->wait();
    return make_password_credential(password, slot);
  };

  ASSERT_TRUE(consume_one_time_password(*core.shared, *proved));
  // Until the new one is stored, no one-time password opens the device, the used one included.
  EXPECT_FALSE(one_time_password_text(*core.shared));
  EXPECT_FALSE(consume_one_time_password(*core.shared, *proved)) << "used once only";
  ASSERT_TRUE(gate->wait_for_waiting(1));
  EXPECT_FALSE(one_time_password_text(*core.shared));

  gate->open();
  const auto event = next_event();
  ASSERT_TRUE(event);
  const auto announced = changed_password(*event);
  ASSERT_TRUE(announced);
  EXPECT_NE(announced, used);
  EXPECT_EQ(announced, one_time_password_text(*core.shared));
}

TEST_F(OneTimePasswordTest, ConsumeTakesOnlyTheCredentialInForce) {
  use_fake_stretching();
  ASSERT_TRUE(run(renew_one_time_password(core.shared)));
  const auto older = current_credential();
  ASSERT_TRUE(run(renew_one_time_password(core.shared)));
  const auto newer = current_credential();
  ASSERT_TRUE(older && newer);
  const auto in_force = one_time_password_text(*core.shared);

  // A handshake that proved the replaced password must not clear its successor.
  EXPECT_FALSE(consume_one_time_password(*core.shared, *older));
  EXPECT_EQ(one_time_password_text(*core.shared), in_force);

  // A copy of the credential in force (as a handshake keeps one) is the same credential.
  const PasswordCredential copy = *newer;
  EXPECT_TRUE(consume_one_time_password(*core.shared, copy));
  ASSERT_TRUE(eventually([&] { return one_time_password_text(*core.shared).has_value(); }));
  EXPECT_NE(one_time_password_text(*core.shared), in_force);
}

TEST_F(OneTimePasswordTest, FailedRenewalAfterUseIsRetriedWithGrowingWaits) {
  CoreTimings timings;
  timings.otp_retry_first = 20ms;
  timings.otp_retry_max = 40ms;
  reset_core(timings);
  fail_first(4);

  core.shared->credentials.lock()->one_time.reset();
  spawn_otp_renewal(*core.shared);
  const auto event = next_event();
  ASSERT_TRUE(event) << "the renewal was never retried";
  EXPECT_EQ(changed_password(*event), one_time_password_text(*core.shared));

  std::lock_guard lock(calls_mutex);
  ASSERT_EQ(call_times.size(), 5u);
  // Waits of 20, 40 (doubled), 40 (capped) and 40 ms between the attempts.
  const std::chrono::milliseconds least[] = {20ms, 40ms, 40ms, 40ms};
  for (size_t i = 0; i + 1 < call_times.size(); ++i) {
    EXPECT_GE(call_times[i + 1] - call_times[i], least[i]) << "wait " << i;
  }
}

TEST_F(OneTimePasswordTest, RetriesStopWhenTheCoreStops) {
  CoreTimings timings;
  timings.otp_retry_first = 5ms;
  timings.otp_retry_max = 5ms;
  reset_core(timings);
  fail_first(1'000'000);

  auto task = net::spawn_task(runtime.get_executor(), renew_otp_after_use(core.shared));
  ASSERT_TRUE(eventually([&] { return call_count() >= 3; }));
  core.shared->stop_flag->send(true);
  ASSERT_TRUE(eventually([&] { return task.outcome().has_value(); }));
  EXPECT_EQ(*task.outcome(), net::TaskOutcome::Completed);
  const auto calls = call_count();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(call_count(), calls);
  EXPECT_FALSE(one_time_password_text(*core.shared));
  EXPECT_FALSE(next_event(0ms));
}

TEST_F(OneTimePasswordTest, RetriesEndWhenARotationStoredAPassword) {
  CoreTimings timings;
  timings.otp_retry_first = 300ms;
  timings.otp_retry_max = 300ms;
  reset_core(timings);
  fail_first(1);

  auto task = net::spawn_task(runtime.get_executor(), renew_otp_after_use(core.shared));
  ASSERT_TRUE(eventually([&] { return call_count() == 1; }));
  // The user rotates during the wait; the retry then has nothing left to do.
  const auto rotated = run(renew_one_time_password(core.shared));
  ASSERT_TRUE(rotated);
  ASSERT_TRUE(eventually([&] { return task.outcome().has_value(); }));
  EXPECT_EQ(call_count(), 2u) << "the rotation's own stretching only";
  EXPECT_EQ(one_time_password_text(*core.shared), *rotated);
}

}  // namespace
}  // namespace velm::core
