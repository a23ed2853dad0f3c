#include "velm/core/auth/pake.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex.hpp"
#include "support/scalar.hpp"
#include "velm/core/auth/labels.hpp"
#include "velm/proto/codec.hpp"
#include "velm/proto/session_control.hpp"

namespace velm::core {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::hex;
using testing::to_hex;

net::PublicKey filled_key(uint8_t v) {
  net::PublicKey k;
  k.fill(v);
  return k;
}

const net::PublicKey kControllerKey = filled_key(0x11);
const net::PublicKey kControlledKey = filled_key(0x22);

SessionBinding filled_binding(uint8_t v) {
  SessionBinding b;
  b.fill(v);
  return b;
}

// Cheap, fixed costs and salts so that the whole exchange is deterministic and quick.
PasswordCredential credential(uint32_t slot, std::string_view password) {
  const std::string salt = slot == kOneTimeSlot ? "one-time-salt-16" : "permanent-salt16";
  auto hash = stretch_password(password, StretchParameters{bytes_of(salt), 8192, 1, 1});
  EXPECT_TRUE(hash.has_value());
  return PasswordCredential(slot, Bytes(salt.begin(), salt.end()), 8192, 1, 1, std::move(*hash));
}

Bytes body_of(const proto::ControlMessage& message) { return proto::encode_to_vector(message); }

template <class M>
std::vector<M> decoded(const std::vector<Bytes>& bodies) {
  std::vector<M> out;
  for (const Bytes& body : bodies) {
    auto message = proto::decode<proto::ControlMessage>(body);
    EXPECT_TRUE(message.has_value());
    if constexpr (std::is_same_v<M, proto::PakeMessage>) {
      out.push_back(message->pakemessage());
    } else {
      out.push_back(message->pakeconfirm());
    }
  }
  return out;
}

// Edits applied to what one side sends (both sides then see the same bytes), or to one
// side's own transcript.
struct Tamper {
  std::function<void(std::vector<proto::PakeMessage>&)> controlled_messages;
  std::function<void(std::vector<proto::PakeMessage>&)> controller_messages;
  std::function<void(std::vector<proto::PakeConfirm>&)> controller_confirms;
  std::function<void(std::vector<Bytes>&)> controlled_transcript;
  std::optional<SessionBinding> controlled_binding;
};

struct Outcome {
  std::optional<AuthError> controller_start_error;
  std::optional<AuthError> controller_finish_error;
  std::optional<velm::expected<ControlledWinner, AuthError>> controlled;
  std::optional<velm::expected<void, AuthError>> verified;
  // What went over the wire, for the golden vector.
  std::vector<proto::PakeMessage> controlled_sent;
  std::vector<proto::PakeMessage> controller_sent;
  std::vector<proto::PakeConfirm> controller_confirms;
};

// Both sides of one exchange as the two handshakes drive it, with real frame bodies.
Outcome run_exchange(std::string_view typed, const std::vector<PasswordCredential>& credentials,
                     const Tamper& tamper = {}, const ScalarSource& controller_scalars = {},
                     const ScalarSource& controlled_scalars = {}) {
  Outcome out;
  const SessionBinding binding = filled_binding(0x33);

  proto::Hello hello;
  hello.set_device_id(123456789);
  hello.add_supported_auth_methods(proto::AuthMethod::Password);
  proto::HelloAck ack;
  ack.add_offered_auth_methods(proto::AuthMethod::Password);
  for (const proto::PasswordSlot& slot : to_password_slots(credentials)) {
    *ack.add_password_slots() = slot;
  }
  const Bytes hello_body = body_of(proto::make_control_message(hello));
  const Bytes ack_body = body_of(proto::make_control_message(ack));

  // Controlled side starts and sends its messages.
  auto controlled =
      start_pake_controlled(credentials, kControllerKey, kControlledKey, controlled_scalars);
  EXPECT_TRUE(controlled.has_value());
  if (tamper.controlled_messages) tamper.controlled_messages(controlled->messages);
  std::vector<Bytes> controlled_bodies;
  for (const auto& m : controlled->messages) {
    controlled_bodies.push_back(body_of(proto::make_control_message(m)));
  }
  out.controlled_sent = controlled->messages;

  // Controller reads them, stretches and answers.
  const std::vector<proto::PasswordSlot> advertised(ack.password_slots().begin(),
                                                    ack.password_slots().end());
  auto controller =
      start_pake_controller(typed, advertised, kControllerKey, kControlledKey, controller_scalars);
  if (!controller) {
    out.controller_start_error = controller.error();
    return out;
  }
  if (tamper.controller_messages) tamper.controller_messages(controller->messages);
  std::vector<Bytes> controller_bodies;
  for (const auto& m : controller->messages) {
    controller_bodies.push_back(body_of(proto::make_control_message(m)));
  }
  out.controller_sent = controller->messages;

  std::vector<Bytes> transcript = {hello_body, ack_body};
  transcript.insert(transcript.end(), controlled_bodies.begin(), controlled_bodies.end());
  transcript.insert(transcript.end(), controller_bodies.begin(), controller_bodies.end());
  auto hash_of = [](const std::vector<Bytes>& bodies) {
    std::vector<net::ByteView> views(bodies.begin(), bodies.end());
    return hash_transcript(views);
  };
  const net::Digest controller_hash = hash_of(transcript);

  auto confirms = finish_pake_controller(std::move(controller->instances),
                                         decoded<proto::PakeMessage>(controlled_bodies), binding,
                                         controller_hash);
  if (!confirms) {
    out.controller_finish_error = confirms.error();
    return out;
  }
  if (tamper.controller_confirms) tamper.controller_confirms(confirms->confirms);
  out.controller_confirms = confirms->confirms;
  std::vector<Bytes> confirm_bodies;
  for (const auto& c : confirms->confirms) {
    confirm_bodies.push_back(body_of(proto::make_control_message(c)));
  }

  // Controlled side checks.
  std::vector<Bytes> controlled_transcript = transcript;
  if (tamper.controlled_transcript) tamper.controlled_transcript(controlled_transcript);
  const net::Digest controlled_hash = hash_of(controlled_transcript);
  out.controlled = finish_pake_controlled(
      std::move(controlled->instances), decoded<proto::PakeMessage>(controller_bodies),
      decoded<proto::PakeConfirm>(confirm_bodies), tamper.controlled_binding.value_or(binding),
      controlled_hash);
  if (!*out.controlled) return out;

  // Controller verifies the reply.
  const auto reply =
      decoded<proto::PakeConfirm>({body_of(proto::make_control_message((*out.controlled)->reply))});
  out.verified = verify_controlled_confirm(confirms->kept, reply[0], controller_hash);
  return out;
}

const AuthError kWrongPassword = AuthError(AuthError::WrongPassword{});
const AuthError kPake = AuthError(AuthError::Pake{});

class PakeExchange : public ::testing::Test {
 protected:
  const PasswordCredential one_time = credential(kOneTimeSlot, "ABCD-EFGH");
  const PasswordCredential permanent = credential(kPermanentSlot, "permanent password");
};

TEST_F(PakeExchange, SlotMatrix) {
  const PasswordCredential permanent_like_otp = credential(kPermanentSlot, "ABCD-EFGH");
  struct Case {
    const char* name;
    std::vector<PasswordCredential> slots;
    std::string_view typed;
    std::optional<uint32_t> winner;  // nothing: WrongPassword
  };
  const Case cases[] = {
      {"one-time only", {one_time}, "ABCD-EFGH", kOneTimeSlot},
      {"permanent only", {permanent}, "permanent password", kPermanentSlot},
      {"both, permanent typed", {one_time, permanent}, "permanent password", kPermanentSlot},
      {"both, one-time typed", {one_time, permanent}, "ABCD-EFGH", kOneTimeSlot},
      {"both equal: slot 0 wins", {one_time, permanent_like_otp}, "ABCD-EFGH", kOneTimeSlot},
      {"both, wrong password", {one_time, permanent}, "ABCD-EFGX", std::nullopt},
      {"one-time only, permanent typed", {one_time}, "permanent password", std::nullopt},
      {"none", {}, "ABCD-EFGH", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run_exchange(c.typed, c.slots);
    ASSERT_FALSE(o.controller_start_error || o.controller_finish_error);
    ASSERT_TRUE(o.controlled.has_value());
    if (c.winner) {
      ASSERT_TRUE(o.controlled->has_value()) << o.controlled->error().debug();
      EXPECT_EQ((*o.controlled)->slot, *c.winner);
      EXPECT_EQ((*o.controlled)->reply.slot(), *c.winner);
      ASSERT_TRUE(o.verified.has_value());
      EXPECT_TRUE(o.verified->has_value());
    } else {
      ASSERT_FALSE(o.controlled->has_value());
      EXPECT_EQ(o.controlled->error(), kWrongPassword);
      EXPECT_FALSE(o.verified.has_value());  // no reply confirm is sent
    }
  }
}

// Changes the PakeMessage of `slot` (the first one with that slot).
std::function<void(std::vector<proto::PakeMessage>&)> edit_payload(
    uint32_t slot, std::function<void(std::string&)> edit) {
  return [slot, edit](std::vector<proto::PakeMessage>& messages) {
    for (auto& m : messages) {
      if (m.slot() == slot) {
        edit(*m.mutable_message());
        return;
      }
    }
  };
}

struct PayloadDefect {
  const char* name;
  std::function<void(std::string&)> edit;
};

std::vector<PayloadDefect> payload_defects() {
  return {
      {"32 bytes", [](std::string& p) { p.pop_back(); }},
      {"34 bytes", [](std::string& p) { p.push_back('\0'); }},
      {"empty", [](std::string& p) { p.clear(); }},
      {"side byte swapped", [](std::string& p) { p[0] = p[0] == 'A' ? 'B' : 'A'; }},
      {"point does not decode", [](std::string& p) { p.replace(1, 32, 32, '\xff'); }},
  };
}

TEST_F(PakeExchange, MalformedControlledPayloadFailsTheController) {
  for (const PayloadDefect& d : payload_defects()) {
    SCOPED_TRACE(d.name);
    Tamper t;
    t.controlled_messages = edit_payload(kPermanentSlot, d.edit);
    const Outcome o = run_exchange("permanent password", {one_time, permanent}, t);
    ASSERT_TRUE(o.controller_finish_error.has_value());
    EXPECT_EQ(*o.controller_finish_error, kPake);
    EXPECT_EQ(o.controller_finish_error->message(), "password exchange failed");
  }
}

TEST_F(PakeExchange, MalformedControllerPayloadDropsOnlyThatSlot) {
  for (const PayloadDefect& d : payload_defects()) {
    SCOPED_TRACE(d.name);
    Tamper t;
    t.controller_messages = edit_payload(kOneTimeSlot, d.edit);
    // The defective slot is dropped; the other slot still wins.
    Outcome o = run_exchange("permanent password", {one_time, permanent}, t);
    ASSERT_TRUE(o.controlled.has_value());
    ASSERT_TRUE(o.controlled->has_value());
    EXPECT_EQ((*o.controlled)->slot, kPermanentSlot);
    // When the only matching slot is the defective one, the password is wrong.
    o = run_exchange("ABCD-EFGH", {one_time, permanent}, t);
    ASSERT_TRUE(o.controlled.has_value());
    EXPECT_EQ(o.controlled->error(), kWrongPassword);
  }
}

TEST_F(PakeExchange, TranscriptOrBindingMismatchIsWrongPassword) {
  struct Case {
    const char* name;
    Tamper tamper;
  };
  Case cases[] = {
      {"one byte of HelloAck", {}},         {"last byte of the controller's PakeMessage", {}},
      {"two entries swapped", {}},          {"an entry missing", {}},
      {"another connection's binding", {}},
  };
  cases[0].tamper.controlled_transcript = [](std::vector<Bytes>& t) { t[1][0] ^= 0x01; };
  cases[1].tamper.controlled_transcript = [](std::vector<Bytes>& t) { t.back().back() ^= 0x80; };
  cases[2].tamper.controlled_transcript = [](std::vector<Bytes>& t) { std::swap(t[2], t[3]); };
  cases[3].tamper.controlled_transcript = [](std::vector<Bytes>& t) { t.erase(t.begin()); };
  cases[4].tamper.controlled_binding = filled_binding(0x34);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run_exchange("ABCD-EFGH", {one_time, permanent}, c.tamper);
    ASSERT_TRUE(o.controlled.has_value());
    ASSERT_FALSE(o.controlled->has_value());
    EXPECT_EQ(o.controlled->error(), kWrongPassword);
  }
}

TEST_F(PakeExchange, DuplicateAndUnknownSlotsUseTheFirstOfEach) {
  const std::string garbage(33, 'A');
  struct Case {
    const char* name;
    Tamper tamper;
    bool succeeds;
  };
  Case cases[] = {
      {"second PakeMessage for slot 0 ignored", {}, true},
      {"first PakeMessage for slot 0 is garbage", {}, false},
      {"second PakeConfirm for slot 0 ignored", {}, true},
      {"first PakeConfirm for slot 0 is wrong", {}, false},
      {"messages for an unknown slot ignored", {}, true},
  };
  cases[0].tamper.controller_messages = [&](std::vector<proto::PakeMessage>& m) {
    proto::PakeMessage extra;
    extra.set_slot(0);
    extra.set_message(garbage);
    m.push_back(extra);
  };
  cases[1].tamper.controller_messages = [&](std::vector<proto::PakeMessage>& m) {
    proto::PakeMessage first;
    first.set_slot(0);
    first.set_message(garbage);
    m.insert(m.begin(), first);
  };
  cases[2].tamper.controller_confirms = [](std::vector<proto::PakeConfirm>& c) {
    proto::PakeConfirm extra = c[0];
    extra.mutable_mac()->assign(32, '\0');
    c.push_back(extra);
  };
  cases[3].tamper.controller_confirms = [](std::vector<proto::PakeConfirm>& c) {
    proto::PakeConfirm first = c[0];
    first.mutable_mac()->assign(32, '\0');
    c.insert(c.begin(), first);
  };
  cases[4].tamper.controller_messages = [&](std::vector<proto::PakeMessage>& m) {
    proto::PakeMessage extra = m[0];
    extra.set_slot(7);
    m.insert(m.begin(), extra);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run_exchange("ABCD-EFGH", {one_time, permanent}, c.tamper);
    ASSERT_TRUE(o.controlled.has_value());
    EXPECT_EQ(o.controlled->has_value(), c.succeeds);
    if (c.succeeds) {
      EXPECT_EQ((*o.controlled)->slot, kOneTimeSlot);
    }
  }
}

TEST_F(PakeExchange, ControllerRejectsBadReplies) {
  const PasswordCredential slots[] = {one_time, permanent};
  // Run the controller side by hand to get at its kept keys.
  auto controlled = start_pake_controlled(slots, kControllerKey, kControlledKey);
  auto controller =
      start_pake_controller("ABCD-EFGH", to_password_slots(slots), kControllerKey, kControlledKey);
  ASSERT_TRUE(controlled.has_value() && controller.has_value());
  net::Digest transcript{};
  transcript.fill(0x5A);
  const SessionBinding binding = filled_binding(0x33);
  auto confirms = finish_pake_controller(std::move(controller->instances), controlled->messages,
                                         binding, transcript);
  ASSERT_TRUE(confirms.has_value());
  ASSERT_EQ(confirms->kept.size(), 2u);
  auto winner = finish_pake_controlled(std::move(controlled->instances), controller->messages,
                                       confirms->confirms, binding, transcript);
  ASSERT_TRUE(winner.has_value());
  const proto::PakeConfirm good = winner->reply;
  EXPECT_TRUE(verify_controlled_confirm(confirms->kept, good, transcript).has_value());

  struct Case {
    const char* name;
    proto::PakeConfirm reply;
    std::span<const KeptKey> kept;
  };
  proto::PakeConfirm unknown_slot = good;
  unknown_slot.set_slot(9);
  proto::PakeConfirm flipped = good;
  (*flipped.mutable_mac())[31] ^= 0x01;
  proto::PakeConfirm short_mac = good;
  short_mac.mutable_mac()->pop_back();
  // The controller's own confirmation reflected back: the role labels make it differ.
  const proto::PakeConfirm reflected = confirms->confirms[0];
  proto::PakeConfirm other_slot = good;  // a MAC made with slot 0's key, naming slot 1
  other_slot.set_slot(kPermanentSlot);
  const Case cases[] = {
      {"slot without a kept key", unknown_slot, confirms->kept},
      {"MAC with one bit changed", flipped, confirms->kept},
      {"MAC of 31 bytes", short_mac, confirms->kept},
      {"controller's MAC reflected", reflected, confirms->kept},
      {"MAC checked with the named slot's key", other_slot, confirms->kept},
      {"no kept keys", good, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_controlled_confirm(c.kept, c.reply, transcript);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kWrongPassword);
  }
  net::Digest other_transcript = transcript;
  other_transcript[0] ^= 1;
  EXPECT_FALSE(verify_controlled_confirm(confirms->kept, good, other_transcript).has_value());
}

TEST_F(PakeExchange, ControllerStopsAtTheFirstUnacceptableSlot) {
  std::vector<proto::PasswordSlot> slots = to_password_slots(std::vector{one_time, permanent});
  slots[1].set_argon2_iterations(11);
  auto start = start_pake_controller("ABCD-EFGH", slots, kControllerKey, kControlledKey);
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error(), AuthError(AuthError::BadParameters{}));

  // A failing random generator ends the start with Crypto.
  const ScalarSource failing = []() -> velm::expected<spake2::Scalar, net::CryptoError> {
    return velm::unexpected(net::CryptoError(net::CryptoError::Random{"test"}));
  };
  auto controlled =
      start_pake_controlled(std::vector{one_time}, kControllerKey, kControlledKey, failing);
  ASSERT_FALSE(controlled.has_value());
  EXPECT_TRUE(controlled.error().is<AuthError::Crypto>());
  EXPECT_EQ(controlled.error().message(), "system randomness unavailable: test");
}

TEST(HashTranscript, ConcatenatesBodiesWithoutSeparators) {
  const Bytes ab = {'a', 'b'}, c = {'c'}, a = {'a'}, bc = {'b', 'c'}, abc = {'a', 'b', 'c'};
  const net::ByteView split1[] = {ab, c};
  const net::ByteView split2[] = {a, bc};
  const std::shared_ptr<const std::vector<uint8_t>> bodies[] = {
      std::make_shared<const std::vector<uint8_t>>(ab),
      std::make_shared<const std::vector<uint8_t>>(c)};
  const net::Digest whole = net::sha256_parts({net::ByteView(abc)});
  EXPECT_EQ(hash_transcript(split1), whole);
  EXPECT_EQ(hash_transcript(split2), whole);
  EXPECT_EQ(hash_transcript(bodies), whole);
  const net::ByteView swapped[] = {c, ab};
  EXPECT_NE(hash_transcript(swapped), whole);
}

TEST(PakeIdentities, LabelsThenKeys) {
  const PakeIdentities ids = make_pake_identities(kControllerKey, kControlledKey);
  EXPECT_EQ(ids.a.size(), labels::kControllerIdentity.size() + 32);
  EXPECT_EQ(std::string(ids.a.begin(), ids.a.end() - 32), labels::kControllerIdentity);
  EXPECT_EQ(Bytes(ids.a.end() - 32, ids.a.end()), Bytes(32, 0x11));
  EXPECT_EQ(std::string(ids.b.begin(), ids.b.end() - 32), labels::kControlledIdentity);
  EXPECT_EQ(Bytes(ids.b.end() - 32, ids.b.end()), Bytes(32, 0x22));
}

// Fixed scalars in a fixed order, as a ScalarSource.
ScalarSource fixed_scalars(std::vector<std::string> decimals) {
  auto next = std::make_shared<size_t>(0);
  return
      [decimals = std::move(decimals), next]() -> velm::expected<spake2::Scalar, net::CryptoError> {
        return testing::scalar_from_decimal(decimals.at((*next)++));
      };
}

// The whole exchange with fixed keys, salts, binding, scalars and our labels, frozen. Any
// change to a label, the key schedule, the transcript or the message encoding shows here.
// The values were reproduced once by an independent implementation (plain big-integer
// Edwards25519 arithmetic, hand-encoded frame bodies, the reference Argon2 tool).
TEST_F(PakeExchange, GoldenVector) {
  const Outcome o = run_exchange(
      "permanent password", {one_time, permanent}, {},
      fixed_scalars({"1111111111111111111111111111111111111111", "2222222222222222222222222"}),
      fixed_scalars({"3333333333333333333333333333333333333", "444444444444444444444444444444"}));
  ASSERT_TRUE(o.controlled.has_value() && o.controlled->has_value());
  ASSERT_TRUE(o.verified.has_value() && o.verified->has_value());
  ASSERT_EQ(o.controlled_sent.size(), 2u);
  ASSERT_EQ(o.controller_sent.size(), 2u);
  ASSERT_EQ(o.controller_confirms.size(), 2u);
  auto h = [](const std::string& s) { return to_hex(bytes_of(s)); };
  EXPECT_EQ(h(o.controlled_sent[0].message()),
            "4218521256ae2d14b0bce991efe222787b8e1f33a09c88ec01cb7d26d446ac243c");
  EXPECT_EQ(h(o.controlled_sent[1].message()),
            "421ad096e33cd8254654871ffc5cdca53ba7e8d8e2c2ec0b30c441f6b4db102c3b");
  EXPECT_EQ(h(o.controller_sent[0].message()),
            "412fc95656e3e0c9a92b180693e6308dc43367168fdcf91cfce9fcc5804260de81");
  EXPECT_EQ(h(o.controller_sent[1].message()),
            "41952054b4445804bcf8100dea54a8aff5194f8d24237d1168fee4f50832c3c4d4");
  EXPECT_EQ(h(o.controller_confirms[0].mac()),
            "bf79349adf4d6ec53f5d0981898675abe6f98c627afb15b8ec4e0f1d73ba7c95");
  EXPECT_EQ(h(o.controller_confirms[1].mac()),
            "ebd05c11b7a6144bf8aec0e4524e81ac09ad5be6471935cb45e2219640381128");
  EXPECT_EQ((*o.controlled)->slot, kPermanentSlot);
  EXPECT_EQ(h((*o.controlled)->reply.mac()),
            "656344459f0df085e546f0abcd6c3146f793685c2591e90ff5b7ec67b05adc97");
}

}  // namespace
}  // namespace velm::core

namespace velm::core {
namespace {

// Slots started one by one (as the controller's parallel jobs do) and appended in slot order
// give exactly the messages of starting them all in one go.
TEST_F(PakeExchange, SlotBySlotStartMatchesTheWholeStart) {
  const std::vector<proto::PasswordSlot> slots =
      to_password_slots(std::vector{one_time, permanent});
  const std::vector<std::string> scalars = {"1111111111111111111111111111111111111111",
                                            "2222222222222222222222222"};
  auto whole = start_pake_controller("permanent password", slots, kControllerKey, kControlledKey,
                                     fixed_scalars(scalars));
  ASSERT_TRUE(whole.has_value());

  const PakeIdentities ids = make_pake_identities(kControllerKey, kControlledKey);
  PakeStart pieces;
  for (size_t i = 0; i < slots.size(); ++i) {
    auto one = start_pake_controller_slot("permanent password", slots[i], ids,
                                          fixed_scalars({scalars[i]}));
    ASSERT_TRUE(one.has_value());
    ASSERT_EQ(one->instances.size(), 1u);
    append_pake_start(pieces, std::move(*one));
  }
  ASSERT_EQ(pieces.messages.size(), whole->messages.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    EXPECT_EQ(pieces.instances[i].slot, slots[i].slot());
    EXPECT_EQ(pieces.messages[i].SerializeAsString(), whole->messages[i].SerializeAsString());
  }

  std::vector<proto::PasswordSlot> bad = slots;
  bad[1].set_argon2_iterations(11);
  auto refused = start_pake_controller_slot("permanent password", bad[1], ids);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), AuthError(AuthError::BadParameters{}));
}

TEST(PlanStretchRounds, SlotsShareARoundWhileTheirMemoryFitsTheBudget) {
  struct Case {
    const char* name;
    std::vector<uint32_t> memory_kib;
    uint64_t budget_kib;
    std::vector<std::vector<size_t>> rounds;
  };
  constexpr uint32_t kMax = proto::kMaxArgon2MemoryKib;
  const Case cases[] = {
      {"no slots", {}, kMax, {}},
      {"the two slots of a device of ours", {19'456, 19'456}, kParallelStretchBudgetKib, {{0, 1}}},
      {"four of the costliest slots", {kMax, kMax, kMax, kMax}, kMax, {{0}, {1}, {2}, {3}}},
      {"exactly the budget", {100, 100}, 200, {{0, 1}}},
      {"one over the budget", {100, 101}, 200, {{0}, {1}}},
      {"costlier than the budget alone", {50, 500, 50, 50}, 200, {{0}, {1}, {2, 3}}},
      {"consecutive only", {150, 100, 50}, 200, {{0}, {1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<proto::PasswordSlot> slots(c.memory_kib.size());
    for (size_t i = 0; i < slots.size(); ++i) slots[i].set_argon2_memory_kib(c.memory_kib[i]);
    EXPECT_EQ(plan_stretch_rounds(slots, c.budget_kib), c.rounds);
  }
}

}  // namespace
}  // namespace velm::core
