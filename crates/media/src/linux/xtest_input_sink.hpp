// The host's synthetic input on X: records become XTest events on a connection of the sink's
// own, over the root window as the virtual screen.
#pragma once

#include <memory>
#include <string>

#include "velm/media/input_sink.hpp"

namespace velm::media::linux_platform {

// A sink on display `x_display` (empty: $DISPLAY). Never null: when the server cannot be
// reached or lacks XTest the reason is logged once and the sink sends nothing, with an empty
// virtual screen. Thread-safe; each send is flushed to the server before it returns.
std::shared_ptr<InputSink> make_xtest_input_sink(const std::string& x_display);

}  // namespace velm::media::linux_platform
