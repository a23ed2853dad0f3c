// What the strict decoder needs to know about each field of a message type, looked up by
// field number without touching the descriptor: built once per type, then read-only.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace velm::proto::detail {

enum WireType : uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

class FieldTable;

// How the value of a known field is checked once its wire type matches.
enum class FieldKind : uint8_t {
  Absent,   // no field of this number: skipped as an unknown field
  Scalar,   // a varint or fixed value
  String,   // length-delimited text that must be UTF-8
  Bytes,    // length-delimited, anything goes
  Message,  // length-delimited body checked against `nested`
  Group,    // skipped up to its end marker
};

// What a key asks of the strict check: the field's kind and the key's wire type in one.
enum class KeyOp : uint8_t {
  KnownVarint,
  KnownFixed64,
  KnownFixed32,
  KnownBytes,
  KnownString,
  KnownParserString,  // a String field whose UTF-8 libprotobuf's parser checks by itself
  KnownMessage,
  KnownPacked,  // a packable repeated scalar arriving length-delimited
  KnownGroup,
  WrongWireType,
  UnknownVarint,
  UnknownFixed64,
  UnknownFixed32,
  UnknownLengthDelimited,
  UnknownGroup,
  InvalidKey,  // field number 0, wire type 6 or 7, or an end-group marker
};

struct FieldEntry {
  FieldKind kind = FieldKind::Absent;
  uint8_t wire_type = 0;  // the wire type the field's type needs
  // Repeated scalars may also arrive packed: the element wire type, or kNoPacking.
  uint8_t packed_element = kNoPacking;
  // libprotobuf's generated parser refuses a String field's invalid UTF-8 by itself (proto3
  // strings); the strict check leaves those to it unless asked for the exact error.
  bool parser_checks_utf8 = false;
  uint32_t number = 0;
  const FieldTable* nested = nullptr;  // Message only
  // The field's step in an error path: its oneof's name when it is a oneof member.
  std::string_view step_name;

  static constexpr uint8_t kNoPacking = 0xFF;
};

// The fields of one message type by number. Tables live as long as the program and are never
// changed once field_table returns them, so any thread may read them without a lock.
class FieldTable {
 public:
  explicit FieldTable(const google::protobuf::Descriptor& type);
  // Key entries point into the table itself.
  FieldTable(const FieldTable&) = delete;
  FieldTable& operator=(const FieldTable&) = delete;

  // The entry for `number`; an Absent entry when the type has no such field.
  const FieldEntry& find(uint32_t number) const {
    if (number < dense_.size()) return dense_[number];
    return find_sparse(number);
  }

  // The op of a one-byte key (field numbers 1 to 15, which every schema here favours), and
  // the field it names (an Absent entry when none), worked out when the table was built.
  // `key` must be below 0x80. Apart, so that the hot loop reads one byte per key.
  KeyOp key_op(uint8_t key) const { return key_ops_[key]; }
  const FieldEntry& key_field(uint8_t key) const { return *key_fields_[key]; }

  std::string_view message_name() const { return message_name_; }

 private:
  friend class FieldTableRegistry;

  const FieldEntry& find_sparse(uint32_t number) const;

  static const FieldEntry kAbsent;

  std::string_view message_name_;
  // Indexed by field number for the low numbers every schema here uses; field numbers
  // beyond kMaxDense (up to 2^29 - 1) go to `sparse_`, sorted by number.
  std::vector<FieldEntry> dense_;
  std::vector<FieldEntry> sparse_;
  std::array<KeyOp, 0x80> key_ops_{};
  std::array<const FieldEntry*, 0x80> key_fields_{};

  static constexpr uint32_t kMaxDense = 256;
};

// The op for a key of `wire_type` naming `field` (an Absent entry for an unknown field).
KeyOp key_op_for(const FieldEntry& field, uint32_t wire_type);

// The table of `type`, with the tables of every message type reachable from it. The first
// call for a type builds them under one process-wide lock; later calls on the same thread
// find the table without locking. Thread-safe.
const FieldTable& field_table(const google::protobuf::Descriptor& type);

}  // namespace velm::proto::detail
