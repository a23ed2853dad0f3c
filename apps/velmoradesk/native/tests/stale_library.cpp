// A stand-in for a library built from another API: its fingerprint differs from the client's
// and every other entry point aborts, so a client that calls anything after reading the
// fingerprint ends the test process.
#include <cstdlib>

#include "velm_bridge.h"
#include "velm_bridge_fingerprint.h"

extern "C" {

VELM_BRIDGE_EXPORT uint32_t velm_api_fingerprint(void) noexcept {
  return VELM_BRIDGE_API_FINGERPRINT ^ 0x5a5a5a5au;
}

VELM_BRIDGE_EXPORT velm_buffer velm_call_sync(uint32_t, const uint8_t*, size_t) noexcept {
  std::abort();
}

VELM_BRIDGE_EXPORT void velm_call_async(uint32_t, const uint8_t*, size_t, velm_reply_fn,
                                        void*) noexcept {
  std::abort();
}

VELM_BRIDGE_EXPORT void velm_buffer_free(velm_buffer) noexcept { std::abort(); }

VELM_BRIDGE_EXPORT uint64_t velm_event_stream_open(velm_event_fn, void*) noexcept { std::abort(); }

VELM_BRIDGE_EXPORT void velm_event_stream_close(uint64_t) noexcept { std::abort(); }

}  // extern "C"
