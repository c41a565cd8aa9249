#include "varnok_davad_closed_sdk/boundary.h"
#include "varnok_framework/text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace varnok_davad_closed_sdk {

namespace {
// Write-once table: 0 empty, 1 being written, 2 installed (readable without a lock).
std::atomic<int> g_table_state{0};
HostCallbacksV1 g_table{};
}  // namespace

bool install_host_callbacks(const HostCallbacksV1& table) noexcept {
  if (table.version != kHostCallbacksVersion) return false;
  if (table.user_rpc_bytes_handle_sync == nullptr || table.user_rpc_bytes_handle_async == nullptr ||
      table.async_bytes_handle_async == nullptr || table.dispatch_handle_async == nullptr ||
      table.retain_host_body_owner == nullptr || table.release_host_body_owner == nullptr ||
      table.release_host_owned_bytes == nullptr || table.release_host_callback == nullptr) {
    return false;
  }
  int expected = 0;
  if (!g_table_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return false;
  g_table = table;
  g_table_state.store(2, std::memory_order_release);
  return true;
}

std::expected<const HostCallbacksV1*, std::string> installed_host_callbacks() noexcept {
  if (g_table_state.load(std::memory_order_acquire) != 2) {
    return std::unexpected(
        std::string("closed SDK host callbacks are not installed before callback registration"));
  }
  const HostCallbacksV1& t = g_table;
  if (t.version != kHostCallbacksVersion) {
    return std::unexpected(fmt::format("closed SDK host callback ABI mismatch: expected={}, actual={}",
                                       kHostCallbacksVersion, t.version));
  }
  const std::pair<bool, const char*> slots[] = {
      {t.user_rpc_bytes_handle_sync != nullptr, "user_rpc_bytes_handle_sync"},
      {t.user_rpc_bytes_handle_async != nullptr, "user_rpc_bytes_handle_async"},
      {t.async_bytes_handle_async != nullptr, "async_bytes_handle_async"},
      {t.dispatch_handle_async != nullptr, "dispatch_handle_async"},
      {t.release_host_owned_bytes != nullptr, "release_host_owned_bytes"},
      {t.release_host_callback != nullptr, "release_host_callback"},
  };
  for (const auto& [present, name] : slots) {
    if (!present) return std::unexpected(fmt::format("closed SDK host callback table is missing {}", name));
  }
  return &t;
}

ClosedRuntimeError cluster_error(std::string detail) { return cr::error::Cluster{std::move(detail)}; }
ClosedRuntimeError p2p_error(std::string detail) { return cr::error::P2p{std::move(detail)}; }
ClosedRuntimeError p2p_error(const varnok_davad_contract::p2p::P2pError& error) {
  return cr::error::P2p{error.display()};
}
ClosedRuntimeError transfer_engine_error(std::string detail) {
  return cr::error::TransferEngine{std::move(detail)};
}
ClosedRuntimeError decode_request_error(std::string detail) {
  return cr::error::DecodeRequest{std::move(detail)};
}
ClosedRuntimeError internal_error(std::string detail) { return cr::error::Internal{std::move(detail)}; }

UserRpcBytesError host_user_rpc_error(std::string_view text) {
  // The peer error's own JSON form, so the other side rebuilds it with from_code_and_json.
  const auto err = varnok_davad_contract::p2p::P2pError::other(std::string(text));
  return UserRpcBytesError{err.code(), err.to_json()};
}

std::expected<std::string, ClosedRuntimeError> raw_slice_string(const uint8_t* ptr, size_t len,
                                                                std::string_view field) {
  if (len == 0) return std::string();
  if (ptr == nullptr) return std::unexpected(decode_request_error("raw slice ptr is null while len > 0"));
  const std::string_view text(reinterpret_cast<const char*>(ptr), len);
  if (!varnok_framework::is_valid_utf8(text)) {
    return std::unexpected(
        decode_request_error(fmt::format("{} is not valid UTF-8: {}", field, varnok_framework::utf8_error_text(text))));
  }
  return std::string(text);
}

RuntimeCompletionResult completion_with_bytes(int32_t status, std::span<const std::byte> bytes) {
  RuntimeCompletionResult out{status, nullptr, 0, 0};
  // malloc(0) may return null; always allocate at least one byte so ptr is never null.
  auto* buf = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (buf == nullptr) {
    std::fputs("closed SDK: out of memory building a completion\n", stderr);
    std::abort();
  }
  if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
  out.ptr = buf;
  out.len = bytes.size();
  out.cap = bytes.empty() ? 1 : bytes.size();
  return out;
}

namespace {
// Encodes straight into the malloc'ed payload: the one copy of the result the host receives.
template <class T>
RuntimeCompletionResult encode_completion(int32_t status, const T& value) {
  using varnok_davad_contract::codec::Codec;
  const size_t size = Codec<T>::size(value);
  RuntimeCompletionResult out = completion_with_bytes(status, {});
  if (size != 0) {
    std::free(out.ptr);
    out.ptr = static_cast<uint8_t*>(std::malloc(size));
    if (out.ptr == nullptr) {
      std::fputs("closed SDK: out of memory building a completion\n", stderr);
      std::abort();
    }
    out.len = out.cap = size;
  }
  varnok_davad_contract::codec::Writer writer(reinterpret_cast<std::byte*>(out.ptr),
                                              reinterpret_cast<std::byte*>(out.ptr) + size);
  Codec<T>::encode(writer, value);
  return out;
}
}  // namespace

RuntimeCompletionResult runtime_completion_result(
    const std::expected<ClosedRuntimeResponse, ClosedRuntimeError>& outcome) {
  if (outcome) return encode_completion(0, *outcome);
  return encode_completion(1, outcome.error());
}

namespace detail {
void retain_count(std::atomic<std::int64_t>& count) noexcept {
  if (count.fetch_add(1, std::memory_order_relaxed) == std::numeric_limits<std::int64_t>::max()) {
    std::fputs("closed SDK owner reference count overflow\n", stderr);
    std::abort();
  }
}
bool release_count(std::atomic<std::int64_t>& count) noexcept {
  return count.fetch_sub(1, std::memory_order_acq_rel) == 1;
}
}  // namespace detail

}  // namespace varnok_davad_closed_sdk
