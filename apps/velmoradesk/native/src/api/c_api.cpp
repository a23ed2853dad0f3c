// The exported entry points: forwarders to the process-wide dispatcher and stream table.
// Every one catches everything; what cannot be answered becomes a fault report.
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "library_state.hpp"
#include "velm_bridge.h"
#include "velm_bridge_fingerprint.h"

namespace {

using velm::bridge::library_state;

std::span<const uint8_t> args_span(const uint8_t* args, size_t len) {
  if (args == nullptr) return {};
  return {args, len};
}

// A length without bytes: the caller's buffer went missing.
bool args_missing(const uint8_t* args, size_t len) { return args == nullptr && len != 0; }

constexpr std::string_view kArgsMissing = "arguments missing: a length without bytes";

// libprotobuf logs from the library's threads must not reach the client's output.
void silence_protobuf_logging() {
  static const bool silenced = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)silenced;
}

velm_buffer to_buffer(const std::string& reply) {
  if (reply.empty()) return {nullptr, 0};
  auto* data = static_cast<uint8_t*>(std::malloc(reply.size()));
  if (data == nullptr) return {nullptr, 0};
  std::memcpy(data, reply.data(), reply.size());
  return {data, reply.size()};
}

}  // namespace

extern "C" {

VELM_BRIDGE_EXPORT uint32_t velm_api_fingerprint(void) noexcept {
  return VELM_BRIDGE_API_FINGERPRINT;
}

VELM_BRIDGE_EXPORT velm_buffer velm_call_sync(uint32_t op, const uint8_t* args,
                                              size_t len) noexcept {
  try {
    silence_protobuf_logging();
    if (args_missing(args, len)) return to_buffer(velm::bridge::encode_fault(kArgsMissing));
    return to_buffer(library_state().dispatcher.call_sync(op, args_span(args, len)));
  } catch (...) {
    try {
      return to_buffer(velm::bridge::encode_fault("the library could not serve the call"));
    } catch (...) {
      return {nullptr, 0};
    }
  }
}

VELM_BRIDGE_EXPORT void velm_call_async(uint32_t op, const uint8_t* args, size_t len,
                                        velm_reply_fn reply, void* ctx) noexcept {
  if (reply == nullptr) return;
  try {
    silence_protobuf_logging();
    auto deliver = [reply, ctx](const std::string& bytes) {
      reply(ctx, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    };
    if (args_missing(args, len)) {
      return library_state().dispatcher.post_fault(std::move(deliver), kArgsMissing);
    }
    library_state().dispatcher.call_async(op, args_span(args, len), std::move(deliver));
  } catch (...) {
    // No pool to answer from: the library could not start its threads.
  }
}

VELM_BRIDGE_EXPORT void velm_buffer_free(velm_buffer buffer) noexcept { std::free(buffer.data); }

VELM_BRIDGE_EXPORT uint64_t velm_event_stream_open(velm_event_fn event, void* ctx) noexcept {
  try {
    return library_state().streams.open(event, ctx);
  } catch (...) {
    return 0;
  }
}

VELM_BRIDGE_EXPORT void velm_event_stream_close(uint64_t stream) noexcept {
  try {
    library_state().streams.close(stream);
  } catch (...) {
  }
}

}  // extern "C"
