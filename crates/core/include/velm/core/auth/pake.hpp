// The password exchange: one SPAKE2 run per password slot (controller = side A, controlled
// side = side B, the slot's stretched hash as the SPAKE2 password), then per-slot confirm
// keys bound to the session and MACs over the handshake transcript. Plain functions over
// values; no state is kept between calls and nothing here logs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "velm/base/expected.hpp"
#include "velm/core/auth/auth_error.hpp"
#include "velm/core/auth/password.hpp"
#include "velm/core/auth/session_binding.hpp"
#include "velm/core/auth/spake2.hpp"
#include "velm/net/crypto/crypto.hpp"
#include "velm/net/crypto/identity.hpp"
#include "velm/proto/session_control.hpp"
#include "velm/proto/session_control.pb.h"

namespace velm::core {

// Identity A: controller identity label ‖ controller key; identity B: controlled identity
// label ‖ controlled key. Both sides pass the controller's key first.
struct PakeIdentities {
  std::vector<uint8_t> a;
  std::vector<uint8_t> b;
};
PakeIdentities make_pake_identities(const net::PublicKey& controller_key,
                                    const net::PublicKey& controlled_key);

// One slot's SPAKE2 side; finishing spends it.
struct PakeInstance {
  uint32_t slot;
  spake2::Spake2 state;
};

struct PakeStart {
  std::vector<PakeInstance> instances;
  std::vector<proto::PakeMessage> messages;  // same order as the instances
};

// Where SPAKE2 secret scalars come from; empty means the system random generator. Tests
// inject fixed scalars for golden vectors.
using ScalarSource = std::function<velm::expected<spake2::Scalar, net::CryptoError>()>;

// Controlled side: one instance and PakeMessage per credential, in credential order, each
// with the stored hash. Crypto when the random generator fails.
velm::expected<PakeStart, AuthError> start_pake_controlled(
    std::span<const PasswordCredential> credentials, const net::PublicKey& controller_key,
    const net::PublicKey& own_key, const ScalarSource& scalars = {});

// Controller: stretches `password` with each advertised slot's parameters, in slot order,
// and starts one instance per slot. The first failure (BadParameters, Crypto) is returned and
// every instance already started is dropped. Blocking (Argon2): run on the blocking pool.
velm::expected<PakeStart, AuthError> start_pake_controller(
    std::string_view password, std::span<const proto::PasswordSlot> slots,
    const net::PublicKey& own_key, const net::PublicKey& controlled_key,
    const ScalarSource& scalars = {});

// Controller, one slot: what start_pake_controller does for `slot` alone (one instance and
// its message), so that slots can be stretched on separate threads; `ids` as
// make_pake_identities(own key, controlled key) gives them. Blocking (Argon2).
velm::expected<PakeStart, AuthError> start_pake_controller_slot(std::string_view password,
                                                                const proto::PasswordSlot& slot,
                                                                const PakeIdentities& ids,
                                                                const ScalarSource& scalars = {});

// Appends `part`'s instances and messages to `whole`, keeping their order.
void append_pake_start(PakeStart& whole, PakeStart part);

// The most Argon2 memory the controller lets stretchings of one handshake hold at once: that
// of the costliest slot it accepts, so stretching slots side by side never needs more memory
// than stretching the costliest one alone.
inline constexpr uint64_t kParallelStretchBudgetKib = proto::kMaxArgon2MemoryKib;

// Splits `slots` into rounds of consecutive slots (indexes, in slot order) to be stretched
// side by side: a slot joins the current round while the round's memory stays within
// `budget_kib`, and a slot costlier than the budget gets a round of its own. Empty for no
// slots.
std::vector<std::vector<size_t>> plan_stretch_rounds(
    std::span<const proto::PasswordSlot> slots, uint64_t budget_kib = kParallelStretchBudgetKib);

// SHA-256 over the concatenated frame bodies (Hello, HelloAck, the controlled side's
// PakeMessages, the controller's PakeMessages), with no lengths between them.
net::Digest hash_transcript(std::span<const net::ByteView> bodies);
net::Digest hash_transcript(std::span<const std::shared_ptr<const std::vector<uint8_t>>> bodies);

// A confirm key the controller keeps for the slot it confirmed.
struct KeptKey {
  uint32_t slot;
  net::SecretBytes<32> confirm_key;
};

struct ControllerConfirms {
  std::vector<proto::PakeConfirm> confirms;  // to send, instance order
  std::vector<KeptKey> kept;
};

// Controller: finishes each instance with the first received PakeMessage of its slot (an
// instance without one is dropped and gets no confirmation). Pake when a controlled-side
// message is malformed (length, side byte, point).
velm::expected<ControllerConfirms, AuthError> finish_pake_controller(
    std::vector<PakeInstance> instances, std::span<const proto::PakeMessage> received,
    const SessionBinding& binding, const net::Digest& transcript_hash);

struct ControlledWinner {
  uint32_t slot;
  proto::PakeConfirm reply;
};

// Controlled side: finishes, derives and checks every instance (first received PakeMessage
// and PakeConfirm of its slot; malformed or missing ones drop that slot only), whether or not
// an earlier slot already matched, and compares MACs in constant time. The first slot in
// credential order whose MAC verifies wins. WrongPassword when none does.
velm::expected<ControlledWinner, AuthError> finish_pake_controlled(
    std::vector<PakeInstance> instances, std::span<const proto::PakeMessage> received_messages,
    std::span<const proto::PakeConfirm> received_confirms, const SessionBinding& binding,
    const net::Digest& transcript_hash);

// Controller: checks the controlled side's reply against the key kept for the slot it names;
// WrongPassword when there is none or the MAC differs.
velm::expected<void, AuthError> verify_controlled_confirm(std::span<const KeptKey> kept,
                                                          const proto::PakeConfirm& reply,
                                                          const net::Digest& transcript_hash);

}  // namespace velm::core
