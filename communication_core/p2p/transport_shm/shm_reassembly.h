// Puts chunked shared-memory messages back together, one assembler per receive loop. Chunks are
// keyed by (publisher, sequence). A sender publishes one message at a time per mailbox, so a new
// message's first chunk from a publisher that still has an incomplete one means that one was
// abandoned (its sender gave up after "would block"); it is dropped then instead of lingering.
// Messages are put together in blocks of the loop's receive buffers, which come back for reuse.
#pragma once

#include "communication_core/p2p/transport_shm/shm_receive_buffers.h"
#include "communication_core/shm_ipc/config.h"
#include "varnok_framework/bytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

namespace communication_core::p2p::shm {

inline constexpr size_t kShmMaxInflightMsgs = 10000;
// Messages from this size on do not stay in the cache on their way through, so both ends copy them
// with non-temporal stores (no read of each line before it is overwritten, no pulling it out of the
// other end's cache). Smaller ones keep ordinary stores: between CPUs that share a cache, they pass
// through it.
inline constexpr uint64_t kShmStreamingMessageMin = uint64_t{8} << 20;
inline constexpr uint64_t kShmMaxInflightBytes = 10485760000ULL;

class ShmReassembler {
 public:
  // One sample's payload (a chunk frame). Returns the message this chunk completed, if any.
  // Bad or inconsistent chunks are logged and drop their message.
  std::optional<varnok_framework::Bytes> on_chunk(const varnok_shm_ipc::UniqueId& origin,
                                                  std::span<const std::byte> frame);

  size_t inflight_messages() const { return entries_.size(); }
  uint64_t buffered_bytes() const { return buffered_; }
  const ShmReceiveBuffers& buffers() const { return *buffers_; }

 private:
  struct Key {
    varnok_shm_ipc::UniqueId origin;
    uint64_t seq = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept {
      return std::hash<varnok_shm_ipc::UniqueId>()(k.origin) ^ (k.seq * 0x9e3779b97f4a7c15ULL);
    }
  };
  struct Entry {
    ShmReceiveBlock buf;  // holds total_len bytes
    uint64_t total_len = 0;
    uint64_t next_offset = 0;  // bytes received so far
  };

  void drop(const Key& key);

  std::shared_ptr<ShmReceiveBuffers> buffers_ = ShmReceiveBuffers::create();

  std::unordered_map<Key, Entry, KeyHash> entries_;
  // The incomplete message of each publisher.
  std::unordered_map<varnok_shm_ipc::UniqueId, uint64_t> open_seq_;
  uint64_t buffered_ = 0;
};

}  // namespace communication_core::p2p::shm
