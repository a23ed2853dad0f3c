#include "velm/core/auth/pake.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "velm/core/auth/labels.hpp"

namespace velm::core {

namespace {

net::ByteView view(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

net::ByteView view(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::vector<uint8_t> identity(std::string_view label, const net::PublicKey& key) {
  std::vector<uint8_t> out;
  out.reserve(label.size() + key.size());
  out.insert(out.end(), label.begin(), label.end());
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

velm::expected<spake2::Scalar, net::CryptoError> draw(const ScalarSource& scalars) {
  return scalars ? scalars() : spake2::Spake2::random_scalar();
}

// Starts one instance and appends it with its message.
velm::expected<void, AuthError> start_one(PakeStart& out, uint32_t slot, spake2::Side side,
                                          net::ByteView password, const PakeIdentities& ids,
                                          const ScalarSource& scalars) {
  auto scalar = draw(scalars);
  if (!scalar) return velm::unexpected(AuthError(AuthError::Crypto{std::move(scalar.error())}));
  auto state = spake2::Spake2::start(side, password, ids.a, ids.b, std::move(*scalar));
  if (!state) return velm::unexpected(AuthError(AuthError::Crypto{std::move(state.error())}));
  proto::PakeMessage& message = out.messages.emplace_back();
  message.set_slot(slot);
  message.set_message(reinterpret_cast<const char*>(state->message().data()),
                      state->message().size());
  out.instances.push_back(PakeInstance{slot, std::move(*state)});
  return {};
}

template <class M>
const M* first_for_slot(std::span<const M> messages, uint32_t slot) {
  auto it = std::find_if(messages.begin(), messages.end(),
                         [slot](const M& m) { return m.slot() == slot; });
  return it == messages.end() ? nullptr : &*it;
}

velm::expected<net::SecretBytes<32>, AuthError> confirm_key(const spake2::SharedKey& key,
                                                            const SessionBinding& binding) {
  net::SecretBytes<32> out;
  auto ok =
      net::hkdf_sha256(net::ByteView(binding), key.span(), view(labels::kConfirmKey), out.span());
  if (!ok) return velm::unexpected(AuthError(AuthError::Crypto{std::move(ok.error())}));
  return out;
}

net::Digest confirm_mac(const net::SecretBytes<32>& key, std::string_view role_label,
                        const net::Digest& transcript_hash) {
  return net::hmac_sha256_parts(key.span(), {view(role_label), net::ByteView(transcript_hash)});
}

proto::PakeConfirm make_confirm(uint32_t slot, const net::Digest& mac) {
  proto::PakeConfirm confirm;
  confirm.set_slot(slot);
  confirm.set_mac(reinterpret_cast<const char*>(mac.data()), mac.size());
  return confirm;
}

}  // namespace

PakeIdentities make_pake_identities(const net::PublicKey& controller_key,
                                    const net::PublicKey& controlled_key) {
  return {identity(labels::kControllerIdentity, controller_key),
          identity(labels::kControlledIdentity, controlled_key)};
}

velm::expected<PakeStart, AuthError> start_pake_controlled(
    std::span<const PasswordCredential> credentials, const net::PublicKey& controller_key,
    const net::PublicKey& own_key, const ScalarSource& scalars) {
  const PakeIdentities ids = make_pake_identities(controller_key, own_key);
  PakeStart out;
  for (const PasswordCredential& c : credentials) {
    if (auto ok = start_one(out, c.slot(), spake2::Side::B, c.hash(), ids, scalars); !ok) {
      return velm::unexpected(std::move(ok.error()));
    }
  }
  return out;
}

velm::expected<PakeStart, AuthError> start_pake_controller(
    std::string_view password, std::span<const proto::PasswordSlot> slots,
    const net::PublicKey& own_key, const net::PublicKey& controlled_key,
    const ScalarSource& scalars) {
  const PakeIdentities ids = make_pake_identities(own_key, controlled_key);
  PakeStart out;
  for (const proto::PasswordSlot& slot : slots) {
    auto one = start_pake_controller_slot(password, slot, ids, scalars);
    if (!one) return velm::unexpected(std::move(one.error()));
    append_pake_start(out, std::move(*one));
  }
  return out;
}

velm::expected<PakeStart, AuthError> start_pake_controller_slot(std::string_view password,
                                                                const proto::PasswordSlot& slot,
                                                                const PakeIdentities& ids,
                                                                const ScalarSource& scalars) {
  // The stretched copy lives only until its instance has started.
  auto hash = stretch_password(password, slot);
  if (!hash) return velm::unexpected(std::move(hash.error()));
  PakeStart out;
  if (auto ok = start_one(out, slot.slot(), spake2::Side::A, hash->span(), ids, scalars); !ok) {
    return velm::unexpected(std::move(ok.error()));
  }
  return out;
}

void append_pake_start(PakeStart& whole, PakeStart part) {
  for (PakeInstance& instance : part.instances) whole.instances.push_back(std::move(instance));
  for (proto::PakeMessage& message : part.messages) whole.messages.push_back(std::move(message));
}

std::vector<std::vector<size_t>> plan_stretch_rounds(std::span<const proto::PasswordSlot> slots,
                                                     uint64_t budget_kib) {
  std::vector<std::vector<size_t>> rounds;
  uint64_t round_kib = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    const uint64_t kib = slots[i].argon2_memory_kib();
    if (rounds.empty() || round_kib + kib > budget_kib) {
      rounds.emplace_back();
      round_kib = 0;
    }
    rounds.back().push_back(i);
    round_kib += kib;
  }
  return rounds;
}

net::Digest hash_transcript(std::span<const net::ByteView> bodies) {
  return net::sha256_parts(bodies);
}

net::Digest hash_transcript(std::span<const std::shared_ptr<const std::vector<uint8_t>>> bodies) {
  std::vector<net::ByteView> views;
  views.reserve(bodies.size());
  for (const auto& body : bodies) {
    views.push_back(body ? net::ByteView(*body) : net::ByteView());
  }
  return net::sha256_parts(std::span<const net::ByteView>(views));
}

velm::expected<ControllerConfirms, AuthError> finish_pake_controller(
    std::vector<PakeInstance> instances, std::span<const proto::PakeMessage> received,
    const SessionBinding& binding, const net::Digest& transcript_hash) {
  ControllerConfirms out;
  for (PakeInstance& instance : instances) {
    const proto::PakeMessage* peer = first_for_slot(received, instance.slot);
    if (peer == nullptr) continue;
    auto key = std::move(instance.state).finish(view(peer->message()));
    if (!key) return velm::unexpected(AuthError(AuthError::Pake{}));
    auto ck = confirm_key(*key, binding);
    if (!ck) return velm::unexpected(std::move(ck.error()));
    out.confirms.push_back(
        make_confirm(instance.slot, confirm_mac(*ck, labels::kControllerRole, transcript_hash)));
    out.kept.push_back(KeptKey{instance.slot, std::move(*ck)});
  }
  return out;
}

velm::expected<ControlledWinner, AuthError> finish_pake_controlled(
    std::vector<PakeInstance> instances, std::span<const proto::PakeMessage> received_messages,
    std::span<const proto::PakeConfirm> received_confirms, const SessionBinding& binding,
    const net::Digest& transcript_hash) {
  std::optional<uint32_t> winner_slot;
  net::SecretBytes<32> winner_key;
  for (PakeInstance& instance : instances) {
    const proto::PakeMessage* message = first_for_slot(received_messages, instance.slot);
    const proto::PakeConfirm* confirm = first_for_slot(received_confirms, instance.slot);
    if (message == nullptr || confirm == nullptr) continue;
    // A malformed controller message only drops its slot.
    auto key = std::move(instance.state).finish(view(message->message()));
    if (!key) continue;
    auto ck = confirm_key(*key, binding);
    if (!ck) return velm::unexpected(std::move(ck.error()));
    const net::Digest expected = confirm_mac(*ck, labels::kControllerRole, transcript_hash);
    // Every slot is checked in full, so the time taken does not tell which slot matched.
    const bool equal = net::constant_time_eq(expected, view(confirm->mac()));
    if (equal && !winner_slot) {
      winner_slot = instance.slot;
      winner_key = std::move(*ck);
    }
  }
  if (!winner_slot) return velm::unexpected(AuthError(AuthError::WrongPassword{}));
  return ControlledWinner{
      *winner_slot, make_confirm(*winner_slot, confirm_mac(winner_key, labels::kControlledRole,
                                                           transcript_hash))};
}

velm::expected<void, AuthError> verify_controlled_confirm(std::span<const KeptKey> kept,
                                                          const proto::PakeConfirm& reply,
                                                          const net::Digest& transcript_hash) {
  auto it = std::find_if(kept.begin(), kept.end(),
                         [&](const KeptKey& k) { return k.slot == reply.slot(); });
  if (it == kept.end()) return velm::unexpected(AuthError(AuthError::WrongPassword{}));
  const net::Digest expected =
      confirm_mac(it->confirm_key, labels::kControlledRole, transcript_hash);
  if (!net::constant_time_eq(expected, view(reply.mac()))) {
    return velm::unexpected(AuthError(AuthError::WrongPassword{}));
  }
  return {};
}

}  // namespace velm::core
