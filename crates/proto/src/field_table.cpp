#include "field_table.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace velm::proto::detail {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

uint8_t wire_type_of(FieldDescriptor::Type type) {
  switch (type) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return kFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return kFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_BOOL:
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_ENUM:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SINT64:
      return kVarint;
  }
  __builtin_unreachable();
}

FieldKind kind_of(FieldDescriptor::Type type) {
  switch (type) {
    case FieldDescriptor::TYPE_STRING:
      return FieldKind::String;
    case FieldDescriptor::TYPE_BYTES:
      return FieldKind::Bytes;
    case FieldDescriptor::TYPE_MESSAGE:
      return FieldKind::Message;
    case FieldDescriptor::TYPE_GROUP:
      return FieldKind::Group;
    default:  // every number, bool and enum type
      return FieldKind::Scalar;
  }
}

FieldEntry entry_for(const FieldDescriptor& field) {
  FieldEntry entry;
  entry.kind = kind_of(field.type());
  entry.wire_type = wire_type_of(field.type());
  if (field.is_packable()) entry.packed_element = entry.wire_type;
  // The generated (and the reflection) parser of a proto3 file fails on a string that is
  // not UTF-8; for proto2 it at most logs.
  entry.parser_checks_utf8 =
      entry.kind == FieldKind::String && field.file()->syntax() == FileDescriptor::SYNTAX_PROTO3;
  entry.number = static_cast<uint32_t>(field.number());
  const auto* oneof = field.real_containing_oneof();
  entry.step_name = oneof ? oneof->name() : field.name();
  return entry;
}

}  // namespace

FieldTable::FieldTable(const Descriptor& type) : message_name_(type.name()) {
  uint32_t dense_size = 0;
  for (int i = 0; i < type.field_count(); ++i) {
    const auto number = static_cast<uint32_t>(type.field(i)->number());
    if (number < kMaxDense) dense_size = std::max(dense_size, number + 1);
  }
  dense_.resize(dense_size);
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldEntry entry = entry_for(*type.field(i));
    if (entry.number < kMaxDense) {
      dense_[entry.number] = entry;
    } else {
      sparse_.push_back(entry);
    }
  }
  std::sort(sparse_.begin(), sparse_.end(),
            [](const FieldEntry& a, const FieldEntry& b) { return a.number < b.number; });
  // dense_ is never resized again, so these pointers stay valid; the registry fills in
  // `nested` later through the same entries.
  for (uint32_t key = 0; key < key_ops_.size(); ++key) {
    const uint32_t number = key >> 3;
    const FieldEntry& field = number == 0 ? kAbsent : find(number);
    key_ops_[key] = number == 0 ? KeyOp::InvalidKey : key_op_for(field, key & 7);
    key_fields_[key] = &field;
  }
}

const FieldEntry FieldTable::kAbsent;

const FieldEntry& FieldTable::find_sparse(uint32_t number) const {
  const auto it = std::lower_bound(sparse_.begin(), sparse_.end(), number,
                                   [](const FieldEntry& e, uint32_t n) { return e.number < n; });
  return it != sparse_.end() && it->number == number ? *it : kAbsent;
}

KeyOp key_op_for(const FieldEntry& field, uint32_t wire_type) {
  if (wire_type == kEndGroup || wire_type > kFixed32) return KeyOp::InvalidKey;
  if (field.kind == FieldKind::Absent) {
    switch (wire_type) {
      case kVarint:
        return KeyOp::UnknownVarint;
      case kFixed64:
        return KeyOp::UnknownFixed64;
      case kFixed32:
        return KeyOp::UnknownFixed32;
      case kLengthDelimited:
        return KeyOp::UnknownLengthDelimited;
      default:
        return KeyOp::UnknownGroup;
    }
  }
  if (wire_type != field.wire_type) {
    // Repeated scalars may arrive packed, whatever the schema says.
    const bool packed =
        field.packed_element != FieldEntry::kNoPacking && wire_type == kLengthDelimited;
    return packed ? KeyOp::KnownPacked : KeyOp::WrongWireType;
  }
  switch (field.kind) {
    case FieldKind::Scalar:
      return wire_type == kVarint    ? KeyOp::KnownVarint
             : wire_type == kFixed64 ? KeyOp::KnownFixed64
                                     : KeyOp::KnownFixed32;
    case FieldKind::String:
      return field.parser_checks_utf8 ? KeyOp::KnownParserString : KeyOp::KnownString;
    case FieldKind::Bytes:
      return KeyOp::KnownBytes;
    case FieldKind::Message:
      return KeyOp::KnownMessage;
    case FieldKind::Group:
      return KeyOp::KnownGroup;
    case FieldKind::Absent:
      break;  // handled above
  }
  __builtin_unreachable();
}

// Every table built so far, keyed by descriptor. Tables are never removed, so a pointer
// handed out stays valid for the life of the program.
class FieldTableRegistry {
 public:
  static FieldTableRegistry& instance() {
    static FieldTableRegistry registry;
    return registry;
  }

  const FieldTable& get(const Descriptor& type) {
    std::lock_guard lock(mutex_);
    if (const auto it = tables_.find(&type); it != tables_.end()) return *it->second;
    // Build the whole graph of reachable types now, so that a table handed out never
    // changes again. A type already being built links by pointer: recursion needs nothing
    // special, and a worklist keeps deep schemas off the stack.
    std::vector<std::pair<const Descriptor*, FieldTable*>> pending;
    const auto table_of = [&](const Descriptor& t) -> FieldTable* {
      auto& slot = tables_[&t];
      if (!slot) {
        slot = std::make_unique<FieldTable>(t);
        pending.emplace_back(&t, slot.get());
      }
      return slot.get();
    };
    const FieldTable* root = table_of(type);
    while (!pending.empty()) {
      const auto [descriptor, table] = pending.back();
      pending.pop_back();
      for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor& field = *descriptor->field(i);
        if (field.type() != FieldDescriptor::TYPE_MESSAGE) continue;
        const auto number = static_cast<uint32_t>(field.number());
        FieldEntry& entry =
            number < FieldTable::kMaxDense
                ? table->dense_[number]
                : *std::lower_bound(table->sparse_.begin(), table->sparse_.end(), number,
                                    [](const FieldEntry& e, uint32_t n) { return e.number < n; });
        entry.nested = table_of(*field.message_type());
      }
    }
    return *root;
  }

 private:
  std::mutex mutex_;
  // Guarded by mutex_.
  std::unordered_map<const Descriptor*, std::unique_ptr<FieldTable>> tables_;
};

const FieldTable& field_table(const Descriptor& type) {
  // A few recently used types per thread: a decode finds its table without the lock. Tables
  // never move or change, so a stale slot only costs a trip to the registry.
  struct Slot {
    const Descriptor* type = nullptr;
    const FieldTable* table = nullptr;
  };
  constexpr size_t kSlots = 16;
  thread_local std::array<Slot, kSlots> recent{};
  Slot& slot = recent[(reinterpret_cast<uintptr_t>(&type) >> 4) % kSlots];
  if (slot.type != &type) slot = {&type, &FieldTableRegistry::instance().get(type)};
  return *slot.table;
}

}  // namespace velm::proto::detail
