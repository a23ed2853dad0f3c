// What the link's tasks tell the viewer loop.
#pragma once

#include <variant>

#include "velm/core/session/session_handle.hpp"
#include "velm/proto/in_session.pb.h"
#include "velm/proto/media_control.pb.h"

namespace velm::stream {

// One event for the viewer loop, in the order its task produced it; events of different
// tasks have no order among themselves.
struct ViewerEvent {
  // The host started (or restarted) a video stream.
  struct StreamConfigured {
    proto::VideoStreamConfig config;
  };
  // The host's pointer shape changed.
  struct CursorShape {
    proto::CursorShape shape;
  };
  // The host's displays, in its enumeration order.
  struct DisplayList {
    proto::DisplayList displays;
  };
  // The session has ended with `code` (or the link lost it: NetworkLost).
  struct Closed {
    core::SessionEndCode code;
  };

  std::variant<StreamConfigured, CursorShape, DisplayList, Closed> kind;
};

}  // namespace velm::stream
