/* The C interface of the native library velm_bridge: these entry points are all it exports.
 *
 * Arguments, results and events are messages of bridge.proto; an operation is named by its
 * position in bridge_ops.def. No entry point lets an exception out, and none fails silently:
 * a call that cannot be served answers with the bridge's fault report. */
#ifndef VELM_BRIDGE_H
#define VELM_BRIDGE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(VELM_BRIDGE_BUILDING)
#define VELM_BRIDGE_EXPORT __declspec(dllexport)
#else
#define VELM_BRIDGE_EXPORT __declspec(dllimport)
#endif
#else
#define VELM_BRIDGE_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define VELM_BRIDGE_NOEXCEPT noexcept
extern "C" {
#else
#define VELM_BRIDGE_NOEXCEPT
#endif

/* Bytes owned by the library: an encoded Reply. Released with velm_buffer_free. */
typedef struct velm_buffer {
  uint8_t* data;
  size_t len;
} velm_buffer;

/* Receives one encoded Reply; `bytes` are lent for the call's duration only. */
typedef void (*velm_reply_fn)(void* ctx, const uint8_t* bytes, size_t len);

/* Receives one encoded BridgeEvent per call, or the end of the stream (null bytes, length 0). */
typedef void (*velm_event_fn)(void* ctx, const uint8_t* bytes, size_t len);

/* The 32-bit API fingerprint; a client refuses a library whose value differs from its own. */
VELM_BRIDGE_EXPORT uint32_t velm_api_fingerprint(void) VELM_BRIDGE_NOEXCEPT;

/* Runs a synchronous operation on the caller's thread and returns its encoded Reply. A null
 * `data` in the result means the library could not allocate the answer. */
VELM_BRIDGE_EXPORT velm_buffer velm_call_sync(uint32_t op, const uint8_t* args,
                                              size_t len) VELM_BRIDGE_NOEXCEPT;

/* Starts an asynchronous operation or a pool job. `reply` is called exactly once with the
 * encoded Reply, on a library thread, never from inside this call. A null `reply` makes the
 * call do nothing. */
VELM_BRIDGE_EXPORT void velm_call_async(uint32_t op, const uint8_t* args, size_t len,
                                        velm_reply_fn reply, void* ctx) VELM_BRIDGE_NOEXCEPT;

/* Releases a buffer returned by velm_call_sync; a null `data` is ignored. */
VELM_BRIDGE_EXPORT void velm_buffer_free(velm_buffer buffer) VELM_BRIDGE_NOEXCEPT;

/* Opens an event stream and returns its number (never 0; 0 when the library could not make
 * one). Calls of `event` never overlap and follow the order in which events were added. */
VELM_BRIDGE_EXPORT uint64_t velm_event_stream_open(velm_event_fn event,
                                                   void* ctx) VELM_BRIDGE_NOEXCEPT;

/* Closes a stream: once this returns, its `event` is never called again. May be called from
 * inside that stream's own callback. Unknown or closed numbers are ignored. */
VELM_BRIDGE_EXPORT void velm_event_stream_close(uint64_t stream) VELM_BRIDGE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VELM_BRIDGE_H */
