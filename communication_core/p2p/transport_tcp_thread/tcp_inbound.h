// Inbound side of one TCP lane connection, as its reactor runs it: the read buffer, frame parsing
// (4-byte big-endian length, 0 = keepalive ping, then a "VKWS" chunk) and the reassembly of chunked
// messages with per-connection limits. Complete messages leave as one shared buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <unordered_map>

#include "communication_core/p2p/transport_control/wire_chunk.h"
#include "varnok_framework/bytes.h"

namespace communication_core::p2p::tcp {

inline constexpr size_t kMaxOpenInboundMessages = 10000;

// Free space kept after a partial frame, so that reading the rest of it never moves it again.
inline constexpr size_t kReadBufferHeadroom = 65536;
// A partial chunk of a multi-chunk message with at least this much still to come is read straight
// into the message instead of through the read buffer.
inline constexpr size_t kDirectReadMin = 65536;

// Bytes received but not yet parsed. Frames are taken off the front without moving the rest, and a
// frame's bytes can be handed out as a shared slice of the storage without copying: storage that
// slices still reference is never written again (new reads go to fresh storage).
// While a direct read is set, received bytes go into its target instead (the rest of one chunk).
class TcpReadBuffer {
 public:
  explicit TcpReadBuffer(size_t initial_capacity = 8192);

  std::span<const std::byte> unparsed() const { return {base_ + start_, size()}; }
  size_t size() const { return filled_ - start_; }
  bool empty() const { return size() == 0; }
  size_t capacity() const { return capacity_; }
  // Space to read into: what is left of the direct target, else free space of at least `min_free`
  // bytes at the end. `commit` keeps what arrived.
  std::span<std::byte> prepare(size_t min_free);
  void commit(size_t n) {
    if (direct_.empty()) {
      filled_ += n;
    } else {
      direct_ = direct_.subspan(n);
    }
  }
  void consume(size_t n);
  // Room for a frame of `frame_len` bytes starting at the front, and headroom after it.
  void reserve_frame(size_t frame_len);
  // The next `target.size()` received bytes go to `target`; the buffer must be empty.
  void read_into(std::span<std::byte> target) { direct_ = target; }
  bool reading_direct() const { return !direct_.empty(); }
  // `len` unparsed bytes from `offset` as a shared slice of the storage.
  varnok_framework::Bytes share(size_t offset, size_t len) const { return block_.slice(start_ + offset, len); }

 private:
  void reallocate(size_t capacity);
  // Whether a handed-out slice still references the storage; when none does, also orders what the
  // slices' holders read before they let go ahead of the writes that reuse it.
  bool shared() const;

  varnok_framework::Bytes block_;  // owns the storage
  std::byte* base_ = nullptr;
  size_t capacity_ = 0;
  size_t start_ = 0;   // [start_, filled_) holds unparsed bytes
  size_t filled_ = 0;
  std::span<std::byte> direct_;
};

// The memory of one message under reassembly, sized to what has arrived, not to what the peer
// announced. Past a small size it is anonymous pages that grow by remapping, so growth never copies
// bytes or zero-fills ahead; small blocks stay on the heap to keep the number of mappings bounded.
class InboundMessageBlock {
 public:
  InboundMessageBlock() = default;
  InboundMessageBlock(InboundMessageBlock&& other) noexcept { swap(other); }
  InboundMessageBlock& operator=(InboundMessageBlock&& other) noexcept {
    InboundMessageBlock(std::move(other)).swap(*this);
    return *this;
  }
  ~InboundMessageBlock() { release(data_, capacity_, mapped_); }

  // Appends `n` uninitialised bytes and returns them.
  std::expected<std::span<std::byte>, std::string> extend(size_t n);
  size_t size() const { return size_; }
  // Bytes of memory held (a page multiple once mapped).
  size_t capacity() const { return capacity_; }
  // The bytes as a shared buffer that frees them when its last copy goes.
  varnok_framework::Bytes freeze() &&;

 private:
  static void release(std::byte* data, size_t capacity, bool mapped);
  void swap(InboundMessageBlock& other) noexcept;

  std::byte* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool mapped_ = false;
};

// Receives each complete message (a triplet); an error closes the connection.
using DeliverMessage = std::function<std::expected<void, std::string>(varnok_framework::Bytes)>;

class TcpInboundAssembler {
 public:
  TcpInboundAssembler(size_t chunk_data_bytes, uint64_t max_inflight_bytes);
  explicit TcpInboundAssembler(size_t chunk_data_bytes)
      : TcpInboundAssembler(chunk_data_bytes, default_max_inflight_bytes(chunk_data_bytes)) {}

  // The protocol's limit, chunk data size x 10000: every legal message fits. Memory is bounded by
  // what has arrived, never by what a peer announces.
  static uint64_t default_max_inflight_bytes(size_t chunk_data_bytes);

  // Parses every complete frame at the front of `buffer`; stops at a partial frame. A large partial
  // chunk of a multi-chunk message is finished by a direct read into the message (see
  // TcpReadBuffer::read_into), which the next call completes.
  std::expected<void, std::string> parse_frames(TcpReadBuffer& buffer, const DeliverMessage& deliver);

  // One parsed chunk; chunks of different messages may interleave, within one message they must
  // arrive in offset order without gaps.
  // A single-chunk message is delivered as `data` itself.
  std::expected<void, std::string> on_chunk(const ChunkHeader& header, const varnok_framework::Bytes& data,
                                            const DeliverMessage& deliver);

  size_t open_messages() const { return in_active_.size(); }
  uint64_t inflight_bytes() const { return inflight_bytes_; }
  uint64_t max_inflight_bytes() const { return max_inflight_bytes_; }

 private:
  struct InMsg {
    InboundMessageBlock buf;  // grows with the chunks, never beyond total_len
    uint64_t total_len;
    uint64_t received;
  };
  // A chunk whose bytes are still arriving by direct read.
  struct DirectChunk {
    uint64_t seq;
    uint32_t len;
  };

  bool is_single_chunk(const ChunkHeader& h) const {
    return h.chunk_len == h.total_len && h.offset == 0 && !in_active_.contains(h.seq);
  }
  std::expected<void, std::string> charge(uint64_t chunk_len);
  // Checks and charges a chunk of a multi-chunk message and returns where its bytes go.
  std::expected<std::span<std::byte>, std::string> open_chunk(const ChunkHeader& h);
  // Counts a chunk whose bytes are in place; delivers the message when it is whole.
  std::expected<void, std::string> close_chunk(uint64_t seq, uint32_t len, const DeliverMessage& deliver);

  size_t chunk_data_bytes_;
  uint64_t max_inflight_bytes_;
  std::unordered_map<uint64_t, InMsg> in_active_;
  uint64_t inflight_bytes_ = 0;
  std::optional<DirectChunk> direct_;
};

}  // namespace communication_core::p2p::tcp
