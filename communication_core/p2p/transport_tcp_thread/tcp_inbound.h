// Inbound side of one TCP lane connection, as its reactor runs it: the read buffer, frame parsing
// (4-byte big-endian length, 0 = keepalive ping, then a "VKWS" chunk) and the reassembly of chunked
// messages with per-connection limits. Complete messages leave as one shared buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "communication_core/p2p/transport_control/wire_chunk.h"
#include "varnok_framework/bytes.h"

namespace communication_core::p2p::tcp {

inline constexpr size_t kMaxOpenInboundMessages = 10000;
// Ceiling of the bytes a connection may hold in partly received messages. The chunk-size-derived
// limit (chunk data size x 10000) is tens of GiB, so this cap is what actually bounds a peer.
inline constexpr uint64_t kMaxInflightBytesCap = uint64_t{1} << 30;

// Bytes received but not yet parsed. Frames are taken off the front without moving the rest, and a
// frame's bytes can be handed out as a shared slice of the storage without copying: storage that
// slices still reference is never written again (new reads go to fresh storage).
class TcpReadBuffer {
 public:
  explicit TcpReadBuffer(size_t initial_capacity = 8192);

  std::span<const std::byte> unparsed() const { return {base_ + start_, size()}; }
  size_t size() const { return filled_ - start_; }
  bool empty() const { return size() == 0; }
  size_t capacity() const { return capacity_; }
  // Free space of at least `min_free` bytes at the end, to read into; `commit` keeps what arrived.
  std::span<std::byte> prepare(size_t min_free);
  void commit(size_t n) { filled_ += n; }
  void consume(size_t n);
  // `len` unparsed bytes from `offset` as a shared slice of the storage.
  varnok_framework::Bytes share(size_t offset, size_t len) const { return block_.slice(start_ + offset, len); }

 private:
  void reallocate(size_t capacity);
  bool shared() const { return block_.use_count() > 1; }

  varnok_framework::Bytes block_;  // owns the storage
  std::byte* base_ = nullptr;
  size_t capacity_ = 0;
  size_t start_ = 0;   // [start_, filled_) holds unparsed bytes
  size_t filled_ = 0;
};

// Receives each complete message (a triplet); an error closes the connection.
using DeliverMessage = std::function<std::expected<void, std::string>(varnok_framework::Bytes)>;

class TcpInboundAssembler {
 public:
  TcpInboundAssembler(size_t chunk_data_bytes, uint64_t max_inflight_bytes);
  explicit TcpInboundAssembler(size_t chunk_data_bytes)
      : TcpInboundAssembler(chunk_data_bytes, default_max_inflight_bytes(chunk_data_bytes)) {}

  // min(chunk data size x 10000, 1 GiB)
  static uint64_t default_max_inflight_bytes(size_t chunk_data_bytes);

  // Parses every complete frame at the front of `buffer`; stops at a partial frame.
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
    std::vector<std::byte> buf;  // grows with the chunks, never beyond total_len
    uint64_t total_len;
    uint64_t received;
  };

  std::expected<void, std::string> charge(uint64_t chunk_len);

  size_t chunk_data_bytes_;
  uint64_t max_inflight_bytes_;
  std::unordered_map<uint64_t, InMsg> in_active_;
  uint64_t inflight_bytes_ = 0;
};

}  // namespace communication_core::p2p::tcp
