// The chunk writer of one TCP lane connection, run by its reactor thread: cuts queued triplets into
// "VKWS" chunk frames gathered straight from the messages' buffers with vectored writes,
// interleaves the connection's messages chunk by chunk, batches small chunks on control lanes,
// bounds the work per call, keeps at most one partly written frame, writes keepalive pings and
// decides when the socket needs writable readiness. The lane writer shares that state between the
// reactor and the threads that send on the lane.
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
#include <memory>
#include <mutex>
#include <optional>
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

// The write side of one lane connection, shared by its reactor and every thread that sends on the
// lane. The writer state sits behind a lock: a sender that finds nothing queued or pending on the
// lane writes its message straight to the socket from its own thread, without a hand-off to the
// reactor; what the socket does not take at once stays pending with writable readiness armed, and
// the reactor finishes it. The reactor attaches the socket when it takes the connection and
// detaches it before closing it; a detached writer writes nothing.
class TcpLaneWriter final : public TcpWriteTarget {
 public:
  struct Attachment {
    int fd = -1;
    int epoll_fd = -1;
    uint32_t readable_events = 0;  // the socket's registration without writable readiness
    uint64_t token = 0;            // the registration's user data
    TcpLane lane = TcpLane::Control0;
    size_t chunk_data_bytes = 0;
    std::string peer;  // for error texts
    std::shared_ptr<TcpThreadMetrics> metrics;  // may be null
    bool event_driven = false;
    TcpClock::time_point now;
  };
  // What a writer tells the reactor's wait about its lane.
  struct WaitInfo {
    bool idle = true;           // nothing pending or waiting to be written
    bool write_blocked = false;  // the socket refused the last write
    std::optional<TcpClock::time_point> keepalive_deadline;  // set while nothing is pending
  };
  enum class Direct {
    Sent,    // written, or left pending for the reactor to finish
    Queue,   // not taken: the lane is busy; queue the item for the reactor
    Failed,  // the write failed; the reactor must close the lane (see take_failure)
  };

  void attach(Attachment a);
  void detach();

  // Takes the item and writes it now when the lane has nothing in `queue`, no ready notice
  // pending and nothing left to write, and no other thread holds the writer.
  Direct try_send_now(TcpSendItem& item, const TcpSendQueue& queue, const std::atomic<bool>& ready_queued);

  // The reactor's side; each does nothing on a detached writer.
  // Moves up to `max_items` queued items behind the waiting messages; how many were taken.
  size_t take_queued(TcpSendQueue& queue, size_t max_items);
  // Writes what the lane has to write (see handle_reactor_writable).
  std::expected<bool, std::string> write(bool event_driven);
  // The socket turned writable: writes what is pending.
  std::expected<bool, std::string> on_writable();
  // Schedules a keepalive ping once its deadline has passed and nothing else is pending.
  std::expected<void, std::string> rearm_keepalive(TcpClock::time_point now);
  WaitInfo wait_info() const;
  // The error a sender's write met, once.
  std::optional<std::string> take_failure();

  int fd() const override { return attached_.fd; }
  std::expected<void, std::string> set_writable_interest(bool writable) override;

 private:
  void record_enqueued(const TcpSendItem& item) const;
  std::expected<bool, std::string> write_locked(bool event_driven);

  mutable std::mutex mu_;
  Attachment attached_;
  std::optional<TcpOutbound> out_;  // set while attached
  std::optional<std::string> failure_;
};

}  // namespace communication_core::p2p::tcp
