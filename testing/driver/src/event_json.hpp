// The driver's output: every EngineEvent, every connect result and every action of the driver
// as one JSON object on one line, fields in a fixed order and no spaces, so that scripts can
// follow a core with grep and sed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velm/base/expected.hpp"
#include "velm/core/session/outgoing_connect_error.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/core/state/core_shared.hpp"
#include "velm/core/state/session_id.hpp"
#include "velm/core/state/session_snapshot.hpp"

namespace velm::testing {

// `text` as a JSON string with its quotes; control characters (DEL too), quotes and
// backslashes escaped, so that a line stays one line on a terminal. Bytes that are not UTF-8
// become U+FFFD (the core's texts are UTF-8; a peer's need not be).
std::string json_string(std::string_view text);

// {"event":"<variant name>", ...the variant's fields}. Enumerations by name (the number when
// the value has no name), session IDs as 32 hex digits, durations in milliseconds.
std::string event_json(const core::EngineEvent& event);

// {"connect":"ok","attempt":n,<snapshot fields>} or
// {"connect":"error","attempt":n,"case":...,"error":<debug text>,<the case's fields>}.
std::string connect_result_json(
    uint64_t attempt,
    const velm::expected<std::shared_ptr<core::SessionHandle>, core::OutgoingConnectError>& result);

// {"driver":"<what>"} or {"driver":"<what>","<detail_key>":"<detail>"}: the driver's own
// steps ("started", "stopped", "error", "warning").
std::string driver_json(std::string_view what, std::string_view detail_key = {},
                        std::string_view detail = {});

// {"driver":"started"[,"local":"<address>"],"key":"<hex identity key>"}.
std::string started_json(std::optional<std::string_view> local, std::string_view key_hex);

// {"action":"answer","session_id":...,"accept":b,"delivered":b}: an approval answered.
std::string answer_json(const core::SessionId& session_id, bool accept, bool delivered);

// {"action":"end_all_sessions","code":"<end code>","count":n}.
std::string end_all_json(std::string_view code, uint64_t count);

}  // namespace velm::testing
