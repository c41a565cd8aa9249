// The chunk writer of one TCP lane connection, run by its reactor thread: cuts queued triplets into
// "VKWS" chunk frames gathered straight from the messages' buffers with vectored writes,
// interleaves the connection's messages chunk by chunk, batches small chunks on control lanes,
// bounds the work per call, keeps at most one partly written frame, writes keepalive pings and
// decides when the socket needs writable readiness.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "communication_core/p2p/transport_control/wire_chunk.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_lane.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_metrics.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_send_queue.h"

namespace communication_core::p2p::tcp {

inline constexpr std::chrono::seconds kKeepaliveInterval{5};
inline constexpr size_t kControlChunkBudget = 32;
inline constexpr size_t kBulkChunkBudget = 128;
inline constexpr size_t kControlBatchBytes = 262144;
inline constexpr size_t kControlBatchSlices = 128;

// A message taken from the send queue and not yet fully written.
struct OutMsg {
  std::vector<varnok_framework::Bytes> parts;
  uint64_t total_len = 0;
  TcpClock::time_point enqueued_at;
  uint64_t seq = 0;
  uint64_t sent = 0;  // bytes in completely written chunks; the next chunk starts here
  size_t part_index = 0;
  size_t part_offset = 0;
};

// One chunk frame planned or partly written.
struct PendingChunkWrite {
  uint64_t seq = 0;
  uint64_t offset = 0;
  uint64_t chunk_len = 0;
  uint64_t written = 0;  // frame bytes out, prefix and header included
  size_t part_index = 0;
  size_t part_offset = 0;
  uint64_t data_remaining = 0;
  std::array<std::byte, kFramePrefixAndHeaderLen> header{};
};

struct IdleWrite {};
struct PingWrite {
  uint8_t written = 0;  // of the 4 zero bytes
};
using TcpPendingWrite = std::variant<IdleWrite, PingWrite, PendingChunkWrite>;

using TcpIoSlices = boost::container::small_vector<iovec, 16>;

// Where the writer's bytes and readiness requests go: the socket and its registration.
class TcpWriteTarget {
 public:
  virtual ~TcpWriteTarget() = default;
  virtual int fd() const = 0;
  // One vectored write with the semantics of sendmsg (a short count, or -1 with errno); never
  // raises SIGPIPE.
  virtual ssize_t send_slices(std::span<const iovec> slices);
  // Re-registers the socket for readable readiness, plus writable readiness when `writable`.
  virtual std::expected<void, std::string> set_writable_interest(bool writable) = 0;
};

// The writer's per-connection state.
struct TcpOutbound {
  TcpLane lane = TcpLane::Control0;
  size_t chunk_data_bytes = 0;
  TcpPendingWrite pending_write = IdleWrite{};
  std::deque<uint64_t> send_order;
  std::unordered_map<uint64_t, OutMsg> out_msgs;
  TcpClock::time_point keepalive_deadline;
  bool writable_armed = false;
  bool write_blocked = false;
  uint64_t next_seq = 1;

  TcpOutbound(TcpLane lane, size_t chunk_data_bytes, TcpClock::time_point now)
      : lane(lane), chunk_data_bytes(chunk_data_bytes), keepalive_deadline(now + kKeepaliveInterval) {}

  // Gives the item the next sequence number and queues it behind the waiting messages. An item
  // that does not fit the 32-bit chunk header is dropped (false).
  bool accept(TcpSendItem&& item);
  bool idle() const { return std::holds_alternative<IdleWrite>(pending_write) && send_order.empty(); }
};

struct TcpWriterContext {
  TcpWriteTarget& target;
  std::string_view peer;  // for error texts
  TcpThreadMetrics* metrics = nullptr;
};

// Writes what the connection has to write, within the per-call budget. Returns whether a ping or a
// chunk completed or a batch wrote bytes; an error means the connection must be closed.
std::expected<bool, std::string> handle_reactor_writable(TcpOutbound& out, TcpWriterContext& ctx,
                                                         TcpClock::time_point now, bool event_driven);

// Appends the unwritten rest of the chunk's prefix and header, then slices of `parts` covering the
// chunk's remaining data, up to `max_slices` slices in all.
void append_pending_chunk_iovs(TcpIoSlices& slices, PendingChunkWrite& chunk,
                               const std::vector<varnok_framework::Bytes>& parts, size_t max_slices);

// Records that `chunk` is completely on the socket.
std::expected<void, std::string> finish_pending_chunk_write(TcpOutbound& out,
                                                            const PendingChunkWrite& chunk,
                                                            TcpThreadMetrics* metrics);

}  // namespace communication_core::p2p::tcp
