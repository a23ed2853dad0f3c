#include "velm/proto/codec.hpp"

#include <climits>
#include <mutex>

#include <google/protobuf/parse_context.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/stubs/stringpiece.h>

#include "field_table.hpp"
#include "velm/proto/utf8.hpp"

namespace velm::proto {
namespace {

using detail::FieldEntry;
using detail::FieldKind;
using detail::FieldTable;
using detail::KeyOp;

void silence_protobuf_logging() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(nullptr); });
}

velm::unexpected<DecodeError> fail(DecodeFailure failure) {
  return velm::unexpected(DecodeError(failure));
}

// Which strings the check reads for UTF-8.
enum class Utf8Check {
  All,
  // Only those libprotobuf's parser lets through; the parse that follows refuses the rest.
  UncheckedByParser,
};

// Walks the encoding of one message against its field table without building anything.
// Each check reports at its own level; value failures gain a (message, field) step on the
// way out, key failures do not. Every step returns the position after what it read, or
// nullptr on failure with the error in error_: the walk carries no error objects until it
// finds a fault.
class StrictChecker {
 public:
  explicit StrictChecker(Utf8Check utf8) : utf8_(utf8) {}

  // [p, end) is the body of a message of `table`'s type nested `depth` levels below the top.
  bool message(const uint8_t* p, const uint8_t* end, const FieldTable& table, int depth) {
    if (depth > kMaxNestingDepth) {
      fail(DecodeFailure::NestingTooDeep);
      return false;
    }
    while (p < end) {
      const uint8_t key = *p;
      const KeyOp op = key < 0x80 ? table.key_op(key) : KeyOp::General;
      const uint8_t* next = nullptr;
      switch (op) {
        case KeyOp::KnownVarint:
          next = skip_varint(p + 1, end);
          break;
        case KeyOp::KnownFixed64:
          next = skip_fixed(p + 1, end, 8);
          break;
        case KeyOp::KnownFixed32:
          next = skip_fixed(p + 1, end, 4);
          break;
        case KeyOp::KnownBytes:
          next = skip_length_delimited(p + 1, end);
          break;
        case KeyOp::KnownString:
          next = string(p + 1, end, table.find(key >> 3));
          break;
        case KeyOp::KnownMessage:
          next = nested_message(p + 1, end, *table.find(key >> 3).nested, depth);
          break;
        case KeyOp::KnownPacked:
          next = packed(p + 1, end, table.find(key >> 3).packed_element);
          break;
        case KeyOp::UnknownVarint:
          saw_unknown_ = true;
          if (!(p = skip_varint(p + 1, end))) return false;
          continue;
        case KeyOp::UnknownFixed64:
          saw_unknown_ = true;
          if (!(p = skip_fixed(p + 1, end, 8))) return false;
          continue;
        case KeyOp::UnknownFixed32:
          saw_unknown_ = true;
          if (!(p = skip_fixed(p + 1, end, 4))) return false;
          continue;
        case KeyOp::UnknownLengthDelimited:
          saw_unknown_ = true;
          if (!(p = skip_length_delimited(p + 1, end))) return false;
          continue;
        case KeyOp::General:
          if (!(p = general_field(p, end, table, depth))) return false;
          continue;
      }
      if (!next) {
        fail_in(table, table.find(key >> 3));
        return false;
      }
      p = next;
    }
    return true;
  }

  // Whether any unknown field was skipped, at any depth.
  bool saw_unknown() const { return saw_unknown_; }

  // The failure after message() returned false.
  DecodeError& error() { return error_; }

 private:
  // Records a failure at the current level; returns nullptr for the caller to pass on.
  const uint8_t* fail(DecodeFailure failure, uint32_t detail = 0, uint32_t expected = 0) {
    error_ = DecodeError(failure, detail, expected);
    return nullptr;
  }
  // A value failure of `field` gains its step on the way out.
  const uint8_t* fail_in(const FieldTable& table, const FieldEntry& field) {
    error_.add_step(table.message_name(), field.step_name);
    return nullptr;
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
    uint64_t ignored = 0;
    return read_varint(p, end, ignored);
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

  const uint8_t* string(const uint8_t* p, const uint8_t* end, const FieldEntry& field) {
    const uint8_t* body = nullptr;
    const uint8_t* body_end = length_delimited(p, end, body);
    if (!body_end) return nullptr;
    if (utf8_ == Utf8Check::UncheckedByParser && field.parser_checks_utf8) return body_end;
    const std::string_view text(reinterpret_cast<const char*>(body),
                                static_cast<size_t>(body_end - body));
    if (!is_valid_utf8(text)) return fail(DecodeFailure::InvalidUtf8);
    return body_end;
  }

  const uint8_t* nested_message(const uint8_t* p, const uint8_t* end, const FieldTable& nested,
                                int depth) {
    const uint8_t* body = nullptr;
    const uint8_t* body_end = length_delimited(p, end, body);
    if (!body_end || !message(body, body_end, nested, depth + 1)) return nullptr;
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
    while (body < body_end) {
      if (!(body = scalar_value(body, body_end, element_wire_type))) return nullptr;
    }
    return body_end;
  }

  // Any field, its key decoded in full: keys of more than one byte, groups, wrong wire
  // types and invalid keys.
  [[gnu::noinline]] const uint8_t* general_field(const uint8_t* p, const uint8_t* end,
                                                 const FieldTable& table, int depth) {
    uint32_t field_number = 0;
    uint32_t wire_type = 0;
    if (!(p = key(p, end, field_number, wire_type))) return nullptr;
    if (wire_type == detail::kEndGroup) return fail(DecodeFailure::UnexpectedEndGroup);

    const FieldEntry& field = table.find(field_number);
    if (field.kind == FieldKind::Absent) {
      saw_unknown_ = true;
      return skip_unknown(p, end, field_number, wire_type, depth);
    }
    const uint8_t* next = known_field(p, end, field, wire_type, depth);
    if (!next) return fail_in(table, field);
    return next;
  }

  const uint8_t* key(const uint8_t* p, const uint8_t* end, uint32_t& field_number,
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

  const uint8_t* known_field(const uint8_t* p, const uint8_t* end, const FieldEntry& field,
                             uint32_t wire_type, int depth) {
    if (wire_type != field.wire_type) {
      // Repeated scalars may arrive packed, whatever the schema says.
      if (field.packed_element != FieldEntry::kNoPacking && wire_type == detail::kLengthDelimited) {
        return packed(p, end, field.packed_element);
      }
      return fail(DecodeFailure::WrongWireType, wire_type, field.wire_type);
    }
    switch (field.kind) {
      case FieldKind::Scalar:
        return scalar_value(p, end, wire_type);
      case FieldKind::Message:
        return nested_message(p, end, *field.nested, depth);
      case FieldKind::String:
        return string(p, end, field);
      case FieldKind::Bytes:
        return skip_length_delimited(p, end);
      case FieldKind::Group:
        return skip_group(p, end, field.number, depth);
      case FieldKind::Absent:
        break;  // not reached: general_field skips unknown fields itself
    }
    return fail(DecodeFailure::ParserRejected);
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
      if (!(p = key(p, end, field_number, wire_type))) return nullptr;
      if (wire_type == detail::kEndGroup) {
        if (field_number != group_number) return fail(DecodeFailure::UnexpectedEndGroup);
        return p;
      }
      if (!(p = skip_unknown(p, end, field_number, wire_type, depth + 1))) return nullptr;
    }
  }

  Utf8Check utf8_;
  bool saw_unknown_ = false;
  DecodeError error_{DecodeFailure::ParserRejected};
};

// libprotobuf's parse of a flat buffer, as ParsePartialFromArray does it but with a nesting
// limit of its own: the strict check already bounds nesting, and libprotobuf's default limit
// must not cut in first. (Going through a CodedInputStream, which allows setting the limit,
// costs a quarter of the parse on small messages.)
bool parse(std::span<const uint8_t> bytes, google::protobuf::Message& message) {
  const char* ptr = nullptr;
  google::protobuf::internal::ParseContext context(
      2 * kMaxNestingDepth + 2, /*aliasing=*/false, &ptr,
      google::protobuf::StringPiece(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  ptr = message._InternalParse(ptr, &context);
  return ptr != nullptr && context.EndedAtLimit();
}

// The full check, for its exact error: run only once a decode is known to fail.
velm::expected<void, DecodeError> full_check(std::span<const uint8_t> bytes,
                                             const FieldTable& table) {
  StrictChecker checker(Utf8Check::All);
  if (!checker.message(bytes.data(), bytes.data() + bytes.size(), table, 0)) {
    return velm::unexpected(std::move(checker.error()));
  }
  return {};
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
  const FieldTable& table = detail::field_table(*message.GetDescriptor());
  // Strings are checked for UTF-8 once: by libprotobuf's parser where it refuses bad ones
  // itself, by this check everywhere else. Any failure then re-runs the full check, which
  // stops at the same first fault as a single full check before the parse would, so the
  // error and its path do not depend on which of the two found it.
  StrictChecker checker(Utf8Check::UncheckedByParser);
  if (!checker.message(bytes.data(), bytes.data() + bytes.size(), table, 0)) {
    return full_check(bytes, table);
  }
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return fail(DecodeFailure::ParserRejected);

  if (!parse(bytes, message)) {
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
