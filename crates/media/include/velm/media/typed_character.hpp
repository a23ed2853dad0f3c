// Which characters a viewer window queues as Character events.
#pragma once

#include <cstdint>

namespace velm::media {

// Whether a scalar value reaches the peer as a character: control characters (below 32 and
// 127 to 159; Enter, Tab and Backspace among them) travel as keys only.
bool is_typed_character(uint32_t scalar);

}  // namespace velm::media
