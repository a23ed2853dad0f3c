// The host's synthetic input on Windows: each batch of records is one SendInput call.
#pragma once

#include <memory>

#include "velm/media/input_sink.hpp"

namespace velm::media::windows_platform {

// The desktop's input sink; thread-safe (it keeps no state).
std::shared_ptr<InputSink> make_send_input_sink();

}  // namespace velm::media::windows_platform
