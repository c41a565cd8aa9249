// Test helpers: messages cut into samples of at most 1 MiB payload behind a 24-byte header, sent
// with back-pressure (wait for room instead of failing) and put back together on receipt.
#pragma once

#include "communication_core/shm_ipc/node.h"

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

namespace shm_ipc_test {

using namespace varnok_shm_ipc;

constexpr size_t kChunk = 1 << 20;
constexpr size_t kHeader = 24;

struct ChunkHeader {
  std::uint64_t seq;
  std::uint64_t total;
  std::uint64_t offset;
};

// Returns false when the receiver made no room for 10 s.
inline bool send_message(Publisher& pub, Notifier* notifier, std::uint64_t seq,
                         const std::vector<std::byte>& msg) {
  size_t offset = 0;
  do {
    size_t len = std::min(kChunk, msg.size() - offset);
    for (;;) {
      auto sample = pub.loan_uninit(kHeader + len);
      if (!sample) return false;
      ChunkHeader h{seq, msg.size(), offset};
      std::memcpy(sample->payload().data(), &h, kHeader);
      if (len != 0) std::memcpy(sample->payload().data() + kHeader, msg.data() + offset, len);
      auto sent = pub.send(std::move(*sample));
      if (!sent) return false;
      if (*sent > 0) break;
      // Would block: wake the receiver and wait until it has taken something.
      if (notifier != nullptr) (void)notifier->notify();
      if (!pub.wait_for_room(std::chrono::seconds(10))) return false;
    }
    offset += len;
  } while (offset < msg.size());
  if (notifier != nullptr) (void)notifier->notify();
  return true;
}

class Reassembler {
 public:
  // Feeds one sample; returns a complete message when this sample finished one.
  std::optional<std::vector<std::byte>> feed(const Sample& s) {
    ChunkHeader h{};
    std::memcpy(&h, s.payload().data(), kHeader);
    auto& buf = partial_[h.seq];
    if (h.offset == 0) buf.reserve(h.total);
    buf.insert(buf.end(), s.payload().begin() + kHeader, s.payload().end());
    if (buf.size() < h.total) return std::nullopt;
    auto out = std::move(buf);
    partial_.erase(h.seq);
    return out;
  }

 private:
  std::map<std::uint64_t, std::vector<std::byte>> partial_;
};

// Receives one complete message, waiting in the wait set; nullopt after `timeout`.
inline std::optional<std::vector<std::byte>> receive_message(Subscriber& sub, Listener& listener,
                                                             WaitSet& ws, Reassembler& re,
                                                             std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (;;) {
      auto s = sub.receive();
      if (!s || !*s) break;
      if (auto msg = re.feed(**s)) return msg;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    (void)ws.wait(std::chrono::milliseconds(100));
    (void)listener.try_wait_all();
  }
}

inline PubSubSettings mailbox_settings() { return PubSubSettings{1024, 1, 256, 128}; }
inline EventSettings mailbox_event_settings() { return EventSettings{1024, 1, 256}; }
inline PublisherSettings sender_settings() { return PublisherSettings{128, kChunk + kHeader}; }

inline std::vector<std::byte> pattern_bytes(size_t n, std::uint32_t salt) {
  std::vector<std::byte> out(n);
  std::uint32_t x = salt * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<std::byte>(x >> 24);
  }
  return out;
}

}  // namespace shm_ipc_test
