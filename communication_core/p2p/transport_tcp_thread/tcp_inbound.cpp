#include "communication_core/p2p/transport_tcp_thread/tcp_inbound.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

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

std::span<std::byte> TcpReadBuffer::prepare(size_t min_free) {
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

uint64_t TcpInboundAssembler::default_max_inflight_bytes(size_t chunk_data_bytes) {
  return std::min<uint64_t>(uint64_t{chunk_data_bytes} * kMaxOpenInboundMessages, kMaxInflightBytesCap);
}

TcpInboundAssembler::TcpInboundAssembler(size_t chunk_data_bytes, uint64_t max_inflight_bytes)
    : chunk_data_bytes_(chunk_data_bytes), max_inflight_bytes_(max_inflight_bytes) {}

std::expected<void, std::string> TcpInboundAssembler::parse_frames(TcpReadBuffer& buffer,
                                                                   const DeliverMessage& deliver) {
  const uint64_t max_frame = uint64_t{chunk_data_bytes_} + kChunkHeaderLen;
  while (buffer.size() >= kFrameLenPrefix) {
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
    if (bytes.size() < kFrameLenPrefix + len) return {};
    auto header_bytes = bytes.subspan(kFrameLenPrefix).first<kChunkHeaderLen>();
    auto header = parse_chunk_header(header_bytes);
    if (!header) return std::unexpected(fmt::format("tcp parse chunk header failed: {}", header.error()));
    const uint32_t payload = len - kChunkHeaderLen;
    if (header->chunk_len != payload) {
      return std::unexpected(fmt::format("tcp chunk_len mismatch: header={}, frame_len={} (payload {})",
                                         header->chunk_len, len, payload));
    }
    if (header->chunk_len == 0) return std::unexpected(std::string("tcp chunk_len is 0"));
    Bytes data = buffer.share(kFramePrefixAndHeaderLen, payload);
    auto handled = on_chunk(*header, data, deliver);
    buffer.consume(kFrameLenPrefix + len);
    if (!handled) return handled;
  }
  return {};
}

std::expected<void, std::string> TcpInboundAssembler::charge(uint64_t chunk_len) {
  if (inflight_bytes_ + chunk_len > max_inflight_bytes_) {
    return std::unexpected(fmt::format("tcp inflight bytes limit exceeded: buffered={} + new={} > max={}",
                                       inflight_bytes_, chunk_len, max_inflight_bytes_));
  }
  inflight_bytes_ += chunk_len;
  return {};
}

std::expected<void, std::string> TcpInboundAssembler::on_chunk(const ChunkHeader& h, const Bytes& chunk,
                                                               const DeliverMessage& deliver) {
  std::span<const std::byte> data = chunk.span();
  auto it = in_active_.find(h.seq);
  if (it == in_active_.end()) {
    if (h.offset != 0) return std::unexpected(fmt::format("tcp first chunk offset must be 0: got={}", h.offset));
    if (h.chunk_len == h.total_len) return deliver(chunk);
    if (in_active_.size() >= kMaxOpenInboundMessages) {
      return std::unexpected(fmt::format("tcp inflight msg limit exceeded: max={}", kMaxOpenInboundMessages));
    }
    if (auto ok = charge(h.chunk_len); !ok) return ok;
    // Room for this chunk only: the announced total is the peer's claim, not an allocation.
    InMsg msg{.buf = std::vector<std::byte>(data.begin(), data.end()), .total_len = h.total_len,
              .received = h.chunk_len};
    in_active_.emplace(h.seq, std::move(msg));
    return {};
  }
  InMsg& msg = it->second;
  if (h.total_len != msg.total_len) {
    return std::unexpected(fmt::format("tcp total_len changed for seq {}: old={}, new={}", h.seq,
                                       msg.total_len, h.total_len));
  }
  if (h.offset != msg.received) {
    return std::unexpected(fmt::format("tcp chunk out of order for seq {}: expected_offset={}, got_offset={}",
                                       h.seq, msg.received, h.offset));
  }
  if (auto ok = charge(h.chunk_len); !ok) return ok;
  const size_t needed = msg.buf.size() + data.size();
  if (needed > msg.buf.capacity()) {
    // Geometric growth, capped at the message's length.
    msg.buf.reserve(std::min<uint64_t>(msg.total_len, std::max<uint64_t>(needed, 2 * msg.buf.capacity())));
  }
  msg.buf.insert(msg.buf.end(), data.begin(), data.end());
  msg.received += h.chunk_len;
  if (msg.received < msg.total_len) return {};
  Bytes whole = Bytes::from_vector(std::move(msg.buf));
  inflight_bytes_ -= std::min(inflight_bytes_, msg.total_len);
  in_active_.erase(it);
  return deliver(std::move(whole));
}

}  // namespace communication_core::p2p::tcp
