#include "velm/bridge/strict_decode.hpp"

#include <google/protobuf/descriptor.pb.h>

#include <map>
#include <unordered_map>
#include <vector>

#include "velm/proto/utf8.hpp"

namespace velm::bridge {
namespace {

// The descriptor set of bridge.proto, compiled in at build time.
constexpr uint8_t kSchemaData[] = {
#include "bridge_schema_data.inc"
};

// The bridge's records nest a handful of levels; anything deeper is not ours.
constexpr int kMaxDepth = 16;

enum class WireType : uint32_t { Varint = 0, Fixed64 = 1, Len = 2, Fixed32 = 5 };

enum class Content { Scalar, Text, Bytes, Message };

struct FieldSchema {
  WireType wire = WireType::Varint;
  Content content = Content::Scalar;
  std::string message_type;  // full name, for Content::Message
  bool repeated = false;
  int oneof = -1;  // index among the message's real oneofs, -1 when none
};

struct MessageSchema {
  std::map<uint32_t, FieldSchema> fields;
  int oneof_count = 0;  // real oneofs (proto3 optional's synthetic ones excluded)
};

using Schema = std::unordered_map<std::string, MessageSchema>;

FieldSchema field_schema(const google::protobuf::FieldDescriptorProto& field) {
  using F = google::protobuf::FieldDescriptorProto;
  FieldSchema out;
  out.repeated = field.label() == F::LABEL_REPEATED;
  switch (field.type()) {
    case F::TYPE_DOUBLE:
    case F::TYPE_FIXED64:
    case F::TYPE_SFIXED64:
      out.wire = WireType::Fixed64;
      break;
    case F::TYPE_FLOAT:
    case F::TYPE_FIXED32:
    case F::TYPE_SFIXED32:
      out.wire = WireType::Fixed32;
      break;
    case F::TYPE_STRING:
      out.wire = WireType::Len;
      out.content = Content::Text;
      break;
    case F::TYPE_BYTES:
      out.wire = WireType::Len;
      out.content = Content::Bytes;
      break;
    case F::TYPE_MESSAGE:
    case F::TYPE_GROUP:
      out.wire = WireType::Len;
      out.content = Content::Message;
      // Type names in a descriptor set are fully qualified with a leading dot.
      out.message_type = field.type_name().substr(1);
      break;
    default:
      out.wire = WireType::Varint;
      break;
  }
  return out;
}

void add_messages(const std::string& scope, const google::protobuf::DescriptorProto& message,
                  Schema& schema) {
  const std::string name = scope + "." + message.name();
  MessageSchema& entry = schema[name];
  // Synthetic oneofs of proto3 optional fields come after the real ones.
  std::vector<int> real_index(message.oneof_decl_size(), -1);
  for (const auto& field : message.field()) {
    if (field.has_oneof_index() && !field.proto3_optional()) {
      int& index = real_index[field.oneof_index()];
      if (index < 0) index = entry.oneof_count++;
    }
  }
  for (const auto& field : message.field()) {
    FieldSchema f = field_schema(field);
    if (field.has_oneof_index() && !field.proto3_optional()) {
      f.oneof = real_index[field.oneof_index()];
    }
    entry.fields.emplace(static_cast<uint32_t>(field.number()), std::move(f));
  }
  for (const auto& nested : message.nested_type()) add_messages(name, nested, schema);
}

const Schema& bridge_schema() {
  static const Schema schema = [] {
    Schema out;
    google::protobuf::FileDescriptorSet set;
    if (!set.ParseFromArray(kSchemaData, static_cast<int>(sizeof kSchemaData))) return out;
    for (const auto& file : set.file()) {
      for (const auto& message : file.message_type()) {
        add_messages(file.package().empty() ? std::string() : "." + file.package(), message, out);
      }
    }
    // Names were built with a leading dot from the package; store them without it.
    Schema trimmed;
    for (auto& [name, entry] : out) trimmed.emplace(name.substr(1), std::move(entry));
    return trimmed;
  }();
  return schema;
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool done() const { return pos_ == bytes_.size(); }

  std::optional<uint64_t> varint() {
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ == bytes_.size()) return std::nullopt;
      const uint8_t byte = bytes_[pos_++];
      // The tenth byte may carry only the 64th bit.
      if (i == 9 && byte > 1) return std::nullopt;
      value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  std::optional<std::span<const uint8_t>> take(uint64_t count) {
    if (count > bytes_.size() - pos_) return std::nullopt;
    auto out = bytes_.subspan(pos_, static_cast<size_t>(count));
    pos_ += static_cast<size_t>(count);
    return out;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

std::optional<std::string> check_message(std::span<const uint8_t> bytes, const std::string& type,
                                         const Schema& schema, int depth);

std::optional<std::string> check_packed(std::span<const uint8_t> bytes, WireType wire,
                                        const std::string& where) {
  Reader reader(bytes);
  while (!reader.done()) {
    const bool ok = wire == WireType::Varint    ? reader.varint().has_value()
                    : wire == WireType::Fixed64 ? reader.take(8).has_value()
                                                : reader.take(4).has_value();
    if (!ok) return "truncated packed list in " + where;
  }
  return std::nullopt;
}

std::optional<std::string> check_message(std::span<const uint8_t> bytes, const std::string& type,
                                         const Schema& schema, int depth) {
  const auto found = schema.find(type);
  if (found == schema.end()) return "no message " + type + " in the bridge's schema";
  if (depth > kMaxDepth) return "nesting too deep in " + type;
  const MessageSchema& message = found->second;
  std::vector<int> oneof_member(static_cast<size_t>(message.oneof_count), 0);

  Reader reader(bytes);
  while (!reader.done()) {
    const auto tag = reader.varint();
    if (!tag) return "truncated field tag in " + type;
    const uint64_t number = *tag >> 3;
    const auto wire = static_cast<uint32_t>(*tag & 7);
    if (number == 0 || number > 0x1fffffff) return "bad field number in " + type;
    const auto field_it = message.fields.find(static_cast<uint32_t>(number));
    const std::string where = type + " field " + std::to_string(number);
    if (field_it == message.fields.end())
      return "unknown field " + std::to_string(number) + " in " + type;
    const FieldSchema& field = field_it->second;

    const bool packed = field.repeated && field.content == Content::Scalar &&
                        wire == static_cast<uint32_t>(WireType::Len);
    if (!packed && wire != static_cast<uint32_t>(field.wire)) return "wrong wire type for " + where;

    switch (static_cast<WireType>(wire)) {
      case WireType::Varint:
        if (!reader.varint()) return "truncated value of " + where;
        break;
      case WireType::Fixed64:
        if (!reader.take(8)) return "truncated value of " + where;
        break;
      case WireType::Fixed32:
        if (!reader.take(4)) return "truncated value of " + where;
        break;
      case WireType::Len: {
        const auto length = reader.varint();
        if (!length) return "truncated length of " + where;
        const auto body = reader.take(*length);
        if (!body) return "truncated value of " + where;
        if (packed) {
          if (auto problem = check_packed(*body, field.wire, where)) return problem;
        } else if (field.content == Content::Text) {
          const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
          if (!velm::proto::is_valid_utf8(text)) return "invalid UTF-8 in " + where;
        } else if (field.content == Content::Message) {
          if (auto problem = check_message(*body, field.message_type, schema, depth + 1)) {
            return problem;
          }
        }
        break;
      }
    }

    if (field.oneof >= 0) {
      int& member = oneof_member[static_cast<size_t>(field.oneof)];
      if (member != 0 && member != static_cast<int>(number)) return "two variants set in " + type;
      member = static_cast<int>(number);
    }
  }
  for (const int member : oneof_member) {
    if (member == 0) return "no variant set in " + type;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_strict(std::span<const uint8_t> bytes,
                                        std::string_view type_name) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return std::string("message too large");
  return check_message(bytes, std::string(type_name), bridge_schema(), 0);
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    if (velm::proto::next_utf8_scalar(text, pos)) {
      out.append(text.substr(start, pos - start));
    } else {
      out.append("\xEF\xBF\xBD");
      ++pos;
    }
  }
  return out;
}

}  // namespace velm::bridge
