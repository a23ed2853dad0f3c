// Cost of password stretching: once with the costs every credential here is made with (both
// the bridge's set_permanent_password and each one-time password renewal pay it, and a
// controller pays it per advertised slot) - against libargon2's own heap allocation, and the
// memory each way leaves resident - and once with the costliest slot a controller
// accepts from a peer (262144 KiB, 10 passes, 8 lanes) - the most a hostile peer can make a
// controller spend per slot. Also the SPAKE2 work of the controlled side per handshake.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <argon2.h>
#include <benchmark/benchmark.h>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "velm/core/auth/pake.hpp"
#include "velm/core/auth/password.hpp"

namespace velm::core {
namespace {

const std::array<uint8_t, 16> kSalt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void stretch(benchmark::State& state, StretchParameters parameters) {
  for (auto _ : state) {
    auto hash = stretch_password("K7QM-2XPA", parameters);
    if (!hash) state.SkipWithError("stretching failed");
    benchmark::DoNotOptimize(hash->data());
  }
}

const StretchParameters kCredentialCosts{kSalt, kCredentialMemoryKib, kCredentialIterations,
                                         kCredentialParallelism};

// The same stretch with libargon2's own allocation from the C heap: the baseline for the
// mapped memory stretch_password gives it. The heap serves a thread that stretches again
// from the block it freed, warm; the mapping is fresh every time.
velm::expected<StretchedHash, AuthError> stretch_on_heap(std::string_view password,
                                                         const StretchParameters& p) {
  StretchedHash out;
  std::string pwd(password);
  std::array<uint8_t, 16> salt{};
  std::copy(p.salt.begin(), p.salt.end(), salt.begin());
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(out.size());
  ctx.pwd = reinterpret_cast<uint8_t*>(pwd.data());
  ctx.pwdlen = static_cast<uint32_t>(pwd.size());
  ctx.salt = salt.data();
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = p.iterations;
  ctx.m_cost = p.memory_kib;
  ctx.lanes = p.parallelism;
  ctx.threads = p.parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) {
    return velm::unexpected(AuthError(AuthError::BadParameters{}));
  }
  return out;
}

// A line of /proc/self/status in KiB ("VmRSS").
double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0 && line.size() > field.size() && line[field.size()] == ':') {
      return static_cast<double>(std::strtoull(line.c_str() + field.size() + 1, nullptr, 10)) /
             1024;
    }
  }
  return 0;
}

// Resident memory left behind by twenty two-slot stretchings on a pool of four threads (the
// core's blocking pool), mapped memory first and the heap second, before any other stretch of
// this program: what the heap keeps stays in the process, so the order matters. Counter: VmRSS
// growth in MiB.
template <class Stretch>
void resident_after_connects(benchmark::State& state, Stretch stretch_one) {
  for (auto _ : state) {
    const double before = status_mib("VmRSS");
    asio::thread_pool pool(4);
    for (int connect = 0; connect < 20; ++connect) {
      std::vector<std::future<bool>> slots;
      for (int slot = 0; slot < 2; ++slot) {
        slots.push_back(asio::post(pool, asio::use_future([&] {
                                     return stretch_one("K7QM-2XPA", kCredentialCosts).has_value();
                                   })));
      }
      for (auto& done : slots) {
        if (!done.get()) state.SkipWithError("stretching failed");
      }
    }
    pool.join();
    state.counters["rss_growth_MiB"] = status_mib("VmRSS") - before;
  }
}

void BM_ResidentAfter20TwoSlotStretchings_Mapped(benchmark::State& state) {
  resident_after_connects(
      state, [](std::string_view p, const StretchParameters& s) { return stretch_password(p, s); });
}
BENCHMARK(BM_ResidentAfter20TwoSlotStretchings_Mapped)
    ->Repetitions(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_ResidentAfter20TwoSlotStretchings_Heap(benchmark::State& state) {
  resident_after_connects(state, stretch_on_heap);
}
BENCHMARK(BM_ResidentAfter20TwoSlotStretchings_Heap)
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);

// Both ways side by side, one thread and two at once (a two-slot connect); the mapped memory
// must cost no more time than the heap.
void BM_StretchCredentialCosts(benchmark::State& state) { stretch(state, kCredentialCosts); }
BENCHMARK(BM_StretchCredentialCosts)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(2);

void BM_StretchCredentialCostsHeapMemory(benchmark::State& state) {
  for (auto _ : state) {
    auto hash = stretch_on_heap("K7QM-2XPA", kCredentialCosts);
    if (!hash) state.SkipWithError("stretching failed");
    benchmark::DoNotOptimize(hash->data());
  }
}
BENCHMARK(BM_StretchCredentialCostsHeapMemory)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(2);

void BM_StretchWorstAcceptedSlot(benchmark::State& state) {
  stretch(state, StretchParameters{kSalt, 262'144, 10, 8});
}
BENCHMARK(BM_StretchWorstAcceptedSlot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Controlled side, two slots: start (two SPAKE2 messages), then finish, derive and check both.
void BM_PakeControlledTwoSlots(benchmark::State& state) {
  std::vector<PasswordCredential> credentials;
  for (uint32_t slot : {kOneTimeSlot, kPermanentSlot}) {
    StretchedHash hash;
    hash.data()[0] = static_cast<uint8_t>(slot + 1);
    credentials.emplace_back(slot, std::vector<uint8_t>(kSalt.begin(), kSalt.end()), 8192, 1, 1,
                             std::move(hash));
  }
  net::PublicKey controller_key{};
  controller_key.fill(0x11);
  net::PublicKey controlled_key{};
  controlled_key.fill(0x22);
  const SessionBinding binding{};
  const net::Digest transcript{};
  // Peer messages made once: valid points under the controller's side byte, so every slot
  // is finished in full; the empty MACs then fail to verify, as for a wrong password.
  auto peer = start_pake_controlled(credentials, controlled_key, controller_key);
  std::vector<proto::PakeMessage> messages = peer->messages;
  for (auto& m : messages) (*m.mutable_message())[0] = 'A';
  std::vector<proto::PakeConfirm> confirms(2);
  confirms[1].set_slot(kPermanentSlot);
  for (auto _ : state) {
    auto start = start_pake_controlled(credentials, controller_key, controlled_key);
    auto result = finish_pake_controlled(std::move(start->instances), messages, confirms, binding,
                                         transcript);
    benchmark::DoNotOptimize(result.has_value());
  }
}
BENCHMARK(BM_PakeControlledTwoSlots)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velm::core
