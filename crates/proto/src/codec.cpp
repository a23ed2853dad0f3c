#include "velm/proto/codec.hpp"

#include <array>
#include <bit>
#include <climits>
#include <typeinfo>

#include <google/protobuf/parse_context.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/stubs/stringpiece.h>

#include "field_table.hpp"
#include "little_endian.hpp"
#include "velm/proto/utf8.hpp"

namespace velm::proto {
namespace {

using detail::FieldEntry;
using detail::FieldKind;
using detail::FieldTable;
using detail::KeyOp;

void silence_protobuf_logging() {
  // A static's guard rather than std::call_once, which calls into pthread on every decode.
  [[maybe_unused]] static const bool silenced = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
}

velm::unexpected<DecodeError> fail(DecodeFailure failure) {
  return velm::unexpected(DecodeError(failure));
}

// What a walk is for.
enum class Walk {
  // The first fault with its path; every string is read for UTF-8.
  Exact,
  // Only whether the encoding passes, as a decode's first pass: strings libprotobuf's parser
  // refuses by itself are left to it, and a number running past the end of its message is
  // caught at that end rather than at the number. A failure re-runs the Exact walk.
  PassFail,
};

// Walks the encoding of one message against its field table without building anything.
// Each check reports at its own level; value failures gain a (message, field) step on the
// way out, key failures do not. Every step returns the position after what it read, or
// nullptr on failure with the error in error_: the walk carries no error objects until it
// finds a fault.
template <Walk kWalk>
class StrictChecker {
 public:
  // Checks [p, end), the encoding of a top-level message of `table`'s type.
  bool message(const uint8_t* p, const uint8_t* end, const FieldTable& table) {
    // Nested messages are entered and left in this loop rather than by recursion: a message
    // of a few dozen small nested ones (an input batch) is mostly entering and leaving.
    // enclosing[0, depth) are the messages around the one being read, outermost first.
    std::array<Frame, kMaxNestingDepth> enclosing;
    int depth = 0;
    const FieldTable* at = &table;
    // Keys before this point have their next three bytes inside the input, so a number's
    // first bytes are read without checking the end of its message first.
    const uint8_t* const readable = end - p > 3 ? end - 3 : p;
    while (true) {
      while (p < end) {
        KeyOp op;
        const FieldEntry* field;
        // The key's field number and wire type, as on the wire (field << 3 | wire type):
        // split only by the few ops that need them, so that nothing stays live across the
        // numbers' branch.
        uint32_t raw_key;
        if (*p < 0x80) [[likely]] {
          const uint8_t key = *p;
          op = at->key_op(key);
          // Numbers are most fields, and most of their values take one byte: a branch of
          // their own predicts better than the switch.
          if (op == KeyOp::KnownVarint) [[likely]] {
            // Sizes, offsets and rates take two or three bytes: read with no loop and no
            // check of the message's end, which the end of the message catches instead.
            if (kWalk == Walk::PassFail && p < readable) [[likely]] {
              if (p[1] < 0x80) [[likely]] {
                p += 2;
                continue;
              }
              if (p[2] < 0x80) {
                p += 3;
                continue;
              }
              if (p[3] < 0x80) {
                p += 4;
                continue;
              }
            }
            if (end - p >= 2 && p[1] < 0x80) [[likely]] {
              p += 2;
              continue;
            }
            if (!(p = skip_long_varint(p + 1, end))) {
              return fail_in(enclosing, depth, *at, at->key_field(key));
            }
            continue;
          }
          field = &at->key_field(key);
          raw_key = key;
          ++p;
        } else {
          uint32_t number = 0;
          uint32_t wire_type = 0;
          if (!(p = read_key(p, end, number, wire_type))) return fail_in(enclosing, depth);
          field = &at->find(number);
          op = detail::key_op_for(*field, wire_type);
          raw_key = number << 3 | wire_type;  // below 2^32: read_key refuses larger keys
        }

        const uint8_t* next = nullptr;
        switch (op) {
          case KeyOp::KnownVarint:
            next = skip_varint(p, end);
            break;
          case KeyOp::KnownFixed64:
            next = skip_fixed(p, end, 8);
            break;
          case KeyOp::KnownFixed32:
            next = skip_fixed(p, end, 4);
            break;
          case KeyOp::KnownBytes:
            next = skip_length_delimited(p, end);
            break;
          case KeyOp::KnownParserString:
            if (kWalk == Walk::PassFail) {
              next = skip_length_delimited(p, end);
              break;
            }
            [[fallthrough]];
          case KeyOp::KnownString:
            next = string(p, end);
            break;
          case KeyOp::KnownPacked:
            next = packed(p, end, field->packed_element);
            break;
          case KeyOp::KnownGroup:
            next = skip_group(p, end, raw_key >> 3, depth);
            break;
          case KeyOp::WrongWireType:
            next = fail(DecodeFailure::WrongWireType, raw_key & 7, field->wire_type);
            break;
          case KeyOp::KnownMessage: {
            const uint8_t* body = nullptr;
            const uint8_t* body_end = length_delimited(p, end, body);
            if (!body_end) break;
            if (depth == kMaxNestingDepth) {
              fail(DecodeFailure::NestingTooDeep);
              break;
            }
            enclosing[depth++] = {end, at, field};
            at = field->nested;
            p = body;
            end = body_end;
            continue;
          }
          case KeyOp::UnknownVarint:
          case KeyOp::UnknownFixed64:
          case KeyOp::UnknownFixed32:
          case KeyOp::UnknownLengthDelimited:
          case KeyOp::UnknownGroup:
            saw_unknown_ = true;
            if (!(p = skip_unknown(p, end, raw_key >> 3, raw_key & 7, depth))) {
              return fail_in(enclosing, depth);
            }
            continue;
          case KeyOp::InvalidKey:
            // The failure belongs to the key, not to a field; read_key's order of checks, of
            // which only the end-group marker gets here from a longer key.
            if ((raw_key & 7) > detail::kFixed32) {
              fail(DecodeFailure::InvalidWireType, raw_key & 7);
            } else if (raw_key >> 3 == 0) {
              fail(DecodeFailure::FieldNumberZero);
            } else {
              fail(DecodeFailure::UnexpectedEndGroup);
            }
            return fail_in(enclosing, depth);
        }
        if (!next) return fail_in(enclosing, depth, *at, *field);
        p = next;
      }
      // Only a PassFail walk's numbers run past the end; the Exact walk finds where.
      if (kWalk == Walk::PassFail && p != end) [[unlikely]] return false;
      if (depth == 0) return true;
      // p is the end of the nested message's body, which is where its field ends.
      const Frame& outer = enclosing[--depth];
      end = outer.end;
      at = outer.table;
    }
  }

  // Whether any unknown field was skipped, at any depth.
  bool saw_unknown() const { return saw_unknown_; }

  // The failure after message() returned false.
  DecodeError& error() { return error_; }

 private:
  // A message around the one being read: where it ends, its table and the field (of that
  // table) whose body is being read.
  struct Frame {
    const uint8_t* end;
    const FieldTable* table;
    const FieldEntry* field;
  };

  // Records a failure at the current level; returns nullptr for the caller to pass on.
  const uint8_t* fail(DecodeFailure failure, uint32_t detail = 0, uint32_t expected = 0) {
    error_ = DecodeError(failure, detail, expected);
    return nullptr;
  }

  // Adds the path to the recorded failure, innermost first: `field` of `table` when the
  // failure is in that field's value, then each enclosing message's field.
  bool fail_in(const std::array<Frame, kMaxNestingDepth>& enclosing, int depth) {
    while (depth > 0) {
      const Frame& frame = enclosing[--depth];
      error_.add_step(frame.table->message_name(), frame.field->step_name);
    }
    return false;
  }
  bool fail_in(const std::array<Frame, kMaxNestingDepth>& enclosing, int depth,
               const FieldTable& table, const FieldEntry& field) {
    error_.add_step(table.message_name(), field.step_name);
    return fail_in(enclosing, depth);
  }

  // One-byte values (small numbers, bools, enums, short lengths) are most of the input; the
  // rest goes the long way.
  const uint8_t* read_varint(const uint8_t* p, const uint8_t* end, uint64_t& value) {
    if (p < end && *p < 0x80) [[likely]] {
      value = *p;
      return p + 1;
    }
    return read_long_varint(p, end, value);
  }

  [[gnu::noinline]] const uint8_t* read_long_varint(const uint8_t* p, const uint8_t* end,
                                                    uint64_t& value) {
    value = 0;
    for (int i = 0; i < 10; ++i) {
      if (p == end) return fail(DecodeFailure::LengthPastEnd);
      const uint8_t byte = *p++;
      // The tenth byte may only carry the 64th bit.
      if (i == 9 && byte > 1) return fail(DecodeFailure::InvalidVarint);
      value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return p;
    }
    return fail(DecodeFailure::InvalidVarint);
  }

  const uint8_t* skip_varint(const uint8_t* p, const uint8_t* end) {
    if (p < end && *p < 0x80) [[likely]] return p + 1;
    return skip_long_varint(p, end);
  }

  const uint8_t* skip_long_varint(const uint8_t* p, const uint8_t* end) {
    // A branch per byte rather than counting bits in a word: value lengths repeat from one
    // message to the next, so the branches predict and the next key's position does not
    // wait on the load.
    if (end - p >= 10) [[likely]] {
#pragma GCC unroll 9
      for (int i = 0; i < 9; ++i) {
        if (p[i] < 0x80) return p + i + 1;
      }
      // The tenth byte may only carry the 64th bit.
      if (p[9] > 1) return fail(DecodeFailure::InvalidVarint);
      return p + 10;
    }
    // Fewer than ten bytes left (the last field of most nested messages): the value ends
    // before its tenth byte or runs past the end.
    for (; p < end; ++p) {
      if (*p < 0x80) return p + 1;
    }
    return fail(DecodeFailure::LengthPastEnd);
  }

  const uint8_t* skip_fixed(const uint8_t* p, const uint8_t* end, size_t size) {
    if (static_cast<size_t>(end - p) < size) return fail(DecodeFailure::LengthPastEnd);
    return p + size;
  }

  // Reads a length and its body; [body, returned position) is the body.
  const uint8_t* length_delimited(const uint8_t* p, const uint8_t* end, const uint8_t*& body) {
    uint64_t length = 0;
    if (!(p = read_varint(p, end, length))) return nullptr;
    if (length > static_cast<uint64_t>(end - p)) return fail(DecodeFailure::LengthPastEnd);
    body = p;
    return p + length;
  }

  const uint8_t* skip_length_delimited(const uint8_t* p, const uint8_t* end) {
    const uint8_t* body = nullptr;
    return length_delimited(p, end, body);
  }

  const uint8_t* string(const uint8_t* p, const uint8_t* end) {
    const uint8_t* body = nullptr;
    const uint8_t* body_end = length_delimited(p, end, body);
    if (!body_end) return nullptr;
    const std::string_view text(reinterpret_cast<const char*>(body),
                                static_cast<size_t>(body_end - body));
    if (!is_valid_utf8(text)) return fail(DecodeFailure::InvalidUtf8);
    return body_end;
  }

  const uint8_t* scalar_value(const uint8_t* p, const uint8_t* end, uint32_t wire_type) {
    switch (wire_type) {
      case detail::kVarint:
        return skip_varint(p, end);
      case detail::kFixed64:
        return skip_fixed(p, end, 8);
      case detail::kFixed32:
        return skip_fixed(p, end, 4);
      default:  // not reached: callers pass scalar wire types only
        return fail(DecodeFailure::ParserRejected);
    }
  }

  const uint8_t* packed(const uint8_t* p, const uint8_t* end, uint32_t element_wire_type) {
    const uint8_t* body = nullptr;
    const uint8_t* body_end = length_delimited(p, end, body);
    if (!body_end) return nullptr;
    // Fixed-size elements fit or leave a short last one: one division instead of a walk.
    const auto size = static_cast<size_t>(body_end - body);
    if (element_wire_type == detail::kFixed64 || element_wire_type == detail::kFixed32) {
      const size_t element = element_wire_type == detail::kFixed64 ? 8 : 4;
      if (size % element != 0) return fail(DecodeFailure::LengthPastEnd);
      return body_end;
    }
    while (body < body_end) {
      if (!(body = skip_varint(body, body_end))) return nullptr;
    }
    return body_end;
  }

  // A key of any length: fails on keys above 2^32 - 1, wire types 6 and 7 and field 0.
  const uint8_t* read_key(const uint8_t* p, const uint8_t* end, uint32_t& field_number,
                          uint32_t& wire_type) {
    uint64_t raw = 0;
    if (!(p = read_varint(p, end, raw))) return nullptr;
    if (raw > UINT32_MAX) return fail(DecodeFailure::KeyTooLarge);
    wire_type = static_cast<uint32_t>(raw & 7);
    field_number = static_cast<uint32_t>(raw >> 3);
    if (wire_type > detail::kFixed32) return fail(DecodeFailure::InvalidWireType, wire_type);
    if (field_number == 0) return fail(DecodeFailure::FieldNumberZero);
    return p;
  }

  const uint8_t* skip_unknown(const uint8_t* p, const uint8_t* end, uint32_t field_number,
                              uint32_t wire_type, int depth) {
    switch (wire_type) {
      case detail::kLengthDelimited:
        return skip_length_delimited(p, end);
      case detail::kStartGroup:
        return skip_group(p, end, field_number, depth);
      default:
        return scalar_value(p, end, wire_type);
    }
  }

  // Skips a group up to its matching end marker; a group counts as one nesting level.
  const uint8_t* skip_group(const uint8_t* p, const uint8_t* end, uint32_t group_number,
                            int depth) {
    if (depth + 1 > kMaxNestingDepth) return fail(DecodeFailure::NestingTooDeep);
    while (true) {
      if (p == end) return fail(DecodeFailure::LengthPastEnd);
      uint32_t field_number = 0;
      uint32_t wire_type = 0;
      if (!(p = read_key(p, end, field_number, wire_type))) return nullptr;
      if (wire_type == detail::kEndGroup) {
        if (field_number != group_number) return fail(DecodeFailure::UnexpectedEndGroup);
        return p;
      }
      if (!(p = skip_unknown(p, end, field_number, wire_type, depth + 1))) return nullptr;
    }
  }

  bool saw_unknown_ = false;
  DecodeError error_{DecodeFailure::ParserRejected};
};

// The full check, for its exact error: run only once a decode is known to fail.
velm::expected<void, DecodeError> full_check(std::span<const uint8_t> bytes,
                                             const FieldTable& table) {
  StrictChecker<Walk::Exact> checker;
  if (!checker.message(bytes.data(), bytes.data() + bytes.size(), table)) {
    return velm::unexpected(std::move(checker.error()));
  }
  return {};
}

// libprotobuf's parse of a flat buffer, as ParsePartialFromArray does it but with a nesting
// limit of its own: the strict check already bounds nesting, and libprotobuf's default limit
// must not cut in first. (Going through a CodedInputStream, which allows setting the limit,
// costs a quarter of the parse on small messages.)
bool parse(std::span<const uint8_t> bytes, google::protobuf::Message& message) {
  // An empty span may have no data pointer, which the parser would hand to memcpy.
  static constexpr char kEmpty[1] = {};
  const char* data = bytes.empty() ? kEmpty : reinterpret_cast<const char*>(bytes.data());
  const char* ptr = nullptr;
  google::protobuf::internal::ParseContext context(
      2 * kMaxNestingDepth + 2, /*aliasing=*/false, &ptr,
      google::protobuf::StringPiece(data, bytes.size()));
  ptr = message._InternalParse(ptr, &context);
  return ptr != nullptr && context.EndedAtLimit();
}

// The table of `message`'s type. GetDescriptor goes through libprotobuf's descriptor setup
// check on every call, which costs a tenth of a small message's walk; a generated class has
// one descriptor, so its type_info finds the table as well. Dynamic messages share one class
// for many descriptors: a type is remembered only when it is the generated class itself.
const FieldTable& table_of(const google::protobuf::Message& message) {
  struct Slot {
    const std::type_info* type = nullptr;
    const FieldTable* table = nullptr;
  };
  constexpr size_t kSlots = 8;
  thread_local std::array<Slot, kSlots> recent{};
  const std::type_info& type = typeid(message);
  Slot& slot = recent[(reinterpret_cast<uintptr_t>(&type) >> 4) % kSlots];
  if (slot.type == &type) [[likely]] return *slot.table;
  const google::protobuf::Descriptor& descriptor = *message.GetDescriptor();
  const FieldTable& table = detail::field_table(descriptor);
  const google::protobuf::Message* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(&descriptor);
  if (prototype != nullptr && typeid(*prototype) == type) slot = {&type, &table};
  return table;
}

}  // namespace

size_t encoded_size(const google::protobuf::Message& message) { return message.ByteSizeLong(); }

void encode_append(const google::protobuf::Message& message, std::vector<uint8_t>& out) {
  const size_t size = message.ByteSizeLong();
  const size_t offset = out.size();
  out.resize(offset + size);
  message.SerializeWithCachedSizesToArray(out.data() + offset);
}

std::vector<uint8_t> encode_to_vector(const google::protobuf::Message& message) {
  std::vector<uint8_t> out;
  encode_append(message, out);
  return out;
}

size_t encode_to_buffer(const google::protobuf::Message& message, std::span<uint8_t> out) {
  const size_t size = message.ByteSizeLong();
  if (size > out.size()) std::abort();  // a caller bug: the size must be checked first
  message.SerializeWithCachedSizesToArray(out.data());
  return size;
}

velm::expected<void, DecodeError> check_encoding(std::span<const uint8_t> bytes,
                                                 const google::protobuf::Descriptor& descriptor) {
  return full_check(bytes, detail::field_table(descriptor));
}

velm::expected<void, DecodeError> decode_into(std::span<const uint8_t> bytes,
                                              google::protobuf::Message& message) {
  silence_protobuf_logging();
  message.Clear();
  const FieldTable& table = table_of(message);
  // Strings are checked for UTF-8 once: by libprotobuf's parser where it refuses bad ones
  // itself, by this check everywhere else. Any failure then re-runs the full check, which
  // stops at the same first fault as a single full check before the parse would, so the
  // error and its path do not depend on which of the two found it.
  StrictChecker<Walk::PassFail> checker;
  if (!checker.message(bytes.data(), bytes.data() + bytes.size(), table)) {
    return full_check(bytes, table);
  }
  // libprotobuf's parser counts in int.
  if (bytes.size() > static_cast<size_t>(INT_MAX) || !parse(bytes, message)) {
    message.Clear();
    if (auto ok = full_check(bytes, table); !ok) return ok;
    return fail(DecodeFailure::ParserRejected);
  }
  // Dropping unknown fields walks the message by reflection, which costs more than the
  // parse itself; skip it when the check found none.
  if (checker.saw_unknown()) message.DiscardUnknownFields();
  return {};
}

}  // namespace velm::proto
