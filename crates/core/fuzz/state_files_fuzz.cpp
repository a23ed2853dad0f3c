// The state-file readers over arbitrary file contents: never crash, and only records this
// device could have written load.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velm/core/rendezvous/device_id_file.hpp"
#include "velm/core/state/state_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)velm::core::parse_device_id(text);
  const auto credential = velm::core::parse_permanent_password(text);
  if (credential) {
    if (credential->slot() != velm::core::kPermanentSlot ||
        !velm::core::stretch_parameters_acceptable(credential->parameters())) {
      std::abort();  // records other devices could not have made must not load
    }
  }
  return 0;
}
