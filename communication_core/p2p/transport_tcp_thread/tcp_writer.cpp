#include "communication_core/p2p/transport_tcp_thread/tcp_writer.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace communication_core::p2p::tcp {

namespace {

using varnok_framework::Bytes;

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kFrameOverhead = kFramePrefixAndHeaderLen;
// The kernel refuses a vectored write of more slices than this (IOV_MAX); a longer list is cut
// and the rest goes in the next write, which the advancing rules already handle.
constexpr size_t kMaxIoSlices = 1024;

enum class Step { Done, Blocked };

std::string os_error(int err) { return std::strerror(err); }

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

void advance_cursor(const std::vector<Bytes>& parts, size_t& index, size_t& offset, uint64_t n) {
  while (n > 0 && index < parts.size()) {
    const uint64_t avail = parts[index].size() - offset;
    const uint64_t take = std::min(avail, n);
    offset += take;
    n -= take;
    if (offset == parts[index].size()) {
      ++index;
      offset = 0;
    }
  }
}

void advance_chunk(PendingChunkWrite& c, const std::vector<Bytes>& parts, uint64_t n) {
  const uint64_t header = c.written < kFrameOverhead ? std::min(kFrameOverhead - c.written, n) : 0;
  const uint64_t data = std::min(n - header, c.data_remaining);
  advance_cursor(parts, c.part_index, c.part_offset, data);
  c.data_remaining -= data;
  c.written += n;
}

// Slices a chunk of `len` data bytes from the cursor needs: one for the header, one per part.
size_t count_chunk_slices(const std::vector<Bytes>& parts, size_t index, size_t offset, uint64_t len) {
  size_t slices = 1;
  for (; len > 0 && index < parts.size(); ++index, offset = 0) {
    const uint64_t avail = parts[index].size() - offset;
    if (avail == 0) continue;
    ++slices;
    len -= std::min(avail, len);
  }
  return slices;
}

std::expected<void, std::string> arm_writable(TcpOutbound& out, TcpWriterContext& ctx) {
  if (out.writable_armed) return {};
  if (auto armed = ctx.target.set_writable_interest(true); !armed) return armed;
  out.writable_armed = true;
  return {};
}

std::expected<Step, std::string> continue_ping(TcpOutbound& out, TcpWriterContext& ctx, PingWrite ping,
                                               bool& progress) {
  static constexpr std::array<std::byte, 4> kPing{};
  const auto fail = [&](std::string_view err) {
    return std::unexpected(
        fmt::format("tcp reactor keepalive failed: lane={}, peer={}, err={}", as_str(out.lane), ctx.peer, err));
  };
  while (ping.written < kPing.size()) {
    const iovec slice{const_cast<std::byte*>(kPing.data()) + ping.written, kPing.size() - ping.written};
    const ssize_t n = ctx.target.send_slices({&slice, 1});
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (!would_block(err)) return fail(os_error(err));
      out.pending_write = ping;
      out.write_blocked = true;
      if (auto armed = arm_writable(out, ctx); !armed) return std::unexpected(armed.error());
      return Step::Blocked;
    }
    if (n == 0) return fail("tcp ping write returned 0");
    ping.written += static_cast<uint8_t>(n);
  }
  out.keepalive_deadline = TcpClock::now() + kKeepaliveInterval;
  progress = true;
  return Step::Done;
}

std::expected<void, std::string> finish_or_wrap(TcpOutbound& out, const PendingChunkWrite& c,
                                                TcpWriterContext& ctx) {
  if (auto finished = finish_pending_chunk_write(out, c, ctx.metrics); !finished) {
    return std::unexpected(fmt::format("tcp reactor completed chunk update failed: lane={}, peer={}, err={}",
                                       as_str(out.lane), ctx.peer, finished.error()));
  }
  return {};
}

void record_submitted_bytes(TcpOutbound& out, TcpWriterContext& ctx, uint64_t n) {
  if (ctx.metrics) ctx.metrics->record_transport_sample("socket_submitted", metric_label(out.lane), n, 0);
}

std::expected<Step, std::string> continue_chunk(TcpOutbound& out, TcpWriterContext& ctx, PendingChunkWrite c,
                                                size_t& done, bool& progress) {
  const auto fail = [&](std::string_view err) {
    return std::unexpected(
        fmt::format("tcp reactor write failed: lane={}, peer={}, err={}", as_str(out.lane), ctx.peer, err));
  };
  auto it = out.out_msgs.find(c.seq);
  if (it == out.out_msgs.end()) {
    return std::unexpected(fmt::format("tcp reactor pending chunk lost message: lane={}, peer={}, seq={}",
                                       as_str(out.lane), ctx.peer, c.seq));
  }
  const std::vector<Bytes>& parts = it->second.parts;
  while (c.written < c.chunk_len + kFrameOverhead) {
    TcpIoSlices slices;
    append_pending_chunk_iovs(slices, c, parts, kMaxIoSlices);
    const ssize_t n = ctx.target.send_slices(slices);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (!would_block(err)) return fail(os_error(err));
      out.pending_write = c;
      out.write_blocked = true;
      if (auto armed = arm_writable(out, ctx); !armed) return std::unexpected(armed.error());
      return Step::Blocked;
    }
    if (n == 0) return fail("tcp chunk write returned 0");
    record_submitted_bytes(out, ctx, static_cast<uint64_t>(n));
    advance_chunk(c, parts, static_cast<uint64_t>(n));
  }
  if (auto finished = finish_or_wrap(out, c, ctx); !finished) return std::unexpected(finished.error());
  ++done;
  out.keepalive_deadline = TcpClock::now() + kKeepaliveInterval;
  progress = true;
  return Step::Done;
}

// The input checks on a chunk about to be planned; with messages below 4 GiB they never fail.
std::expected<void, std::string> check_chunk(const OutMsg& m, uint64_t chunk_len, size_t chunk_data_bytes) {
  if (chunk_len > chunk_data_bytes) {
    return std::unexpected(fmt::format("tcp chunk too large: len={} (max {})", chunk_len, chunk_data_bytes));
  }
  if (m.sent > kU32Max) return std::unexpected(std::string("tcp chunk_offset overflow"));
  if (chunk_len > kU32Max) return std::unexpected(std::string("tcp chunk_len overflow"));
  if (chunk_len + kChunkHeaderLen > kU32Max) return std::unexpected(std::string("tcp frame too large"));
  if (m.sent > std::numeric_limits<uint64_t>::max() - chunk_len) {
    return std::unexpected(std::string("tcp chunk overflow"));
  }
  if (m.sent + chunk_len > m.total_len) {
    return std::unexpected(
        fmt::format("tcp chunk out of range: offset={}, len={}, total={}", m.sent, chunk_len, m.total_len));
  }
  return {};
}

PendingChunkWrite plan_chunk(const OutMsg& m, uint64_t chunk_len) {
  PendingChunkWrite c{.seq = m.seq,
                      .offset = m.sent,
                      .chunk_len = chunk_len,
                      .written = 0,
                      .part_index = m.part_index,
                      .part_offset = m.part_offset,
                      .data_remaining = chunk_len};
  c.header = tcp_chunk_frame_prefix({.seq = m.seq,
                                     .total_len = static_cast<uint32_t>(m.total_len),
                                     .offset = static_cast<uint32_t>(m.sent),
                                     .chunk_len = static_cast<uint32_t>(chunk_len)});
  return c;
}

using ChunkPlan = boost::container::small_vector<PendingChunkWrite, 8>;

void requeue_front(TcpOutbound& out, const ChunkPlan& plan, size_t from) {
  for (size_t i = plan.size(); i > from; --i) out.send_order.push_front(plan[i - 1].seq);
}

// Plans up to the lane's batch of chunks and writes them with one vectored write. Returns whether
// the writer may go on with another batch.
std::expected<bool, std::string> write_batch(TcpOutbound& out, TcpWriterContext& ctx, size_t budget,
                                             size_t& done, bool& progress) {
  const auto fail = [&](std::string_view err) {
    return std::unexpected(fmt::format("tcp reactor batched write failed: lane={}, peer={}, err={}",
                                       as_str(out.lane), ctx.peer, err));
  };
  const bool control = is_control_lane(out.lane);
  const size_t chunk_cap = control ? budget - done : 1;
  const uint64_t byte_limit = control ? kControlBatchBytes : out.chunk_data_bytes;
  const size_t slice_limit = control ? kControlBatchSlices : kMaxIoSlices;

  if (out.out_msgs.empty()) out.send_order.clear();
  ChunkPlan plan;
  uint64_t planned_bytes = 0;
  size_t planned_slices = 0;
  while (plan.size() < chunk_cap && !out.send_order.empty()) {
    const uint64_t seq = out.send_order.front();
    out.send_order.pop_front();
    auto it = out.out_msgs.find(seq);
    if (it == out.out_msgs.end()) continue;
    const OutMsg& m = it->second;
    const uint64_t chunk_len = std::min<uint64_t>(out.chunk_data_bytes, m.total_len - std::min(m.sent, m.total_len));
    if (auto ok = check_chunk(m, chunk_len, out.chunk_data_bytes); !ok) return fail(ok.error());
    const size_t slices = count_chunk_slices(m.parts, m.part_index, m.part_offset, chunk_len);
    if (!plan.empty() && (planned_bytes + chunk_len + kFrameOverhead > byte_limit ||
                          planned_slices + slices > slice_limit)) {
      out.send_order.push_front(seq);
      break;
    }
    plan.push_back(plan_chunk(m, chunk_len));
    planned_bytes += chunk_len + kFrameOverhead;
    planned_slices += slices;
  }
  if (plan.empty()) {
    out.write_blocked = true;
    return false;
  }

  TcpIoSlices slices;
  for (PendingChunkWrite& c : plan) {
    auto it = out.out_msgs.find(c.seq);
    if (it == out.out_msgs.end()) return fail(fmt::format("tcp batch write missing message: seq={}", c.seq));
    append_pending_chunk_iovs(slices, c, it->second.parts, kMaxIoSlices);
  }
  ssize_t n;
  do {
    n = ctx.target.send_slices(slices);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    if (!would_block(err)) return fail(os_error(err));
    requeue_front(out, plan, 0);
    out.write_blocked = true;
    return false;
  }
  if (n == 0) return fail("tcp chunk batch write returned 0");
  record_submitted_bytes(out, ctx, static_cast<uint64_t>(n));

  uint64_t rest = static_cast<uint64_t>(n);
  size_t resume = plan.size();
  bool chunk_pending = false;
  for (size_t i = 0; i < plan.size(); ++i) {
    PendingChunkWrite& c = plan[i];
    const uint64_t frame = c.chunk_len + kFrameOverhead;
    auto it = out.out_msgs.find(c.seq);
    if (rest >= frame) {
      if (it == out.out_msgs.end()) {
        return fail(fmt::format("tcp batch completed chunk missing message: seq={}", c.seq));
      }
      advance_chunk(c, it->second.parts, frame);
      rest -= frame;
      if (auto finished = finish_or_wrap(out, c, ctx); !finished) return std::unexpected(finished.error());
      ++done;
      continue;
    }
    resume = i;
    if (rest > 0) {
      if (it == out.out_msgs.end()) {
        return fail(fmt::format("tcp batch partial write missing message: seq={}", c.seq));
      }
      advance_chunk(c, it->second.parts, rest);
      out.pending_write = c;
      chunk_pending = true;
      resume = i + 1;
      rest = 0;
    }
    break;
  }
  requeue_front(out, plan, resume);
  if (resume == plan.size() && !chunk_pending && rest > 0) {
    return fail(fmt::format("tcp batch write consumed more bytes than planned: excess={}", rest));
  }
  out.keepalive_deadline = TcpClock::now() + kKeepaliveInterval;
  progress = true;
  return !chunk_pending;
}

std::expected<void, std::string> arm_or_disarm(TcpOutbound& out, TcpWriterContext& ctx) {
  if (!out.idle()) return arm_writable(out, ctx);
  // Nothing to write: writable readiness only while a ping is due.
  const bool want = TcpClock::now() >= out.keepalive_deadline;
  if (want == out.writable_armed) return {};
  if (auto set = ctx.target.set_writable_interest(want); !set) return set;
  out.writable_armed = want;
  return {};
}

}  // namespace

ssize_t TcpWriteTarget::send_slices(std::span<const iovec> slices) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(slices.data());
  msg.msg_iovlen = slices.size();
  return ::sendmsg(fd(), &msg, MSG_NOSIGNAL);
}

bool TcpOutbound::accept(TcpSendItem&& item) {
  // The chunk header carries lengths in 32 bits, and a message of 0 bytes has no chunk the
  // receiver would take.
  if (item.total_len > kU32Max || item.total_len == 0) return false;
  const uint64_t seq = next_seq++;
  out_msgs.insert_or_assign(seq, OutMsg{.parts = std::move(item.parts),
                                        .total_len = item.total_len,
                                        .enqueued_at = item.enqueued_at,
                                        .seq = seq});
  send_order.push_back(seq);
  return true;
}

void append_pending_chunk_iovs(TcpIoSlices& slices, PendingChunkWrite& chunk, const std::vector<Bytes>& parts,
                               size_t max_slices) {
  if (slices.size() >= max_slices) return;
  if (chunk.written < kFrameOverhead) {
    slices.push_back({chunk.header.data() + chunk.written, kFrameOverhead - chunk.written});
  }
  uint64_t remaining = chunk.data_remaining;
  size_t offset = chunk.part_offset;
  for (size_t index = chunk.part_index; remaining > 0 && index < parts.size() && slices.size() < max_slices;
       ++index, offset = 0) {
    const uint64_t avail = parts[index].size() - offset;
    if (avail == 0) continue;
    const uint64_t take = std::min(avail, remaining);
    slices.push_back({const_cast<std::byte*>(parts[index].data()) + offset, take});
    remaining -= take;
  }
}

std::expected<void, std::string> finish_pending_chunk_write(TcpOutbound& out, const PendingChunkWrite& chunk,
                                                            TcpThreadMetrics* metrics) {
  auto it = out.out_msgs.find(chunk.seq);
  if (it == out.out_msgs.end()) {
    return std::unexpected(fmt::format("tcp completed chunk missing message: seq={}", chunk.seq));
  }
  OutMsg& m = it->second;
  m.sent = chunk.offset + chunk.chunk_len;
  m.part_index = chunk.part_index;
  m.part_offset = chunk.part_offset;
  if (m.sent < m.total_len) {
    out.send_order.push_back(chunk.seq);
    return {};
  }
  if (metrics) {
    const auto lane = metric_label(out.lane);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(TcpClock::now() - m.enqueued_at);
    if (micros.count() > 0) metrics->record_latency_sample("send_total", lane, micros.count());
    metrics->record_transport_sample("socket_submitted", lane, 0, 1);
  }
  out.out_msgs.erase(it);
  return {};
}

std::expected<bool, std::string> handle_reactor_writable(TcpOutbound& out, TcpWriterContext& ctx,
                                                         TcpClock::time_point now, bool event_driven) {
  if (event_driven && out.write_blocked) {
    if (auto armed = arm_writable(out, ctx); !armed) return std::unexpected(armed.error());
    return false;
  }
  if (std::holds_alternative<IdleWrite>(out.pending_write) && now >= out.keepalive_deadline) {
    out.pending_write = PingWrite{};
  }
  size_t done = 0;
  bool progress = false;
  const size_t budget = is_control_lane(out.lane) ? kControlChunkBudget : kBulkChunkBudget;
  for (;;) {
    TcpPendingWrite pending = std::exchange(out.pending_write, IdleWrite{});
    if (auto* ping = std::get_if<PingWrite>(&pending)) {
      auto step = continue_ping(out, ctx, *ping, progress);
      if (!step) return std::unexpected(step.error());
      if (*step == Step::Blocked) return progress;
      continue;
    }
    if (auto* chunk = std::get_if<PendingChunkWrite>(&pending)) {
      auto step = continue_chunk(out, ctx, *chunk, done, progress);
      if (!step) return std::unexpected(step.error());
      if (*step == Step::Blocked) return progress;
      continue;
    }
    if (done >= budget || out.send_order.empty()) break;
    auto more = write_batch(out, ctx, budget, done, progress);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  if (auto armed = arm_or_disarm(out, ctx); !armed) return std::unexpected(armed.error());
  return progress;
}

void TcpLaneWriter::attach(Attachment a) {
  std::lock_guard lock(mu_);
  out_.emplace(a.lane, a.chunk_data_bytes, a.now);
  attached_ = std::move(a);
}

void TcpLaneWriter::detach() {
  std::lock_guard lock(mu_);
  out_.reset();
  attached_ = Attachment{};
}

std::expected<void, std::string> TcpLaneWriter::set_writable_interest(bool writable) {
  epoll_event ev{};
  ev.events = attached_.readable_events | (writable ? static_cast<uint32_t>(EPOLLOUT) : 0u);
  ev.data.u64 = attached_.token;
  if (::epoll_ctl(attached_.epoll_fd, EPOLL_CTL_MOD, attached_.fd, &ev) != 0) {
    return std::unexpected(fmt::format("tcp reactor re-register failed: {}", os_error(errno)));
  }
  return {};
}

void TcpLaneWriter::record_enqueued(const TcpSendItem& item) const {
  TcpThreadMetrics* metrics = attached_.metrics.get();
  if (!metrics) return;
  const auto lane = metric_label(attached_.lane);
  metrics->record_transport_sample("send_enqueued", lane, item.total_len, 1);
  const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(TcpClock::now() - item.enqueued_at);
  if (wait.count() > 0) metrics->record_latency_sample("send_queue_wait", lane, wait.count());
}

std::expected<bool, std::string> TcpLaneWriter::write_locked(bool event_driven) {
  TcpWriterContext ctx{*this, attached_.peer, attached_.metrics.get()};
  return handle_reactor_writable(*out_, ctx, TcpClock::now(), event_driven);
}

TcpLaneWriter::Direct TcpLaneWriter::try_send_now(TcpSendItem& item, const TcpSendQueue& queue,
                                                  const std::atomic<bool>& ready_queued) {
  std::unique_lock lock(mu_, std::try_to_lock);
  // Anything already waiting goes first, so the item joins the queue behind it.
  if (!lock.owns_lock() || !out_ || failure_ || queue.is_closed() || queue.len() != 0 ||
      ready_queued.load(std::memory_order_acquire) || !out_->idle() || out_->write_blocked) {
    return Direct::Queue;
  }
  record_enqueued(item);
  // An item the chunk header cannot carry is dropped, as the reactor drops it.
  if (!out_->accept(std::move(item))) return Direct::Sent;
  auto wrote = write_locked(attached_.event_driven);
  if (!wrote) {
    failure_ = fmt::format("tcp direct write failed: lane={}, peer={}, err={}", as_str(attached_.lane),
                           attached_.peer, wrote.error());
    return Direct::Failed;
  }
  return Direct::Sent;
}

size_t TcpLaneWriter::take_queued(TcpSendQueue& queue, size_t max_items) {
  std::lock_guard lock(mu_);
  if (!out_) return 0;
  size_t taken = 0;
  while (taken < max_items) {
    auto item = queue.pop();
    if (!item) break;
    ++taken;
    record_enqueued(*item);
    out_->accept(std::move(*item));
  }
  return taken;
}

std::expected<bool, std::string> TcpLaneWriter::write(bool event_driven) {
  std::lock_guard lock(mu_);
  if (!out_) return false;
  return write_locked(event_driven);
}

std::expected<bool, std::string> TcpLaneWriter::on_writable() {
  std::lock_guard lock(mu_);
  if (!out_) return false;
  out_->write_blocked = false;
  return write_locked(attached_.event_driven);
}

std::expected<void, std::string> TcpLaneWriter::rearm_keepalive(TcpClock::time_point now) {
  std::lock_guard lock(mu_);
  if (!out_ || !std::holds_alternative<IdleWrite>(out_->pending_write) || out_->keepalive_deadline > now) return {};
  out_->pending_write = PingWrite{};
  if (out_->writable_armed) return {};
  if (auto armed = set_writable_interest(true); !armed) return armed;
  out_->writable_armed = true;
  return {};
}

TcpLaneWriter::WaitInfo TcpLaneWriter::wait_info() const {
  std::lock_guard lock(mu_);
  if (!out_) return {};
  WaitInfo info{.idle = out_->idle(), .write_blocked = out_->write_blocked, .keepalive_deadline = std::nullopt};
  if (std::holds_alternative<IdleWrite>(out_->pending_write)) info.keepalive_deadline = out_->keepalive_deadline;
  return info;
}

std::optional<std::string> TcpLaneWriter::take_failure() {
  std::lock_guard lock(mu_);
  return std::exchange(failure_, std::nullopt);
}

}  // namespace communication_core::p2p::tcp
