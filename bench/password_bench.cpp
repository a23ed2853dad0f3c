// Cost of password stretching: once with the costs every credential here is made with (both
// the bridge's set_permanent_password and each one-time password renewal pay it, and a
// controller pays it per advertised slot), and once with the costliest slot a controller
// accepts from a peer (262144 KiB, 10 passes, 8 lanes) - the most a hostile peer can make a
// controller spend per slot. Also the SPAKE2 work of the controlled side per handshake.
#include <array>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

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

void BM_StretchCredentialCosts(benchmark::State& state) {
  stretch(state, StretchParameters{kSalt, kCredentialMemoryKib, kCredentialIterations,
                                   kCredentialParallelism});
}
BENCHMARK(BM_StretchCredentialCosts)->Unit(benchmark::kMillisecond)->UseRealTime();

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
