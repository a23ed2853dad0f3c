#include "velm/proto/session_control.hpp"

#include <gtest/gtest.h>

#include "hex_bytes.hpp"
#include "velm/proto/codec.hpp"
#include "velm/proto/frame_codec.hpp"
#include "velm/proto/in_session.hpp"
#include "velm/proto/stream_header.hpp"

namespace velm::proto {
namespace {

using testing::Bytes;
using testing::hex;
using testing::to_hex;

struct GoldenCase {
  const char* name;
  ControlMessage message;
  const char* bytes;
};

// Encodings both ways: the message encodes to exactly these bytes (with a matching size),
// and these bytes decode back to an equal message.
std::vector<GoldenCase> golden_cases() {
  Hello with_password;
  with_password.add_supported_auth_methods(AuthMethod::Password);
  Hello negative_method;
  negative_method.add_supported_auth_methods(static_cast<AuthMethod::Value>(-1));
  ApprovalPending sixty_seconds;
  sixty_seconds.set_timeout_ms(60'000);
  AuthResult success;
  success.set_success(true);
  SessionStart empty_displays;
  empty_displays.mutable_displays();
  ReconnectTicket ticket;
  ticket.set_ticket("\x01\x02");
  ChatTyping typing;
  typing.set_typing(true);
  SelectDisplay all_displays_false;
  all_displays_false.set_alldisplays(false);
  SelectDisplay display_zero;
  display_zero.set_displayid(0);
  PermissionsChanged all_false;
  all_false.mutable_permissions();
  DisplayList one_display;
  DisplayInfo* display = one_display.add_displays();
  display->set_x(-1);
  display->set_y(1);
  DisplayList rotated;
  rotated.add_displays()->set_rotation(static_cast<DisplayRotation::Value>(-1));

  return {
      {"no variant", ControlMessage(), ""},
      {"Hello at defaults", make_control_message(Hello()), "0A 00"},
      {"Hello offering Password", make_control_message(with_password), "0A 03 2A 01 02"},
      {"a packed -1 takes ten bytes", make_control_message(negative_method),
       "0A 0C 2A 0A FF FF FF FF FF FF FF FF FF 01"},
      {"ApprovalPending 60000", make_control_message(sixty_seconds), "2A 04 08 E0 D4 03"},
      {"ApprovalPending 0", make_control_message(ApprovalPending()), "2A 00"},
      {"AuthResult success", make_control_message(success), "42 02 08 01"},
      {"SessionStart with an empty display list", make_control_message(empty_displays),
       "4A 02 1A 00"},
      {"ReconnectTicket: two-byte variant key", make_control_message(ticket),
       "B2 01 04 0A 02 01 02"},
      {"ChatTyping false", make_control_message(ChatTyping()), "92 01 00"},
      {"ChatTyping true", make_control_message(typing), "92 01 02 08 01"},
      {"SessionEnd sent without a code", make_control_message(make_session_end(std::nullopt)),
       "BA 01 02 08 01"},
      {"SelectDisplay AllDisplays false", make_control_message(all_displays_false), "62 02 10 00"},
      {"SelectDisplay DisplayId 0", make_control_message(display_zero), "62 02 08 00"},
      {"SelectDisplay without target", make_control_message(SelectDisplay()), "62 00"},
      {"PermissionsChanged without permissions", make_control_message(PermissionsChanged()),
       "52 00"},
      {"PermissionsChanged all false", make_control_message(all_false), "52 02 0A 00"},
      {"DisplayList without displays", make_control_message(DisplayList()), "5A 00"},
      {"DisplayInfo x -1, y 1 in zigzag", make_control_message(one_display),
       "5A 06 0A 04 18 01 20 02"},
      {"DisplayInfo rotation -1", make_control_message(rotated),
       "5A 0D 0A 0B 50 FF FF FF FF FF FF FF FF FF 01"},
  };
}

TEST(ControlMessageCodec, GoldenVectors) {
  for (const GoldenCase& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes want = hex(c.bytes);
    EXPECT_EQ(encoded_size(c.message), want.size());
    EXPECT_EQ(to_hex(encode_to_vector(c.message)), to_hex(want));
    auto decoded = decode<ControlMessage>(want);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_TRUE(testing::same_message(*decoded, c.message)) << to_text(*decoded);
  }
}

TEST(ControlMessageCodec, DecodesNonCanonicalBodiesByTheMergeRules) {
  Hello with_password;
  with_password.add_supported_auth_methods(AuthMethod::Password);
  PakeMessage merged;
  merged.set_slot(3);
  merged.set_message("\xAA");
  ApprovalPending low_bits;
  low_bits.set_timeout_ms(7);
  SelectDisplay all;
  all.set_alldisplays(true);
  SelectDisplay five;
  five.set_displayid(5);
  HelloAck two_slots;
  two_slots.add_password_slots()->set_slot(0);
  two_slots.add_password_slots()->set_slot(1);

  struct Case {
    const char* name;
    const char* bytes;
    ControlMessage want;
  };
  const Case cases[] = {
      {"an unpacked method list", "0A 02 28 02", make_control_message(with_password)},
      {"a later variant replaces the earlier", "0A 00 12 00", make_control_message(HelloAck())},
      {"the same variant twice merges", "1A 02 08 03 1A 03 12 01 AA", make_control_message(merged)},
      {"only field 24: no variant", "C2 01 00", ControlMessage()},
      {"uint32 above 2^32 - 1 keeps its low bits", "2A 06 08 87 80 80 80 10",
       make_control_message(low_bits)},
      {"DisplayId then AllDisplays", "62 04 08 05 10 01", make_control_message(all)},
      {"AllDisplays then DisplayId", "62 04 10 01 08 05", make_control_message(five)},
      {"each password_slots field appends", "12 06 22 00 22 02 08 01",
       make_control_message(two_slots)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode<ControlMessage>(hex(c.bytes));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_TRUE(testing::same_message(*decoded, c.want)) << to_text(*decoded);
  }
}

TEST(ControlMessageCodec, DecodeErrorsNameEveryEnclosingMessage) {
  struct Case {
    const char* name;
    const char* bytes;
    DecodeFailure failure;
    std::vector<DecodePathStep> path;
  };
  const Case cases[] = {
      {"TotpResponse.code not UTF-8",
       "3A 03 0A 01 FF",
       DecodeFailure::InvalidUtf8,
       {{"TotpResponse", "code"}, {"ControlMessage", "kind"}}},
      {"PasswordSlot.salt with the wrong wire type",
       "12 04 22 02 10 00",
       DecodeFailure::WrongWireType,
       {{"PasswordSlot", "salt"}, {"HelloAck", "password_slots"}, {"ControlMessage", "kind"}}},
      {"DisplayInfo inside SessionStart",
       "4A 07 1A 05 0A 03 12 01 FF",
       DecodeFailure::InvalidUtf8,
       {{"DisplayInfo", "name"},
        {"DisplayList", "displays"},
        {"SessionStart", "displays"},
        {"ControlMessage", "kind"}}},
      {"DisplayInfo inside the DisplayList variant",
       "5A 05 0A 03 12 01 FF",
       DecodeFailure::InvalidUtf8,
       {{"DisplayInfo", "name"}, {"DisplayList", "displays"}, {"ControlMessage", "kind"}}},
      {"SelectDisplay names its oneof",
       "62 02 0A 00",
       DecodeFailure::WrongWireType,
       {{"SelectDisplay", "target"}, {"ControlMessage", "kind"}}},
      {"a variant that is not length-delimited",
       "08 01",
       DecodeFailure::WrongWireType,
       {{"ControlMessage", "kind"}}},
      {"a variant running past the body",
       "0A 05 08 01",
       DecodeFailure::LengthPastEnd,
       {{"ControlMessage", "kind"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode<ControlMessage>(hex(c.bytes));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().failure(), c.failure);
    EXPECT_EQ(decoded.error().path(), c.path);
  }
  auto utf8 = decode<ControlMessage>(hex("3A 03 0A 01 FF"));
  ASSERT_FALSE(utf8);
  EXPECT_EQ(utf8.error().message(),
            "failed to decode Protobuf message: TotpResponse.code: ControlMessage.kind: " +
                utf8.error().description());
}

TEST(StreamHeaderRules, OnlyTheExpectedKindOpensAStream) {
  struct Case {
    int32_t kind;
    StreamKind expected;
    bool accepted;
  };
  const Case cases[] = {
      {1, StreamKind::Control, true},       {2, StreamKind::Control, false},
      {0, StreamKind::Control, false},      {-1, StreamKind::Control, false},
      {2, StreamKind::MediaControl, true},  {1, StreamKind::MediaControl, false},
      {0, StreamKind::MediaControl, false}, {3, StreamKind::MediaControl, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    StreamHeader header;
    header.set_kind(c.kind);
    header.mutable_file_data()->set_transfer_id(9);  // decoded, never looked at
    auto ok = check_stream_header(header, c.expected);
    EXPECT_EQ(ok.has_value(), c.accepted);
  }
  StreamHeader media;
  media.set_kind(2);
  EXPECT_EQ(check_stream_header(media, StreamKind::Control).error().message(),
            "the first stream must be CONTROL");

  // The opener's header frames, prefix included.
  for (auto [kind, bytes] : {std::pair{StreamKind::Control, "02 08 01"},
                             std::pair{StreamKind::MediaControl, "02 08 02"}}) {
    Bytes frame;
    ASSERT_TRUE(encode_frame(make_stream_header(kind), kStreamHeaderMaxFrameLen, frame));
    EXPECT_EQ(to_hex(frame), bytes);
  }
}

PasswordSlot usable_slot() {
  PasswordSlot slot;
  slot.set_salt(std::string(16, 's'));
  slot.set_argon2_memory_kib(19'456);
  slot.set_argon2_iterations(2);
  slot.set_argon2_parallelism(1);
  return slot;
}

TEST(PasswordSlotRules, AcceptsOneToFourSlotsWithinTheBounds) {
  struct Case {
    const char* name;
    int slots;
    void (*change)(PasswordSlot&);
    std::optional<ControlCheckError::Kind> error;
  };
  using K = ControlCheckError::Kind;
  const Case cases[] = {
      {"the system's own parameters", 1, [](PasswordSlot&) {}, std::nullopt},
      {"four slots", 4, [](PasswordSlot&) {}, std::nullopt},
      {"no slot", 0, [](PasswordSlot&) {}, K::BadPasswordSlots},
      {"five slots", 5, [](PasswordSlot&) {}, K::BadPasswordSlots},
      {"five bad slots: the count first", 5, [](PasswordSlot& s) { s.clear_salt(); },
       K::BadPasswordSlots},
      {"memory 8192", 1, [](PasswordSlot& s) { s.set_argon2_memory_kib(8'192); }, std::nullopt},
      {"memory 262144", 1, [](PasswordSlot& s) { s.set_argon2_memory_kib(262'144); }, std::nullopt},
      {"memory 8191", 1, [](PasswordSlot& s) { s.set_argon2_memory_kib(8'191); },
       K::UnacceptablePasswordParameters},
      {"memory 262145", 1, [](PasswordSlot& s) { s.set_argon2_memory_kib(262'145); },
       K::UnacceptablePasswordParameters},
      {"iterations 1", 1, [](PasswordSlot& s) { s.set_argon2_iterations(1); }, std::nullopt},
      {"iterations 10", 1, [](PasswordSlot& s) { s.set_argon2_iterations(10); }, std::nullopt},
      {"iterations 0", 1, [](PasswordSlot& s) { s.set_argon2_iterations(0); },
       K::UnacceptablePasswordParameters},
      {"iterations 11", 1, [](PasswordSlot& s) { s.set_argon2_iterations(11); },
       K::UnacceptablePasswordParameters},
      {"parallelism 8", 1, [](PasswordSlot& s) { s.set_argon2_parallelism(8); }, std::nullopt},
      {"parallelism 0", 1, [](PasswordSlot& s) { s.set_argon2_parallelism(0); },
       K::UnacceptablePasswordParameters},
      {"parallelism 9", 1, [](PasswordSlot& s) { s.set_argon2_parallelism(9); },
       K::UnacceptablePasswordParameters},
      {"15-byte salt", 1, [](PasswordSlot& s) { s.set_salt(std::string(15, 's')); },
       K::UnacceptablePasswordParameters},
      {"17-byte salt", 1, [](PasswordSlot& s) { s.set_salt(std::string(17, 's')); },
       K::UnacceptablePasswordParameters},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelloAck ack;
    for (int i = 0; i < c.slots; ++i) *ack.add_password_slots() = usable_slot();
    // The change hits the last slot, so a check that stops after the first would miss it.
    if (c.slots > 0) c.change(*ack.mutable_password_slots(c.slots - 1));
    auto ok = check_password_slots(ack);
    if (!c.error) {
      EXPECT_TRUE(ok) << ok.error().message();
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().kind, *c.error);
    }
  }
  HelloAck none;
  EXPECT_EQ(check_password_slots(none).error().message(), "bad password slots");
  PasswordSlot bad = usable_slot();
  bad.set_argon2_iterations(0);
  EXPECT_EQ(check_password_slot(bad).error().message(), "unacceptable password parameters");
}

TEST(HandshakeRules, ChecksIdentifiersAndTheApprovalWait) {
  const Bytes session_id = hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
  SessionStart start;
  start.set_session_id(std::string(session_id.begin(), session_id.end()));
  EXPECT_TRUE(check_session_start(start, session_id));
  for (const char* other : {"00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FE", "",
                            "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE"}) {
    SCOPED_TRACE(other);
    const Bytes id = hex(other);
    start.set_session_id(std::string(id.begin(), id.end()));
    auto refused = check_session_start(start, session_id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "SessionStart for another session");
  }

  Hello hello;
  hello.set_device_id(123'456'789);
  EXPECT_TRUE(check_hello_device_id(hello, 123'456'789));
  EXPECT_EQ(check_hello_device_id(hello, 123'456'788).error().message(),
            "Hello from another device ID");

  EXPECT_EQ(require_variant(ControlMessage()).error().message(), "empty control message");
  EXPECT_TRUE(require_variant(make_control_message(SessionEnd())));

  struct WaitCase {
    uint32_t timeout_ms;
    uint32_t wait_ms;
  };
  for (const WaitCase& c :
       {WaitCase{60'000, 70'000}, WaitCase{0, 10'000}, WaitCase{300'000, 310'000},
        WaitCase{300'001, 310'000}, WaitCase{UINT32_MAX, 310'000}}) {
    SCOPED_TRACE(c.timeout_ms);
    ApprovalPending pending;
    pending.set_timeout_ms(c.timeout_ms);
    EXPECT_EQ(approval_wait_ms(pending), c.wait_ms);
  }
}

}  // namespace
}  // namespace velm::proto
