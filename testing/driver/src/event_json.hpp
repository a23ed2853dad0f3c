// The driver's output: every EngineEvent, every connect result and every action of the driver
// as one JSON object on one line, so that scripts can follow a core with grep and sed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "velm/base/expected.hpp"
#include "velm/core/session/outgoing_connect_error.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/core/state/core_shared.hpp"
#include "velm/core/state/session_snapshot.hpp"

namespace velm::testing {

// `text` as a JSON string with its quotes; control characters, quotes and backslashes
// escaped, every other byte passed through (the core's texts are UTF-8).
std::string json_string(std::string_view text);

// {"event":"<variant name>", ...the variant's fields}. Enumerations by name (the number when
// the value has no name), session IDs as 32 hex digits, durations in milliseconds.
std::string event_json(const core::EngineEvent& event);

// {"connect":"ok","attempt":n,<snapshot fields>} or
// {"connect":"error","attempt":n,"case":...,"error":<debug text>,<the case's fields>}.
std::string connect_result_json(
    uint64_t attempt,
    const velm::expected<std::shared_ptr<core::SessionHandle>, core::OutgoingConnectError>& result);

}  // namespace velm::testing
