// to_text: the printed form of a message for logs and error texts.
#include <fmt/format.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "velm/proto/codec.hpp"

namespace velm::proto {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Long byte strings (cursor images, padding) are cut so a log line stays readable.
constexpr size_t kMaxPrintedBytes = 64;

void append_message(std::string& out, const Message& message);

void append_quoted(std::string& out, const std::string& text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void append_bytes(std::string& out, const std::string& bytes) {
  out += "0x";
  const size_t shown = std::min(bytes.size(), kMaxPrintedBytes);
  for (size_t i = 0; i < shown; ++i) {
    out += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
  }
  if (shown < bytes.size()) out += fmt::format("... ({} bytes)", bytes.size());
}

void append_enum(std::string& out, const FieldDescriptor& field, int number) {
  if (const auto* value = field.enum_type()->FindValueByNumber(number)) {
    out += value->name();
  } else {
    out += fmt::format("{}", number);
  }
}

// One value of `field`; `index` selects the element of a repeated field, -1 a singular one.
void append_value(std::string& out, const Message& message, const FieldDescriptor& field,
                  int index) {
  const Reflection& r = *message.GetReflection();
  const bool rep = index >= 0;
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      out += fmt::format(
          "{}", rep ? r.GetRepeatedInt32(message, &field, index) : r.GetInt32(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      out += fmt::format(
          "{}", rep ? r.GetRepeatedInt64(message, &field, index) : r.GetInt64(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      out += fmt::format(
          "{}", rep ? r.GetRepeatedUInt32(message, &field, index) : r.GetUInt32(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      out += fmt::format(
          "{}", rep ? r.GetRepeatedUInt64(message, &field, index) : r.GetUInt64(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      out += fmt::format(
          "{}", rep ? r.GetRepeatedDouble(message, &field, index) : r.GetDouble(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      out += fmt::format(
          "{}", rep ? r.GetRepeatedFloat(message, &field, index) : r.GetFloat(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      out += (rep ? r.GetRepeatedBool(message, &field, index) : r.GetBool(message, &field))
                 ? "true"
                 : "false";
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      append_enum(
          out, field,
          rep ? r.GetRepeatedEnumValue(message, &field, index) : r.GetEnumValue(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& value =
          rep ? r.GetRepeatedStringReference(message, &field, index, &scratch)
              : r.GetStringReference(message, &field, &scratch);
      if (field.type() == FieldDescriptor::TYPE_BYTES) {
        append_bytes(out, value);
      } else {
        append_quoted(out, value);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      if (rep) {
        append_message(out, r.GetRepeatedMessage(message, &field, index));
      } else if (!r.HasField(message, &field)) {
        out += "absent";
      } else {
        append_message(out, r.GetMessage(message, &field));
      }
      break;
  }
}

void append_message(std::string& out, const Message& message) {
  const auto& type = *message.GetDescriptor();
  const Reflection& r = *message.GetReflection();
  out += type.name();
  out += " {";
  bool first = true;
  const auto separate = [&] {
    out += first ? " " : ", ";
    first = false;
  };
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor& field = *type.field(i);
    if (const auto* oneof = field.real_containing_oneof()) {
      // A oneof prints once, at its first member: the member that is set, or "absent".
      const FieldDescriptor* set = r.GetOneofFieldDescriptor(message, oneof);
      if (set == nullptr) {
        if (oneof->field(0) != &field) continue;
        separate();
        out += fmt::format("{}: absent", oneof->name());
        continue;
      }
      if (set != &field) continue;
    }
    separate();
    out += field.name();
    out += ": ";
    if (field.is_repeated()) {
      out += '[';
      const int size = r.FieldSize(message, &field);
      for (int k = 0; k < size; ++k) {
        if (k > 0) out += ", ";
        append_value(out, message, field, k);
      }
      out += ']';
    } else {
      append_value(out, message, field, -1);
    }
  }
  out += first ? "}" : " }";
}

}  // namespace

std::string to_text(const google::protobuf::Message& message) {
  std::string out;
  append_message(out, message);
  return out;
}

}  // namespace velm::proto
