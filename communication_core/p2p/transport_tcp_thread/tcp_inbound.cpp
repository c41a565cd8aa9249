#include "communication_core/p2p/transport_tcp_thread/tcp_inbound.h"

#include <fmt/format.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "communication_core/p2p/transport_control/byte_order.h"

namespace communication_core::p2p::tcp {

using varnok_framework::Bytes;

TcpReadBuffer::TcpReadBuffer(size_t initial_capacity) { reallocate(initial_capacity); }

void TcpReadBuffer::reallocate(size_t capacity) {
  auto* storage = new std::byte[capacity];
  const size_t live = size();
  if (live > 0) std::memcpy(storage, base_ + start_, live);
  block_ = Bytes::wrap_foreign(storage, capacity, [storage] { delete[] storage; });
  base_ = storage;
  capacity_ = capacity;
  start_ = 0;
  filled_ = live;
}

bool TcpReadBuffer::shared() const {
  if (block_.use_count() > 1) return true;
  // The count is read unordered. Taking a reference and dropping it again ends in an acquiring
  // decrement that reads from the last holder's releasing one.
  const Bytes again = block_;
  return false;
}

std::span<std::byte> TcpReadBuffer::prepare(size_t min_free) {
  if (!direct_.empty()) return direct_;
  if (capacity_ - filled_ < min_free) {
    const size_t live = size();
    if (!shared() && capacity_ - live >= min_free) {
      std::memmove(base_, base_ + start_, live);
      start_ = 0;
      filled_ = live;
    } else {
      // Handed-out slices keep the old storage; only the partial frame at the end moves.
      reallocate(std::max(live + min_free, shared() ? capacity_ : 2 * capacity_));
    }
  }
  return {base_ + filled_, capacity_ - filled_};
}

void TcpReadBuffer::consume(size_t n) {
  start_ += n;
  if (start_ == filled_ && !shared()) start_ = filled_ = 0;
}

void TcpReadBuffer::reserve_frame(size_t frame_len) {
  const size_t wanted = frame_len + kReadBufferHeadroom;
  if (capacity_ - start_ >= wanted) return;
  if (!shared() && capacity_ >= wanted) {
    const size_t live = size();
    std::memmove(base_, base_ + start_, live);
    start_ = 0;
    filled_ = live;
  } else {
    reallocate(wanted);
  }
}

namespace {

// Larger blocks are mapped: growing them remaps pages instead of copying.
constexpr size_t kHeapBlockMax = 256 * 1024;

size_t page_round(size_t n) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

}  // namespace

void InboundMessageBlock::swap(InboundMessageBlock& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  std::swap(mapped_, other.mapped_);
}

void InboundMessageBlock::release(std::byte* data, size_t capacity, bool mapped) {
  if (data == nullptr) return;
  if (mapped) {
    ::munmap(data, capacity);
  } else {
    std::free(data);
  }
}

std::expected<std::span<std::byte>, std::string> InboundMessageBlock::extend(size_t n) {
  const size_t needed = size_ + n;
  if (needed > capacity_) {
    void* grown = nullptr;
    size_t capacity = needed;
    if (needed <= kHeapBlockMax) {
      grown = std::realloc(data_, needed);
    } else {
      capacity = page_round(needed);
      if (mapped_) {
        grown = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
      } else {
        grown = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (grown != MAP_FAILED && size_ > 0) std::memcpy(grown, data_, size_);
      }
      if (grown == MAP_FAILED) grown = nullptr;
    }
    if (grown == nullptr) {
      return std::unexpected(fmt::format("tcp inbound message buffer: cannot allocate {} bytes: {}", capacity,
                                         std::strerror(errno)));
    }
    if (needed > kHeapBlockMax && !mapped_) {
      std::free(data_);
      mapped_ = true;
    }
    data_ = static_cast<std::byte*>(grown);
    capacity_ = capacity;
  }
  std::span<std::byte> added{data_ + size_, n};
  size_ = needed;
  return added;
}

Bytes InboundMessageBlock::freeze() && {
  std::byte* data = std::exchange(data_, nullptr);
  const size_t capacity = std::exchange(capacity_, 0);
  const bool mapped = mapped_;
  return Bytes::wrap_foreign(data, std::exchange(size_, 0),
                             [data, capacity, mapped] { release(data, capacity, mapped); });
}

uint64_t TcpInboundAssembler::default_max_inflight_bytes(size_t chunk_data_bytes) {
  return uint64_t{chunk_data_bytes} * kMaxOpenInboundMessages;
}

TcpInboundAssembler::TcpInboundAssembler(size_t chunk_data_bytes, uint64_t max_inflight_bytes)
    : chunk_data_bytes_(chunk_data_bytes), max_inflight_bytes_(max_inflight_bytes) {}

namespace {

// The chunk header of a frame of `len` bytes (prefix excluded) whose first bytes are `frame`.
std::expected<ChunkHeader, std::string> frame_header(std::span<const std::byte> frame, uint32_t len) {
  auto header = parse_chunk_header(frame.subspan(kFrameLenPrefix).first<kChunkHeaderLen>());
  if (!header) return std::unexpected(fmt::format("tcp parse chunk header failed: {}", header.error()));
  const uint32_t payload = len - kChunkHeaderLen;
  if (header->chunk_len != payload) {
    return std::unexpected(fmt::format("tcp chunk_len mismatch: header={}, frame_len={} (payload {})",
                                       header->chunk_len, len, payload));
  }
  if (header->chunk_len == 0) return std::unexpected(std::string("tcp chunk_len is 0"));
  return *header;
}

}  // namespace

std::expected<void, std::string> TcpInboundAssembler::parse_frames(TcpReadBuffer& buffer,
                                                                   const DeliverMessage& deliver) {
  const uint64_t max_frame = uint64_t{chunk_data_bytes_} + kChunkHeaderLen;
  for (;;) {
    if (direct_) {
      if (buffer.reading_direct()) return {};
      const DirectChunk done = *std::exchange(direct_, std::nullopt);
      if (auto closed = close_chunk(done.seq, done.len, deliver); !closed) return closed;
    }
    if (buffer.size() < kFrameLenPrefix) return {};
    std::span<const std::byte> bytes = buffer.unparsed();
    const uint32_t len = load_be32(bytes.data());
    if (len == 0) {
      buffer.consume(kFrameLenPrefix);
      continue;
    }
    if (len < kChunkHeaderLen) {
      return std::unexpected(fmt::format("tcp frame too short: len={} (min {})", len, kChunkHeaderLen));
    }
    if (len > max_frame) {
      return std::unexpected(fmt::format("tcp frame length exceeds max: len={}, max={}", len, max_frame));
    }
    const size_t frame_len = kFrameLenPrefix + size_t{len};
    if (bytes.size() < frame_len) {
      if (bytes.size() < kFramePrefixAndHeaderLen) return {};
      auto header = frame_header(bytes, len);
      if (!header) return std::unexpected(std::move(header.error()));
      if (frame_len - bytes.size() < kDirectReadMin || is_single_chunk(*header)) {
        // A single-chunk message stays in the read buffer, to be handed on as a slice of it.
        buffer.reserve_frame(frame_len);
        return {};
      }
      auto target = open_chunk(*header);
      if (!target) return std::unexpected(std::move(target.error()));
      const size_t present = bytes.size() - kFramePrefixAndHeaderLen;
      std::memcpy(target->data(), bytes.data() + kFramePrefixAndHeaderLen, present);
      buffer.consume(bytes.size());
      buffer.read_into(target->subspan(present));
      direct_ = DirectChunk{.seq = header->seq, .len = header->chunk_len};
      continue;
    }
    auto header = frame_header(bytes, len);
    if (!header) return std::unexpected(std::move(header.error()));
    auto handled = on_chunk(*header, buffer.share(kFramePrefixAndHeaderLen, header->chunk_len), deliver);
    buffer.consume(frame_len);
    if (!handled) return handled;
  }
}

std::expected<void, std::string> TcpInboundAssembler::charge(uint64_t chunk_len) {
  if (chunk_len > max_inflight_bytes_ || inflight_bytes_ > max_inflight_bytes_ - chunk_len) {
    return std::unexpected(fmt::format("tcp inflight bytes limit exceeded: buffered={} + new={} > max={}",
                                       inflight_bytes_, chunk_len, max_inflight_bytes_));
  }
  inflight_bytes_ += chunk_len;
  return {};
}

std::expected<std::span<std::byte>, std::string> TcpInboundAssembler::open_chunk(const ChunkHeader& h) {
  auto it = in_active_.find(h.seq);
  if (it == in_active_.end()) {
    if (h.offset != 0) return std::unexpected(fmt::format("tcp first chunk offset must be 0: got={}", h.offset));
    if (in_active_.size() >= kMaxOpenInboundMessages) {
      return std::unexpected(fmt::format("tcp inflight msg limit exceeded: max={}", kMaxOpenInboundMessages));
    }
    if (auto ok = charge(h.chunk_len); !ok) return std::unexpected(std::move(ok.error()));
    // Room for this chunk only: the announced total is the peer's claim, not an allocation.
    it = in_active_.emplace(h.seq, InMsg{.buf = {}, .total_len = h.total_len, .received = 0}).first;
  } else {
    const InMsg& msg = it->second;
    if (h.total_len != msg.total_len) {
      return std::unexpected(fmt::format("tcp total_len changed for seq {}: old={}, new={}", h.seq,
                                         msg.total_len, h.total_len));
    }
    if (h.offset != msg.received) {
      return std::unexpected(fmt::format("tcp chunk out of order for seq {}: expected_offset={}, got_offset={}",
                                         h.seq, msg.received, h.offset));
    }
    if (auto ok = charge(h.chunk_len); !ok) return std::unexpected(std::move(ok.error()));
  }
  return it->second.buf.extend(h.chunk_len);
}

std::expected<void, std::string> TcpInboundAssembler::close_chunk(uint64_t seq, uint32_t len,
                                                                  const DeliverMessage& deliver) {
  auto it = in_active_.find(seq);
  if (it == in_active_.end()) return std::unexpected(fmt::format("tcp internal error: missing in_active seq={}", seq));
  InMsg& msg = it->second;
  msg.received += len;
  if (msg.received < msg.total_len) return {};
  Bytes whole = std::move(msg.buf).freeze();
  inflight_bytes_ -= std::min(inflight_bytes_, msg.received);
  in_active_.erase(it);
  return deliver(std::move(whole));
}

std::expected<void, std::string> TcpInboundAssembler::on_chunk(const ChunkHeader& h, const Bytes& chunk,
                                                               const DeliverMessage& deliver) {
  if (chunk.size() != h.chunk_len) {
    return std::unexpected(fmt::format("tcp internal error: chunk_bytes len mismatch: got={}, expected={}",
                                       chunk.size(), h.chunk_len));
  }
  if (is_single_chunk(h)) return deliver(chunk);
  auto target = open_chunk(h);
  if (!target) return std::unexpected(std::move(target.error()));
  std::memcpy(target->data(), chunk.data(), target->size());
  return close_chunk(h.seq, h.chunk_len, deliver);
}

}  // namespace communication_core::p2p::tcp
