#include "velm/media/typed_character.hpp"

namespace velm::media {

bool is_typed_character(uint32_t scalar) {
  return scalar >= 32 && !(scalar >= 127 && scalar <= 159);
}

}  // namespace velm::media
