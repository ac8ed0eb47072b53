// The C interface between the front end and the core: plain structures and the entries that
// libvorel_core.so exports. Both halves include this header; nothing else crosses. Every
// number inside a buffer is big-endian (bridge/wire/codec.h has the encoding).
//
// The per-method entries (bridge_call_core_<method>, bridge_checksum_<item>) are generated from
// bridge/wire/bridge.schema at build time into <bridge/abi_methods.h>.
#pragma once

#include <stdint.h>

#if defined(__GNUC__)
#define BRIDGE_EXPORT __attribute__((visibility("default")))
#else
#define BRIDGE_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// One serialised value. The memory always belongs to the core's allocator: the front end gets
// buffers from bridge_buffer_from_bytes and gives every buffer it receives back with
// bridge_buffer_free. A buffer that carries a value always has data, also when len is 0.
typedef struct ByteBuffer {
  uint64_t capacity;
  uint64_t len;
  uint8_t* data;
} ByteBuffer;

// Bytes the front end lends to bridge_buffer_from_bytes, which copies them before it returns.
typedef struct ByteSpan {
  int32_t len;
  const uint8_t* data;
} ByteSpan;

// The outcome of one call, owned by the caller and passed last. The caller sets code 0 and an
// all-zero error buffer; the core writes:
//   0 success; 1 the declared error (CoreError) encoded in `error`; 2 an unexpected failure,
//   its text as bare UTF-8 in `error` (or an empty buffer); 3 the result of an asynchronous
//   call is gone (cancelled, or already taken).
typedef struct CallStatus {
  int8_t code;
  ByteBuffer error;
} CallStatus;

enum {
  BRIDGE_STATUS_OK = 0,
  BRIDGE_STATUS_ERROR = 1,
  BRIDGE_STATUS_FAILURE = 2,
  BRIDGE_STATUS_CANCELLED = 3,
};

// Poll codes handed to a future's continuation.
enum { BRIDGE_POLL_READY = 0, BRIDGE_POLL_AGAIN = 1 };

typedef void (*BridgeContinuation)(uint64_t continuation, int8_t poll);

// The front end's callback tables, registered once after the start-up check; the core keeps
// the pointer for the life of the process. Handles in them are the front end's (odd).
typedef struct CoreListenerCallbacks {
  void (*free)(uint64_t handle);
  uint64_t (*clone)(uint64_t handle);
  void (*on_event)(uint64_t handle, ByteBuffer event, void* ret, CallStatus* status);
} CoreListenerCallbacks;

typedef struct AiListenerCallbacks {
  void (*free)(uint64_t handle);
  uint64_t (*clone)(uint64_t handle);
  void (*on_phase)(uint64_t handle, ByteBuffer phase, void* ret, CallStatus* status);
  void (*on_text)(uint64_t handle, ByteBuffer text, void* ret, CallStatus* status);
  void (*on_finish)(uint64_t handle, ByteBuffer outcome, void* ret, CallStatus* status);
} AiListenerCallbacks;

// Buffers.
BRIDGE_EXPORT ByteBuffer bridge_buffer_alloc(uint64_t size, CallStatus* status);
BRIDGE_EXPORT ByteBuffer bridge_buffer_from_bytes(ByteSpan bytes, CallStatus* status);
BRIDGE_EXPORT void bridge_buffer_free(ByteBuffer buffer, CallStatus* status);
BRIDGE_EXPORT ByteBuffer bridge_buffer_reserve(ByteBuffer buffer, uint64_t additional,
                                               CallStatus* status);

// For tests only, never called by the front end: how many object and future handles the core
// holds right now, so that a test through the library can see every handle given back.
BRIDGE_EXPORT uint64_t bridge_debug_live_handles(void);

// Start-up contract (the checksums are generated).
BRIDGE_EXPORT uint32_t bridge_contract_version(void);
BRIDGE_EXPORT void bridge_init_callbacks_corelistener(const CoreListenerCallbacks* callbacks);
BRIDGE_EXPORT void bridge_init_callbacks_ailistener(const AiListenerCallbacks* callbacks);

// The free function and the objects' lifecycles. Core handles are even and never 0; a clone
// returns the same number with one more reference, and each reference is freed once.
BRIDGE_EXPORT ByteBuffer bridge_function_core_greeting(CallStatus* status);
BRIDGE_EXPORT uint64_t bridge_open_core(ByteBuffer data_dir, uint64_t listener, CallStatus* status);
BRIDGE_EXPORT uint64_t bridge_clone_core(uint64_t handle, CallStatus* status);
BRIDGE_EXPORT void bridge_free_core(uint64_t handle, CallStatus* status);
BRIDGE_EXPORT uint64_t bridge_clone_signin(uint64_t handle, CallStatus* status);
BRIDGE_EXPORT void bridge_free_signin(uint64_t handle, CallStatus* status);
BRIDGE_EXPORT ByteBuffer bridge_call_signin_url(uint64_t handle, CallStatus* status);
BRIDGE_EXPORT uint64_t bridge_call_signin_finish(uint64_t handle);
BRIDGE_EXPORT uint64_t bridge_clone_aitask(uint64_t handle, CallStatus* status);
BRIDGE_EXPORT void bridge_free_aitask(uint64_t handle, CallStatus* status);
BRIDGE_EXPORT uint64_t bridge_clone_corelistener(uint64_t handle, CallStatus* status);
BRIDGE_EXPORT void bridge_free_corelistener(uint64_t handle, CallStatus* status);
BRIDGE_EXPORT void bridge_call_corelistener_on_event(uint64_t handle, ByteBuffer event,
                                                     CallStatus* status);

// Futures of asynchronous calls, one set per result kind. poll calls `continuation` exactly
// once with the continuation handle: BRIDGE_POLL_READY when finished (or cancelled), else
// BRIDGE_POLL_AGAIN; inside poll when already finished or woken, else later on the waking
// thread. complete hands the result over once; free releases the future and its work.
#define BRIDGE_FUTURE_KIND(kind, type)                                                           \
  BRIDGE_EXPORT void bridge_future_poll_##kind(uint64_t future, BridgeContinuation continuation, \
                                               uint64_t continuation_handle);                    \
  BRIDGE_EXPORT type bridge_future_complete_##kind(uint64_t future, CallStatus* status);         \
  BRIDGE_EXPORT void bridge_future_free_##kind(uint64_t future);                                 \
  BRIDGE_EXPORT void bridge_future_cancel_##kind(uint64_t future);

BRIDGE_FUTURE_KIND(u8, uint8_t)
BRIDGE_FUTURE_KIND(i8, int8_t)
BRIDGE_FUTURE_KIND(u16, uint16_t)
BRIDGE_FUTURE_KIND(i16, int16_t)
BRIDGE_FUTURE_KIND(u32, uint32_t)
BRIDGE_FUTURE_KIND(i32, int32_t)
BRIDGE_FUTURE_KIND(u64, uint64_t)
BRIDGE_FUTURE_KIND(i64, int64_t)
BRIDGE_FUTURE_KIND(f32, float)
BRIDGE_FUTURE_KIND(f64, double)
BRIDGE_FUTURE_KIND(buffer, ByteBuffer)
BRIDGE_FUTURE_KIND(void, void)

#undef BRIDGE_FUTURE_KIND

#ifdef __cplusplus
}
#endif
