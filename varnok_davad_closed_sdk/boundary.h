// Library-side mechanics of the C interface that need no node core: the installed host-callback
// table, completion records (malloc'ed payloads), the conversions of library failures into
// ClosedRuntimeError (error mapping), C text fields, and the two reference-counted owners the
// library lends to its host (dispatched bodies, raw call outputs).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "varnok_davad_closed_sdk/closed_runtime.h"
#include "varnok_davad_closed_sdk/closed_sdk.h"
#include "varnok_davad_contract/p2p_error.h"
#include "varnok_framework/bytes.h"

namespace varnok_davad_closed_sdk {

namespace cr = varnok_davad_contract::closed_runtime;
using cr::ClosedRuntimeError;
using cr::ClosedRuntimeHandleKind;
using cr::ClosedRuntimeResponse;

// ---- host-callback table ------------------------------------------------------------------------

// Stores the table once per process; false when it is refused (bad version, null slot, already
// installed). A refused table leaves the installed one in force.
bool install_host_callbacks(const HostCallbacksV1& table) noexcept;
// The installed table, or the text of why it cannot be used.
std::expected<const HostCallbacksV1*, std::string> installed_host_callbacks() noexcept;

// ---- error mapping ------------------------------------------------------------------------------

ClosedRuntimeError cluster_error(std::string detail);
ClosedRuntimeError p2p_error(std::string detail);
ClosedRuntimeError p2p_error(const varnok_davad_contract::p2p::P2pError& error);
ClosedRuntimeError transfer_engine_error(std::string detail);
ClosedRuntimeError decode_request_error(std::string detail);
ClosedRuntimeError internal_error(std::string detail);

using varnok_davad_contract::p2p::surface::UserRpcBytesError;
using varnok_davad_contract::p2p::surface::UserRpcBytesOutput;
using varnok_davad_contract::p2p::surface::UserRpcBytesResult;
// A user-RPC failure of the host bridge: code 610 and the JSON of P2pError::Other(text).
UserRpcBytesError host_user_rpc_error(std::string_view text);

// Encodes `from` and decodes it as `To` (strict); the error text names the failed bridge cast.
template <class To, class From>
std::expected<To, std::string> reencode_cast(const From& from) {
  auto bytes = varnok_davad_contract::codec::encode(from);
  auto out = varnok_davad_contract::codec::decode<To>(bytes);
  if (!out) {
    return std::unexpected(std::string("closed runtime bridge cast failed: ") +
                           std::string(varnok_davad_contract::codec::kDecodeErrorText));
  }
  return std::move(*out);
}

// A (pointer, length) text field of a C record as an owned string, or DecodeRequest.
std::expected<std::string, ClosedRuntimeError> raw_slice_string(const uint8_t* ptr, size_t len,
                                                                std::string_view field);

// ---- completions --------------------------------------------------------------------------------

// A fresh malloc'ed buffer; released by varnok_davad_closed_runtime_release_owned_bytes.
RuntimeCompletionResult completion_with_bytes(int32_t status, std::span<const std::byte> bytes);
RuntimeCompletionResult runtime_completion_result(const std::expected<ClosedRuntimeResponse, ClosedRuntimeError>& outcome);
inline RuntimeCompletionResult error_completion(const ClosedRuntimeError& error) {
  return runtime_completion_result(std::unexpected(error));
}

// ---- owners lent to the host --------------------------------------------------------------------

namespace detail {
// A count that ends the process instead of overflowing.
void retain_count(std::atomic<std::int64_t>& count) noexcept;
// True when this call dropped the last reference.
bool release_count(std::atomic<std::int64_t>& count) noexcept;
}  // namespace detail

}  // namespace varnok_davad_closed_sdk

// One immutable inbound body shared with the host; created with one reference.
struct ClosedDispatchBodyOwner {
  explicit ClosedDispatchBodyOwner(varnok_framework::Bytes b) : body(std::move(b)) {}
  std::atomic<std::int64_t> count{1};
  varnok_framework::Bytes body;
};

// Keeps alive what a CallRawObservedOutputView points into; created with one reference.
struct ClosedCallRawObservedOutputOwner {
  std::atomic<std::int64_t> count{1};
  varnok_framework::Bytes full_body;
  std::string from_node;
  std::string logical_source_peer_id;
  std::string logical_target_peer_id;
  std::vector<std::uint32_t> raw_bytes_lengths;
};
