// The operation table (bridge_ops.def) as C++: the operation numbers, each operation's way of
// calling and failure form, and its argument and result message types.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "velm/bridge/bridge.pb.h"

namespace velm::bridge {

// How an operation is called: on the caller's thread, or with a reply from a library thread.
enum class Way { Sync, Async, Pool };

// What an operation answers when it fails (or, for None, before the core has started).
enum class Failure { None, ErrorText, ConnectError, Never };

// Operation numbers: positions in bridge_ops.def.
enum class Op : uint32_t {
#define VELM_BRIDGE_OP(name, Message, way, failure) name,
#include "bridge_ops.def"
#undef VELM_BRIDGE_OP
};

inline constexpr uint32_t kOpCount = 0
#define VELM_BRIDGE_OP(name, Message, way, failure) +1
#include "bridge_ops.def"
#undef VELM_BRIDGE_OP
    ;

// One row of the table.
struct OpInfo {
  std::string_view name;
  Way way;
  Failure failure;
};

inline constexpr std::array<OpInfo, kOpCount> kOps = {{
#define VELM_BRIDGE_OP(name, Message, way, failure) {#name, Way::way, Failure::failure},
#include "bridge_ops.def"
#undef VELM_BRIDGE_OP
}};

// The row of operation `number`, or nothing when no operation has that number.
inline std::optional<OpInfo> op_info(uint32_t number) {
  if (number >= kOpCount) return std::nullopt;
  return kOps[number];
}

// Argument and result messages of each operation: OpTypes<Op::connect>::Args is
// wire::ConnectArgs.
template <Op op>
struct OpTypes;
#define VELM_BRIDGE_OP(name, Message, way, failure) \
  template <>                                       \
  struct OpTypes<Op::name> {                        \
    using Args = wire::Message##Args;               \
    using Result = wire::Message##Result;           \
  };
#include "bridge_ops.def"
#undef VELM_BRIDGE_OP

}  // namespace velm::bridge
