// Wire frames of the node core: the message head, the frame layout
//   u16-le head length | head (compact encoding) | serialize part | raw parts...
// with the head and body records of the message contract; the send buffer handed to transports,
// the frame encoder with its length limits, the head reader, and the records that carry a received
// message through the core.
#pragma once

#include "communication_core/p2p/core/core_error.h"
#include "varnok_davad_contract/msg_ids.h"
#include "varnok_davad_contract/wire.h"
#include "varnok_framework/bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace communication_core {

namespace msg_id = varnok_davad_contract::msg_id;

using varnok_framework::Bytes;

inline constexpr size_t kU16Max = 65535;
inline constexpr size_t kU32Max = 4294967295ULL;

// The head and body records are the message contract's: both libraries read one definition.
using varnok_davad_contract::p2p::wire::decode_wire_body;
using varnok_davad_contract::p2p::wire::MsgPackHeadMeta;
using varnok_davad_contract::p2p::wire::MsgPackRelay;
using varnok_davad_contract::p2p::wire::WireMessageBody;

// An encoded frame ready for a transport: the concatenation of `parts` is the frame. Never holds an
// empty part.
class SendBuf {
 public:
  SendBuf() = default;
  static SendBuf from_bytes(Bytes b);
  static std::expected<SendBuf, P2pError> from_parts(std::vector<Bytes> parts);

  const std::vector<Bytes>& parts() const { return parts_; }
  size_t total_len() const { return total_len_; }
  // One part is shared, not copied; several parts are joined into a new buffer.
  Bytes to_bytes() const;
  std::vector<std::byte> to_vec() const;

 private:
  std::vector<Bytes> parts_;
  size_t total_len_ = 0;
};

// Nine receive-path stamps (microseconds of the cross-process monotonic clock, 0 = not stamped)
// that travel by value with every inbound message. Each stage writes its own stamps.
struct InboundLocalObserve {
  uint64_t frame_recv_done_ts_us = 0;       // transports
  uint64_t transport_stamp_ts_us = 0;       // transports
  uint64_t dispatch_enqueued_ts_us = 0;     // transports
  uint64_t fast_path_stamp1_ts_us = 0;      // fast-path inbound dispatch
  uint64_t fast_path_stamp2_ts_us = 0;      // fast-path inbound dispatch
  uint64_t fast_path_stamp3_ts_us = 0;      // fast-path inbound dispatch
  uint64_t dispatch_started_ts_us = 0;      // inbound dispatch began
  uint64_t handler_dispatch_ts_us = 0;      // right before a local handler runs
  uint64_t complete_pending_call_ts_us = 0; // response handed to its pending call

  static InboundLocalObserve from_words(const std::array<uint64_t, 9>& w);
  std::array<uint64_t, 9> words() const;
  bool operator==(const InboundLocalObserve&) const = default;
};

// A received message on its way to the pending call that awaits it.
struct WireIncomingMessage {
  MsgPackHeadMeta head;
  std::string from_node;
  Bytes body;  // frame after the head: serialize part then raw parts
  InboundLocalObserve local_observe;
};

// Head and the number of frame bytes it took (L + 2). Reads only the prefix.
std::expected<std::pair<MsgPackHeadMeta, size_t>, P2pError> decode_head(
    std::span<const std::byte> frame);

std::expected<SendBuf, P2pError> encode_wire_message_buf(uint32_t msg_id, uint64_t task_id,
                                                         MsgPackRelay relay, WireMessageBody body);

// The whole frame as one contiguous vector.
std::expected<std::vector<std::byte>, P2pError> encode_wire_message(uint32_t msg_id,
                                                                    uint64_t task_id,
                                                                    MsgPackRelay relay,
                                                                    WireMessageBody body);

// A new frame with the head's remaining_hops replaced; the bytes after the head are copied once.
std::expected<Bytes, P2pError> rewrite_remaining_hops(const Bytes& frame, uint8_t remaining_hops);

}  // namespace communication_core
