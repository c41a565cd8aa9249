#include "communication_core/p2p/transport_shm/shm_reassembly.h"

#include "communication_core/p2p/transport_control/wire_chunk.h"
#include "communication_core/shm_ipc/shared_copy.h"
#include "varnok_util/log/log.h"

#include <algorithm>
#include <cstring>

namespace communication_core::p2p::shm {
namespace {
constexpr std::string_view kLog = "communication_core::p2p::transport_shm";
}

void ShmReassembler::drop(const Key& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  buffered_ -= std::min<uint64_t>(buffered_, it->second.next_offset);
  entries_.erase(it);
  auto open = open_seq_.find(key.origin);
  if (open != open_seq_.end() && open->second == key.seq) open_seq_.erase(open);
}

std::optional<varnok_framework::Bytes> ShmReassembler::on_chunk(
    const varnok_shm_ipc::UniqueId& origin, std::span<const std::byte> frame) {
  if (frame.empty()) return std::nullopt;
  auto chunk = decode_chunk(frame);
  if (!chunk) {
    VARNOK_WARN(kLog, "shm received invalid chunk frame: {}", chunk.error());
    return std::nullopt;
  }
  const Key key{origin, chunk->seq};
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (chunk->offset != 0) {
      VARNOK_WARN(kLog, "shm first chunk offset must be 0: got={} (dropping seq)", chunk->offset);
      return std::nullopt;
    }
    if (auto open = open_seq_.find(origin); open != open_seq_.end()) {
      const Key stale{origin, open->second};
      auto& e = entries_.at(stale);
      VARNOK_WARN(kLog,
                  "shm dropped abandoned partial message: seq={} received={} of total_len={} "
                  "(publisher started seq {})",
                  stale.seq, e.next_offset, e.total_len, key.seq);
      drop(stale);
    }
    // The common case, a message in one chunk, never enters the map.
    if (chunk->data.size() == chunk->total_len) {
      auto block = buffers_->take(chunk->data.size());
      if (!block) {
        VARNOK_WARN(kLog, "shm receive buffer of {} bytes unavailable (dropping seq {})", chunk->total_len, key.seq);
        return std::nullopt;
      }
      std::memcpy(block->bytes().data(), chunk->data.data(), chunk->data.size());
      return std::move(*block).freeze(chunk->data.size());
    }
    if (entries_.size() >= kShmMaxInflightMsgs) {
      VARNOK_WARN(kLog, "shm inflight msg limit exceeded: max={} (dropping new seq)",
                  kShmMaxInflightMsgs);
      return std::nullopt;
    }
    auto block = buffers_->take(chunk->total_len);
    if (!block) {
      VARNOK_WARN(kLog, "shm receive buffer of {} bytes unavailable (dropping seq {})", chunk->total_len, key.seq);
      return std::nullopt;
    }
    Entry fresh;
    fresh.buf = std::move(*block);
    fresh.total_len = chunk->total_len;
    it = entries_.emplace(key, std::move(fresh)).first;
    open_seq_[origin] = key.seq;
  }
  Entry& e = it->second;
  const uint64_t len = chunk->data.size();
  std::string problem;
  if (e.total_len != chunk->total_len) {
    problem = fmt::format("shm total_len changed for seq {}: old={}, new={} (dropping seq)",
                          key.seq, e.total_len, chunk->total_len);
  } else if (e.next_offset != chunk->offset) {
    problem = fmt::format(
        "shm chunk out of order for seq {}: expected_offset={}, got_offset={} (dropping seq)",
        key.seq, e.next_offset, chunk->offset);
  } else if (chunk->offset + len > e.total_len) {
    problem = fmt::format(
        "shm chunk exceeds total_len for seq {}: offset={} + len={} > total_len={} (dropping seq)",
        key.seq, chunk->offset, len, e.total_len);
  } else if (len > kShmMaxInflightBytes || buffered_ > kShmMaxInflightBytes - len) {
    problem = fmt::format(
        "shm inflight bytes limit exceeded: buffered={} + new={} > max={} (dropping seq)",
        buffered_, len, kShmMaxInflightBytes);
  }
  if (!problem.empty()) {
    VARNOK_WARN(kLog, "{}", problem);
    drop(key);
    return std::nullopt;
  }
  if (e.total_len >= kShmStreamingMessageMin) {
    varnok_shm_ipc::copy_streaming(e.buf.bytes().data() + e.next_offset, chunk->data.data(), len);
  } else {
    std::memcpy(e.buf.bytes().data() + e.next_offset, chunk->data.data(), len);
  }
  e.next_offset += len;
  buffered_ += len;
  if (e.next_offset != e.total_len) return std::nullopt;
  auto done = std::move(e.buf).freeze(e.total_len);
  buffered_ -= std::min<uint64_t>(buffered_, done.size());
  entries_.erase(it);
  open_seq_.erase(origin);
  return done;
}

}  // namespace communication_core::p2p::shm
