// ClientMessage frame bodies (what the test rendezvous service reads from devices): the
// differential decode check.
#include <cstddef>
#include <cstdint>
#include <span>

#include "message_differential.hpp"
#include "velm/proto/rendezvous.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)velm::proto::fuzzing::differential_decode<velm::proto::ClientMessage>(
      std::span(data, size));
  return 0;
}
