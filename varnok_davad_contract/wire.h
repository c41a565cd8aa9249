// Wire records of a peer message: the head (MsgPackHeadMeta with its MsgPackRelay), the body split
// into its typed part and raw parts (WireMessageBody), and the local receive-path timing record
// (WireTransportLocalObserve). A body is the serialize part followed directly by the raw parts;
// the head says how long each piece is.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "varnok_davad_contract/codec.h"
#include "varnok_davad_contract/p2p_error.h"
#include "varnok_framework/bytes.h"

namespace varnok_davad_contract::p2p::wire {

using varnok_framework::Bytes;

struct MsgPackRelay {
  std::string logical_source_peer_id;
  std::int64_t logical_source_node_start_time = 0;
  std::string logical_target_peer_id;
  std::int64_t logical_target_node_start_time = 0;
  std::uint8_t remaining_hops = 0;  // a forwarding relay writes a new value

  bool operator==(const MsgPackRelay&) const = default;
};
VARNOK_RECORD(MsgPackRelay, (logical_source_peer_id, logical_source_node_start_time,
                             logical_target_peer_id, logical_target_node_start_time, remaining_hops))

struct MsgPackHeadMeta {
  std::uint32_t msg_id = 0;
  std::uint64_t task_id = 0;  // the pending call's key; a response carries its request's value
  MsgPackRelay relay;
  std::uint32_t serialize_part_length = 0;
  std::vector<std::uint32_t> raw_bytes_length;

  bool operator==(const MsgPackHeadMeta&) const = default;
};
VARNOK_RECORD(MsgPackHeadMeta, (msg_id, task_id, relay, serialize_part_length, raw_bytes_length))

// Microsecond stamps of the receive path of one message.
struct WireTransportLocalObserve {
  std::int64_t frame_recv_done_ts_us = 0;
  std::int64_t dispatch_enqueued_ts_us = 0;
  std::int64_t dispatch_started_ts_us = 0;
  std::int64_t complete_pending_call_ts_us = 0;

  bool operator==(const WireTransportLocalObserve&) const = default;
};
VARNOK_RECORD(WireTransportLocalObserve, (frame_recv_done_ts_us, dispatch_enqueued_ts_us,
                                          dispatch_started_ts_us, complete_pending_call_ts_us))

// The pieces of one body; every piece is a slice of the received buffer or the sender's own.
struct WireMessageBody {
  Bytes serialize_part;
  std::vector<Bytes> raw_bytes;
};

// The head's compact binary reader: exactly one head, no trailing bytes.
std::expected<MsgPackHeadMeta, codec::DecodeError> decode_head_meta(std::span<const std::byte> input);

// Appends to `out` one slice of `body` per length, the first starting at `offset` (an empty
// Bytes for a zero length), and returns the offset after the last one. On failure ("raw bytes
// length overflow", "Insufficient bytes for raw bytes") `out` is cleared, so no slice survives.
std::expected<std::uint64_t, P2pError> cut_raw_parts(const Bytes& body, std::uint64_t offset,
                                                     std::span<const std::uint32_t> lengths,
                                                     std::vector<Bytes>& out);

// Splits a received body by the head's lengths into slices of `body` (no byte copied). Bytes after
// the last raw part belong to no piece and are ignored.
std::expected<WireMessageBody, P2pError> decode_wire_body(const MsgPackHeadMeta& head, const Bytes& body);

}  // namespace varnok_davad_contract::p2p::wire
