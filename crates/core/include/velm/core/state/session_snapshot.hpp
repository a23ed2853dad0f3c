// The descriptive record of one session: what SessionStarted carries, what a handle's info
// holds and what the bridge lists.
#pragma once

#include <cstdint>
#include <string>

#include "velm/core/state/session_id.hpp"
#include "velm/proto/common.pb.h"

namespace velm::core {

struct SessionSnapshot {
  std::string peer_name;  // the peer's device name; empty when its Hello carried none
  std::string sas;        // "123 456"; the same text on both ends
  SessionId session_id{};
  uint64_t peer_id = 0;
  proto::PeerRole::Value role = proto::PeerRole::Unspecified;  // this device's role
  proto::DevicePlatform::Value peer_platform = proto::DevicePlatform::Unspecified;
  proto::PathKind::Value path = proto::PathKind::Unspecified;  // changes while the session runs
  proto::Permissions permissions;                              // granted by the controlled side
  bool by_password = false;  // admitted by the password exchange, not by the owner's approval
};

}  // namespace velm::core
