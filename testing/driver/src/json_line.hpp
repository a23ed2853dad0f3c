// One JSON value as one compact line: the shared last step of every line the driver prints.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace velm::testing {

// Keeps the fields in the order they are added: scripts match on neighbouring fields.
using Json = nlohmann::ordered_json;

// Compact, no spaces. Bytes that are not UTF-8 are replaced rather than refused, and DEL,
// which JSON lets through, is escaped like the other control characters.
std::string json_line(const Json& json);

}  // namespace velm::testing
