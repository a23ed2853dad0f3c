#include "velm/proto/codec.hpp"

#include <climits>
#include <mutex>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>

#include "velm/proto/utf8.hpp"

namespace velm::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

void silence_protobuf_logging() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(nullptr); });
}

velm::unexpected<DecodeError> fail(DecodeFailure failure, uint32_t detail = 0,
                                   uint32_t expected = 0) {
  return velm::unexpected(DecodeError(failure, detail, expected));
}

// Walks the encoding of one message against its descriptor without building anything.
// Each check reports at its own level; value failures gain a (message, field) step on the
// way out, key failures do not.
class StrictChecker {
 public:
  using Result = velm::expected<void, DecodeError>;

  // [p, end) is the body of a message of type `type` nested `depth` levels below the top.
  Result message(const uint8_t* p, const uint8_t* end, const Descriptor& type, int depth) {
    if (depth > kMaxNestingDepth) return fail(DecodeFailure::NestingTooDeep);
    while (p < end) {
      uint32_t field_number = 0;
      uint32_t wire_type = 0;
      if (auto ok = key(p, end, field_number, wire_type); !ok) return ok;
      if (wire_type == kEndGroup) return fail(DecodeFailure::UnexpectedEndGroup);

      const FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(field_number));
      if (!field) saw_unknown_ = true;
      Result ok = field ? known_field(p, end, *field, wire_type, depth)
                        : skip_unknown(p, end, field_number, wire_type, depth);
      if (!ok) {
        if (field) {
          const auto* oneof = field->real_containing_oneof();
          ok.error().add_step(type.name(), oneof ? oneof->name() : field->name());
        }
        return ok;
      }
    }
    return {};
  }

  // Whether any unknown field was skipped, at any depth.
  bool saw_unknown() const { return saw_unknown_; }

 private:
  static Result varint(const uint8_t*& p, const uint8_t* end, uint64_t& value) {
    value = 0;
    for (int i = 0; i < 10; ++i) {
      if (p == end) return fail(DecodeFailure::LengthPastEnd);
      const uint8_t byte = *p++;
      // The tenth byte may only carry the 64th bit.
      if (i == 9 && byte > 1) return fail(DecodeFailure::InvalidVarint);
      value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return {};
    }
    return fail(DecodeFailure::InvalidVarint);
  }

  static Result key(const uint8_t*& p, const uint8_t* end, uint32_t& field_number,
                    uint32_t& wire_type) {
    uint64_t raw = 0;
    if (auto ok = varint(p, end, raw); !ok) return ok;
    if (raw > UINT32_MAX) return fail(DecodeFailure::KeyTooLarge);
    wire_type = static_cast<uint32_t>(raw & 7);
    field_number = static_cast<uint32_t>(raw >> 3);
    if (wire_type > kFixed32) return fail(DecodeFailure::InvalidWireType, wire_type);
    if (field_number == 0) return fail(DecodeFailure::FieldNumberZero);
    return {};
  }

  static Result length_delimited(const uint8_t*& p, const uint8_t* end, const uint8_t*& body,
                                 const uint8_t*& body_end) {
    uint64_t length = 0;
    if (auto ok = varint(p, end, length); !ok) return ok;
    if (length > static_cast<uint64_t>(end - p)) return fail(DecodeFailure::LengthPastEnd);
    body = p;
    body_end = p + length;
    p = body_end;
    return {};
  }

  static Result fixed(const uint8_t*& p, const uint8_t* end, size_t size) {
    if (static_cast<size_t>(end - p) < size) return fail(DecodeFailure::LengthPastEnd);
    p += size;
    return {};
  }

  static uint32_t scalar_wire_type(const FieldDescriptor& field) {
    switch (field.type()) {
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
      default:  // every integer, bool and enum type
        return kVarint;
    }
  }

  static Result scalar_value(const uint8_t*& p, const uint8_t* end, uint32_t wire_type) {
    uint64_t ignored = 0;
    switch (wire_type) {
      case kVarint:
        return varint(p, end, ignored);
      case kFixed64:
        return fixed(p, end, 8);
      case kFixed32:
        return fixed(p, end, 4);
      default:
        return fail(DecodeFailure::ParserRejected);  // not reached: callers pass scalar types
    }
  }

  Result known_field(const uint8_t*& p, const uint8_t* end, const FieldDescriptor& field,
                     uint32_t wire_type, int depth) {
    const uint32_t expected = scalar_wire_type(field);
    if (wire_type != expected) {
      // Repeated scalars may arrive packed, whatever the schema says.
      if (field.is_packable() && wire_type == kLengthDelimited) return packed(p, end, expected);
      return fail(DecodeFailure::WrongWireType, wire_type, expected);
    }
    switch (field.type()) {
      case FieldDescriptor::TYPE_MESSAGE: {
        const uint8_t* body = nullptr;
        const uint8_t* body_end = nullptr;
        if (auto ok = length_delimited(p, end, body, body_end); !ok) return ok;
        return message(body, body_end, *field.message_type(), depth + 1);
      }
      case FieldDescriptor::TYPE_STRING: {
        const uint8_t* body = nullptr;
        const uint8_t* body_end = nullptr;
        if (auto ok = length_delimited(p, end, body, body_end); !ok) return ok;
        const std::string_view text(reinterpret_cast<const char*>(body),
                                    static_cast<size_t>(body_end - body));
        if (!is_valid_utf8(text)) return fail(DecodeFailure::InvalidUtf8);
        return {};
      }
      case FieldDescriptor::TYPE_BYTES: {
        const uint8_t* body = nullptr;
        const uint8_t* body_end = nullptr;
        return length_delimited(p, end, body, body_end);
      }
      case FieldDescriptor::TYPE_GROUP:
        return skip_group(p, end, static_cast<uint32_t>(field.number()), depth);
      default:
        return scalar_value(p, end, wire_type);
    }
  }

  static Result packed(const uint8_t*& p, const uint8_t* end, uint32_t element_wire_type) {
    const uint8_t* body = nullptr;
    const uint8_t* body_end = nullptr;
    if (auto ok = length_delimited(p, end, body, body_end); !ok) return ok;
    while (body < body_end) {
      if (auto ok = scalar_value(body, body_end, element_wire_type); !ok) return ok;
    }
    return {};
  }

  Result skip_unknown(const uint8_t*& p, const uint8_t* end, uint32_t field_number,
                      uint32_t wire_type, int depth) {
    switch (wire_type) {
      case kLengthDelimited: {
        const uint8_t* body = nullptr;
        const uint8_t* body_end = nullptr;
        return length_delimited(p, end, body, body_end);
      }
      case kStartGroup:
        return skip_group(p, end, field_number, depth);
      default:
        return scalar_value(p, end, wire_type);
    }
  }

  bool saw_unknown_ = false;

  // Skips a group up to its matching end marker; a group counts as one nesting level.
  Result skip_group(const uint8_t*& p, const uint8_t* end, uint32_t group_number, int depth) {
    if (depth + 1 > kMaxNestingDepth) return fail(DecodeFailure::NestingTooDeep);
    while (true) {
      if (p == end) return fail(DecodeFailure::LengthPastEnd);
      uint32_t field_number = 0;
      uint32_t wire_type = 0;
      if (auto ok = key(p, end, field_number, wire_type); !ok) return ok;
      if (wire_type == kEndGroup) {
        if (field_number != group_number) return fail(DecodeFailure::UnexpectedEndGroup);
        return {};
      }
      if (auto ok = skip_unknown(p, end, field_number, wire_type, depth + 1); !ok) return ok;
    }
  }
};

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
  StrictChecker checker;
  return checker.message(bytes.data(), bytes.data() + bytes.size(), descriptor, 0);
}

velm::expected<void, DecodeError> decode_into(std::span<const uint8_t> bytes,
                                              google::protobuf::Message& message) {
  silence_protobuf_logging();
  message.Clear();
  StrictChecker checker;
  if (auto ok =
          checker.message(bytes.data(), bytes.data() + bytes.size(), *message.GetDescriptor(), 0);
      !ok) {
    return ok;
  }
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return fail(DecodeFailure::ParserRejected);

  google::protobuf::io::CodedInputStream input(bytes.data(), static_cast<int>(bytes.size()));
  // The strict check already bounds nesting; libprotobuf's own limit must not cut in first.
  input.SetRecursionLimit(2 * kMaxNestingDepth + 2);
  if (!message.MergePartialFromCodedStream(&input) || !input.ConsumedEntireMessage()) {
    message.Clear();
    return fail(DecodeFailure::ParserRejected);
  }
  // Dropping unknown fields walks the message by reflection, which costs more than the
  // parse itself; skip it when the check found none.
  if (checker.saw_unknown()) message.DiscardUnknownFields();
  return {};
}

}  // namespace velm::proto
