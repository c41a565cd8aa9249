// C interface of libvarnok_davad_core: every record that crosses the boundary between the library
// and its host (the Python module), the host-callback table and every export. Both sides compile
// this one header; the layouts are fixed (little-endian x86-64, natural alignment) and checked
// below. Every export starts with varnok_davad_closed_, never lets a fault escape into its caller
// and may be called from any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define VARNOK_DAVAD_CLOSED_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// ---- version queries -----------------------------------------------------------------------

// The version of this interface: the library reports it, and a host built from this header
// refuses a library that reports another.
#define VARNOK_DAVAD_CLOSED_ABI_VERSION 9u

typedef struct ClosedSdkVersionInfo {
  uint32_t abi_version;
  uint32_t sdk_schema_version;
  const char* sdk_version;
  const char* required_open_surface_version;
  const char* boundary_mode;
} ClosedSdkVersionInfo;

typedef struct RuntimeAnchor {
  uint64_t a;
  uint64_t b;
  uint64_t c;
} RuntimeAnchor;

// ---- buffers and completions ---------------------------------------------------------------

// A buffer handed over with its capacity; freed (free()) by the side that allocated it, through
// that side's release function.
typedef struct OwnedBytes {
  uint8_t* ptr;
  size_t len;
  size_t cap;
} OwnedBytes;

// The completion record of every asynchronous call: status 0 success, 1 error (an encoded
// ClosedRuntimeError). cap 0 means nothing was allocated and ptr must be neither read nor freed.
typedef struct RuntimeCompletionResult {
  int32_t status;
  uint8_t* ptr;
  size_t len;
  size_t cap;
} RuntimeCompletionResult;

typedef void (*RuntimeCompletionFn)(void* user, RuntimeCompletionResult result);

// Opaque reference-counted owners. Library side: a dispatched inbound body and the output of a
// raw call. Host side: an outgoing body the host lends to the library.
typedef struct ClosedDispatchBodyOwner ClosedDispatchBodyOwner;
typedef struct ClosedCallRawObservedOutputOwner ClosedCallRawObservedOutputOwner;
typedef struct HostBodyOwner HostBodyOwner;

// ---- host callback records -----------------------------------------------------------------

// One inbound user RPC; both buffers belong to the library and are valid during the slot call.
typedef struct HostUserRpcRequest {
  const uint8_t* from_node_ptr;
  size_t from_node_len;
  const uint8_t* payload_ptr;
  size_t payload_len;
} HostUserRpcRequest;

// The host's answer to a user RPC: status 0 answer (payload + nine observation words), 1 failure
// text, 2 handler error (error_code + error_json text). The data buffer is malloc'ed by the host
// and owned by the library from the moment it reads the record; a null data_ptr is empty.
typedef struct VarnokDavadClosedUserRpcCompletionResult {
  int32_t status;
  int32_t error_code;
  uint64_t reserved;
  uint8_t* data_ptr;
  size_t data_len;
  size_t data_cap;
  uint64_t output_words[9];
} VarnokDavadClosedUserRpcCompletionResult;

typedef void (*UserRpcCompletionFn)(void* context, VarnokDavadClosedUserRpcCompletionResult result);

// One inbound message of a registered id, valid only during the dispatch_handle_async call; the
// body stays valid while the body owner has references.
typedef struct HostDispatchRequest {
  const uint8_t* reply_next_hop_ptr;
  size_t reply_next_hop_len;
  uint32_t msg_id;
  uint64_t task_id;
  const uint8_t* logical_source_peer_id_ptr;
  size_t logical_source_peer_id_len;
  uint64_t logical_source_node_start_time;
  const uint8_t* logical_target_peer_id_ptr;
  size_t logical_target_peer_id_len;
  uint64_t logical_target_node_start_time;
  uint8_t remaining_hops;
  uint32_t transport_policy;
  int64_t frame_recv_done_ts_us;
  int64_t dispatch_enqueued_ts_us;
  int64_t dispatch_started_ts_us;
  int64_t complete_pending_call_ts_us;
  ClosedDispatchBodyOwner* body_owner;
  const uint8_t* full_body_ptr;
  size_t full_body_len;
  const uint8_t* serialize_part_ptr;
  uint64_t serialize_part_length;
  const uint32_t* raw_bytes_lengths_ptr;
  size_t raw_bytes_lengths_len;
} HostDispatchRequest;

// An outgoing body the host lends: all raw parts back to back plus their u32 lengths, kept alive
// by the host's body owner (retained and released by the library through the table).
typedef struct HostWireBodyView {
  HostBodyOwner* owner_handle;
  const uint8_t* serialize_part_ptr;
  size_t serialize_part_len;
  const uint8_t* raw_bytes_ptr;
  size_t raw_bytes_len;
  const uint32_t* raw_bytes_lengths_ptr;
  size_t raw_bytes_lengths_len;
} HostWireBodyView;

// ---- raw peer call and response ------------------------------------------------------------

typedef struct P2pCallRawObservedRequest {
  uint32_t handle_kind;  // must be 1 (P2pModule)
  uint64_t handle_raw;
  const uint8_t* node_ptr;
  size_t node_len;
  uint32_t msg_id;
  uint64_t timeout_ms;
  uint8_t has_timeout;
  uint32_t transport_policy;  // RpcTransportPolicy; only the low byte is read
  HostWireBodyView body;
} P2pCallRawObservedRequest;

typedef struct P2pSendResponseRawRequest {
  uint32_t handle_kind;  // must be 1 (P2pModule)
  uint64_t handle_raw;
  const uint8_t* logical_target_ptr;
  size_t logical_target_len;
  const uint8_t* reply_next_hop_ptr;
  size_t reply_next_hop_len;
  uint64_t task_id;
  uint32_t msg_id;
  uint32_t transport_policy;
  int64_t request_local_observe[4];
  HostWireBodyView body;
} P2pSendResponseRawRequest;

// The payload of a successful raw call. Every pointer points into the output owner, which the
// host releases once with varnok_davad_closed_call_raw_observed_output_owner_release.
typedef struct CallRawObservedOutputView {
  ClosedCallRawObservedOutputOwner* owner_handle;
  const uint8_t* from_node_ptr;
  size_t from_node_len;
  uint32_t msg_id;
  uint64_t task_id;
  const uint8_t* logical_source_peer_id_ptr;
  size_t logical_source_peer_id_len;
  uint64_t logical_source_node_start_time;
  const uint8_t* logical_target_peer_id_ptr;
  size_t logical_target_peer_id_len;
  uint64_t logical_target_node_start_time;
  uint8_t remaining_hops;
  int64_t frame_recv_done_ts_us;
  int64_t dispatch_enqueued_ts_us;
  int64_t dispatch_started_ts_us;
  int64_t complete_pending_call_ts_us;
  const uint8_t* full_body_ptr;
  size_t full_body_len;
  const uint8_t* serialize_part_ptr;
  size_t serialize_part_len;
  const uint32_t* raw_bytes_lengths_ptr;
  size_t raw_bytes_lengths_len;
  int64_t caller_submit_us;
  int64_t caller_submit_ts_us;
  uint32_t request_path_kind;  // 0 Unknown, 1 Fast, 2 Slow
} CallRawObservedOutputView;

// ---- host-callback table -------------------------------------------------------------------

typedef int32_t (*HostUserRpcBytesHandleSyncFn)(uint64_t callback_handle,
                                                const HostUserRpcRequest* request,
                                                VarnokDavadClosedUserRpcCompletionResult* out);
typedef int32_t (*HostUserRpcBytesHandleAsyncFn)(uint64_t callback_handle,
                                                 const HostUserRpcRequest* request, void* context,
                                                 UserRpcCompletionFn completion);
typedef int32_t (*HostAsyncBytesHandleAsyncFn)(uint64_t callback_handle, const uint8_t* request,
                                               size_t request_len, void* context,
                                               RuntimeCompletionFn completion);
typedef int32_t (*HostDispatchHandleAsyncFn)(uint64_t callback_handle,
                                             const HostDispatchRequest* request,
                                             size_t request_len, void* context,
                                             RuntimeCompletionFn completion);
typedef int32_t (*HostRetainBodyOwnerFn)(HostBodyOwner* owner);
typedef void (*HostReleaseBodyOwnerFn)(HostBodyOwner* owner);
typedef void (*HostReleaseOwnedBytesFn)(OwnedBytes bytes);
typedef void (*HostReleaseCallbackFn)(uint64_t callback_handle);

typedef struct HostCallbacksV1 {
  uint32_t version;  // must be 8
  HostUserRpcBytesHandleSyncFn user_rpc_bytes_handle_sync;
  HostUserRpcBytesHandleAsyncFn user_rpc_bytes_handle_async;
  HostAsyncBytesHandleAsyncFn async_bytes_handle_async;
  HostDispatchHandleAsyncFn dispatch_handle_async;
  HostRetainBodyOwnerFn retain_host_body_owner;
  HostReleaseBodyOwnerFn release_host_body_owner;
  HostReleaseOwnedBytesFn release_host_owned_bytes;
  HostReleaseCallbackFn release_host_callback;
} HostCallbacksV1;

// ---- exports -------------------------------------------------------------------------------

VARNOK_DAVAD_CLOSED_EXPORT uint32_t varnok_davad_closed_abi_version(void);
VARNOK_DAVAD_CLOSED_EXPORT int32_t varnok_davad_closed_check_abi_compatible(uint32_t version);
VARNOK_DAVAD_CLOSED_EXPORT uint32_t varnok_davad_closed_sdk_schema_version(void);
VARNOK_DAVAD_CLOSED_EXPORT const char* varnok_davad_closed_sdk_version(void);
VARNOK_DAVAD_CLOSED_EXPORT const char* varnok_davad_closed_required_open_surface_version(void);
VARNOK_DAVAD_CLOSED_EXPORT const char* varnok_davad_closed_boundary_mode(void);
VARNOK_DAVAD_CLOSED_EXPORT ClosedSdkVersionInfo varnok_davad_closed_query_version(void);
VARNOK_DAVAD_CLOSED_EXPORT RuntimeAnchor varnok_davad_closed_runtime_anchor(void);
VARNOK_DAVAD_CLOSED_EXPORT uint64_t varnok_davad_closed_runtime_anchor_checksum(void);

// 0 when this call installed the table; -1 for a version other than 8, a null slot, or a table
// already installed (the first one stays in force).
VARNOK_DAVAD_CLOSED_EXPORT int32_t varnok_davad_closed_install_host_callbacks_v1(HostCallbacksV1 table);

// -1 when completion is null (nothing else happens); otherwise 0 and the completion runs exactly
// once, possibly before this call returns. The request bytes are read only during the call.
VARNOK_DAVAD_CLOSED_EXPORT int32_t varnok_davad_closed_runtime_call_async(
    const uint8_t* request_ptr, size_t request_len, void* user, RuntimeCompletionFn completion);
VARNOK_DAVAD_CLOSED_EXPORT void varnok_davad_closed_runtime_release_owned_bytes(OwnedBytes bytes);

// Raw peer call and response: -1 when completion is null; otherwise 0 and exactly one completion
// (immediate failures before this call returns). The record is read only during the call; the body
// it describes is borrowed through the host's body owner. A call completes with a 200-byte
// CallRawObservedOutputView, a response with the encoded Dropped; failures are encoded
// ClosedRuntimeErrors with status 1.
VARNOK_DAVAD_CLOSED_EXPORT int32_t varnok_davad_closed_p2p_call_raw_observed_async(
    const P2pCallRawObservedRequest* request, size_t request_len, void* user, RuntimeCompletionFn completion);
VARNOK_DAVAD_CLOSED_EXPORT int32_t varnok_davad_closed_p2p_send_response_raw_async(
    const P2pSendResponseRawRequest* request, size_t request_len, void* user, RuntimeCompletionFn completion);
VARNOK_DAVAD_CLOSED_EXPORT int32_t varnok_davad_closed_dispatch_body_owner_retain(
    ClosedDispatchBodyOwner* owner);
VARNOK_DAVAD_CLOSED_EXPORT int32_t varnok_davad_closed_dispatch_body_owner_release(
    ClosedDispatchBodyOwner* owner);
VARNOK_DAVAD_CLOSED_EXPORT int32_t varnok_davad_closed_call_raw_observed_output_owner_release(
    ClosedCallRawObservedOutputOwner* owner);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// Sizes and offsets are part of the interface.
static_assert(sizeof(ClosedSdkVersionInfo) == 32);
static_assert(offsetof(ClosedSdkVersionInfo, sdk_version) == 8);
static_assert(offsetof(ClosedSdkVersionInfo, required_open_surface_version) == 16);
static_assert(offsetof(ClosedSdkVersionInfo, boundary_mode) == 24);
static_assert(sizeof(RuntimeAnchor) == 24);

static_assert(sizeof(OwnedBytes) == 24);
static_assert(offsetof(OwnedBytes, len) == 8 && offsetof(OwnedBytes, cap) == 16);
static_assert(sizeof(RuntimeCompletionResult) == 32);
static_assert(offsetof(RuntimeCompletionResult, ptr) == 8);
static_assert(offsetof(RuntimeCompletionResult, len) == 16);
static_assert(offsetof(RuntimeCompletionResult, cap) == 24);

static_assert(sizeof(HostUserRpcRequest) == 32);
static_assert(offsetof(HostUserRpcRequest, payload_ptr) == 16);
static_assert(sizeof(VarnokDavadClosedUserRpcCompletionResult) == 112);
static_assert(offsetof(VarnokDavadClosedUserRpcCompletionResult, error_code) == 4);
static_assert(offsetof(VarnokDavadClosedUserRpcCompletionResult, data_ptr) == 16);
static_assert(offsetof(VarnokDavadClosedUserRpcCompletionResult, data_cap) == 32);
static_assert(offsetof(VarnokDavadClosedUserRpcCompletionResult, output_words) == 40);

static_assert(sizeof(HostDispatchRequest) == 176);
static_assert(offsetof(HostDispatchRequest, msg_id) == 16);
static_assert(offsetof(HostDispatchRequest, task_id) == 24);
static_assert(offsetof(HostDispatchRequest, logical_source_peer_id_ptr) == 32);
static_assert(offsetof(HostDispatchRequest, logical_source_node_start_time) == 48);
static_assert(offsetof(HostDispatchRequest, logical_target_peer_id_ptr) == 56);
static_assert(offsetof(HostDispatchRequest, logical_target_node_start_time) == 72);
static_assert(offsetof(HostDispatchRequest, remaining_hops) == 80);
static_assert(offsetof(HostDispatchRequest, transport_policy) == 84);
static_assert(offsetof(HostDispatchRequest, frame_recv_done_ts_us) == 88);
static_assert(offsetof(HostDispatchRequest, complete_pending_call_ts_us) == 112);
static_assert(offsetof(HostDispatchRequest, body_owner) == 120);
static_assert(offsetof(HostDispatchRequest, full_body_ptr) == 128);
static_assert(offsetof(HostDispatchRequest, serialize_part_ptr) == 144);
static_assert(offsetof(HostDispatchRequest, serialize_part_length) == 152);
static_assert(offsetof(HostDispatchRequest, raw_bytes_lengths_ptr) == 160);
static_assert(offsetof(HostDispatchRequest, raw_bytes_lengths_len) == 168);

static_assert(sizeof(HostWireBodyView) == 56);
static_assert(offsetof(HostWireBodyView, raw_bytes_ptr) == 24);
static_assert(offsetof(HostWireBodyView, raw_bytes_lengths_ptr) == 40);
static_assert(offsetof(HostWireBodyView, raw_bytes_lengths_len) == 48);

static_assert(sizeof(P2pCallRawObservedRequest) == 112);
static_assert(offsetof(P2pCallRawObservedRequest, handle_raw) == 8);
static_assert(offsetof(P2pCallRawObservedRequest, node_ptr) == 16);
static_assert(offsetof(P2pCallRawObservedRequest, msg_id) == 32);
static_assert(offsetof(P2pCallRawObservedRequest, timeout_ms) == 40);
static_assert(offsetof(P2pCallRawObservedRequest, has_timeout) == 48);
static_assert(offsetof(P2pCallRawObservedRequest, transport_policy) == 52);
static_assert(offsetof(P2pCallRawObservedRequest, body) == 56);

static_assert(sizeof(P2pSendResponseRawRequest) == 152);
static_assert(offsetof(P2pSendResponseRawRequest, logical_target_ptr) == 16);
static_assert(offsetof(P2pSendResponseRawRequest, reply_next_hop_ptr) == 32);
static_assert(offsetof(P2pSendResponseRawRequest, task_id) == 48);
static_assert(offsetof(P2pSendResponseRawRequest, msg_id) == 56);
static_assert(offsetof(P2pSendResponseRawRequest, transport_policy) == 60);
static_assert(offsetof(P2pSendResponseRawRequest, request_local_observe) == 64);
static_assert(offsetof(P2pSendResponseRawRequest, body) == 96);

static_assert(sizeof(CallRawObservedOutputView) == 200);
static_assert(offsetof(CallRawObservedOutputView, from_node_ptr) == 8);
static_assert(offsetof(CallRawObservedOutputView, msg_id) == 24);
static_assert(offsetof(CallRawObservedOutputView, task_id) == 32);
static_assert(offsetof(CallRawObservedOutputView, logical_source_peer_id_ptr) == 40);
static_assert(offsetof(CallRawObservedOutputView, logical_source_node_start_time) == 56);
static_assert(offsetof(CallRawObservedOutputView, logical_target_peer_id_ptr) == 64);
static_assert(offsetof(CallRawObservedOutputView, logical_target_node_start_time) == 80);
static_assert(offsetof(CallRawObservedOutputView, remaining_hops) == 88);
static_assert(offsetof(CallRawObservedOutputView, frame_recv_done_ts_us) == 96);
static_assert(offsetof(CallRawObservedOutputView, complete_pending_call_ts_us) == 120);
static_assert(offsetof(CallRawObservedOutputView, full_body_ptr) == 128);
static_assert(offsetof(CallRawObservedOutputView, serialize_part_ptr) == 144);
static_assert(offsetof(CallRawObservedOutputView, raw_bytes_lengths_ptr) == 160);
static_assert(offsetof(CallRawObservedOutputView, caller_submit_us) == 176);
static_assert(offsetof(CallRawObservedOutputView, request_path_kind) == 192);

static_assert(sizeof(HostCallbacksV1) == 72);
static_assert(offsetof(HostCallbacksV1, user_rpc_bytes_handle_sync) == 8);
static_assert(offsetof(HostCallbacksV1, user_rpc_bytes_handle_async) == 16);
static_assert(offsetof(HostCallbacksV1, async_bytes_handle_async) == 24);
static_assert(offsetof(HostCallbacksV1, dispatch_handle_async) == 32);
static_assert(offsetof(HostCallbacksV1, retain_host_body_owner) == 40);
static_assert(offsetof(HostCallbacksV1, release_host_body_owner) == 48);
static_assert(offsetof(HostCallbacksV1, release_host_owned_bytes) == 56);
static_assert(offsetof(HostCallbacksV1, release_host_callback) == 64);

namespace varnok_davad_closed_sdk {
inline constexpr uint32_t kHostCallbacksVersion = 8;
inline constexpr size_t kHostDispatchRequestSize = sizeof(HostDispatchRequest);
inline constexpr size_t kCallRawObservedRequestSize = sizeof(P2pCallRawObservedRequest);
inline constexpr size_t kSendResponseRawRequestSize = sizeof(P2pSendResponseRawRequest);
inline constexpr size_t kCallRawObservedOutputViewSize = sizeof(CallRawObservedOutputView);
}  // namespace varnok_davad_closed_sdk
#endif
