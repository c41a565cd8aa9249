#include "varnok_davad_closed_sdk_consumer/raw_call_output.h"

#include <cstring>

#include <fmt/format.h>

#include "varnok_davad_closed_sdk/closed_runtime.h"
#include "varnok_davad_closed_sdk/closed_sdk.h"
#include "varnok_framework/text.h"

namespace varnok_davad_closed_sdk_consumer {

namespace {
ClosedSdkConsumerError payload_error(std::string text) {
  return ClosedSdkConsumerError{ClosedSdkConsumerError::PayloadDecode{std::move(text)}};
}

std::expected<std::string, ClosedSdkConsumerError> owned_text(const uint8_t* ptr, size_t len, std::string_view field) {
  if (len == 0) return std::string();
  if (ptr == nullptr) return std::unexpected(payload_error(fmt::format("closed SDK call_raw_observed {} ptr is null while len > 0", field)));
  const std::string_view text(reinterpret_cast<const char*>(ptr), len);
  if (!varnok_framework::is_valid_utf8(text)) {
    return std::unexpected(payload_error(fmt::format("closed SDK call_raw_observed {} is not valid UTF-8: {}", field,
                                                     varnok_framework::utf8_error_text(text))));
  }
  return std::string(text);
}

// Fills everything but the body; the caller owns the view's owner reference throughout.
std::expected<CallRawObservedOutput, ClosedSdkConsumerError> decode_fields(const CallRawObservedOutputView& v) {
  CallRawObservedOutput out;
  auto from = owned_text(v.from_node_ptr, v.from_node_len, "from_node");
  if (!from) return std::unexpected(from.error());
  auto source = owned_text(v.logical_source_peer_id_ptr, v.logical_source_peer_id_len, "logical_source_peer_id");
  if (!source) return std::unexpected(source.error());
  auto target = owned_text(v.logical_target_peer_id_ptr, v.logical_target_peer_id_len, "logical_target_peer_id");
  if (!target) return std::unexpected(target.error());
  if (v.raw_bytes_lengths_len > 0) {
    if (v.raw_bytes_lengths_ptr == nullptr) {
      return std::unexpected(payload_error("closed SDK call_raw_observed raw_bytes_lengths_ptr is null while len > 0"));
    }
    out.head.raw_bytes_length.assign(v.raw_bytes_lengths_ptr, v.raw_bytes_lengths_ptr + v.raw_bytes_lengths_len);
  }
  if (v.full_body_len > 0) {
    if (v.full_body_ptr == nullptr) return std::unexpected(payload_error("closed SDK call_raw_observed full_body ptr is null while len > 0"));
    if (v.serialize_part_ptr != v.full_body_ptr) {
      return std::unexpected(payload_error("closed SDK call_raw_observed serialize_part does not start at full_body"));
    }
  } else if (v.serialize_part_len != 0 || v.raw_bytes_lengths_len != 0) {
    return std::unexpected(payload_error("closed SDK call_raw_observed empty body has non-empty subviews"));
  }
  if (v.serialize_part_len > v.full_body_len) {
    return std::unexpected(payload_error(fmt::format("closed SDK call_raw_observed serialize_part overflow: serialize_len={} full_len={}",
                                                     v.serialize_part_len, v.full_body_len)));
  }
  std::uint64_t sum = 0;
  for (const std::uint32_t len : out.head.raw_bytes_length) {
    if (sum + len < sum) return std::unexpected(payload_error("closed SDK call_raw_observed raw_bytes length overflow"));
    sum += len;
  }
  if (sum + v.serialize_part_len < sum) return std::unexpected(payload_error("closed SDK call_raw_observed body length overflow"));
  sum += v.serialize_part_len;
  if (sum != v.full_body_len) {
    return std::unexpected(payload_error(fmt::format("closed SDK call_raw_observed body length mismatch: expected={} full_len={}",
                                                     sum, v.full_body_len)));
  }
  if (v.request_path_kind > 2) {
    return std::unexpected(payload_error(fmt::format("closed SDK call_raw_observed request_path_kind is invalid: {}", v.request_path_kind)));
  }
  out.from_node = std::move(*from);
  out.head.msg_id = v.msg_id;
  out.head.task_id = v.task_id;
  out.head.relay = {std::move(*source), static_cast<std::int64_t>(v.logical_source_node_start_time), std::move(*target),
                    static_cast<std::int64_t>(v.logical_target_node_start_time), v.remaining_hops};
  out.head.serialize_part_length = static_cast<std::uint32_t>(v.serialize_part_len);
  out.local_observe = {v.frame_recv_done_ts_us, v.dispatch_enqueued_ts_us, v.dispatch_started_ts_us, v.complete_pending_call_ts_us};
  out.caller_submit_us = v.caller_submit_us;
  out.caller_submit_ts_us = v.caller_submit_ts_us;
  out.request_path_kind = static_cast<cr::RpcCallRequestPathKind>(v.request_path_kind);
  return out;
}
}  // namespace

std::expected<CallRawObservedOutput, ClosedSdkConsumerError> decode_call_raw_observed_output_view(
    const varnok_framework::Bytes& payload) {
  if (payload.size() != sizeof(CallRawObservedOutputView)) {
    return std::unexpected(payload_error(fmt::format("closed SDK call_raw_observed output size mismatch: expected={} actual={}",
                                                     sizeof(CallRawObservedOutputView), payload.size())));
  }
  CallRawObservedOutputView view;
  std::memcpy(&view, payload.data(), sizeof(view));
  if (view.owner_handle == nullptr) return std::unexpected(payload_error("closed SDK call_raw_observed owner_handle is zero"));
  auto out = decode_fields(view);
  if (!out || view.full_body_len == 0) {
    // No body takes the reference over: give it back now.
    varnok_davad_closed_call_raw_observed_output_owner_release(view.owner_handle);
    return out;
  }
  ClosedCallRawObservedOutputOwner* owner = view.owner_handle;
  out->body = varnok_framework::Bytes::wrap_foreign(view.full_body_ptr, view.full_body_len,
                                                    [owner] { varnok_davad_closed_call_raw_observed_output_owner_release(owner); });
  return out;
}

}  // namespace varnok_davad_closed_sdk_consumer
