// Small helpers shared by the writer and reactor tests: socket pairs, message bodies, a stream
// splitter that lists the frames a writer produced, and a metrics recorder.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "communication_core/p2p/transport_control/byte_order.h"
#include "communication_core/p2p/transport_control/wire_chunk.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_metrics.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_reactor_handle.h"
#include "varnok_framework/bytes.h"

namespace communication_core::p2p::tcp::testing {

using varnok_framework::Bytes;

inline void set_nonblocking(int fd) { ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0); }

// A connected stream socket pair, both ends non-blocking.
inline std::pair<TcpFd, TcpFd> socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  return {TcpFd(fds[0]), TcpFd(fds[1])};
}

// Deterministic content: byte i of message `tag` is (tag * 31 + i) mod 251.
inline std::string pattern(uint64_t tag, size_t len) {
  std::string s(len, '\0');
  for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>((tag * 31 + i) % 251);
  return s;
}

// `body` cut into parts at `cuts`, with an empty part thrown in to be stepped over.
inline std::vector<Bytes> split_parts(const std::string& body, std::vector<size_t> cuts) {
  std::vector<Bytes> parts;
  size_t start = 0;
  cuts.push_back(body.size());
  for (size_t cut : cuts) {
    parts.push_back(Bytes::copy_from(std::string_view(body).substr(start, cut - start)));
    if (parts.size() == 1) parts.push_back(Bytes());
    start = cut;
  }
  return parts;
}

inline TcpSendItem item_of(std::vector<Bytes> parts) {
  uint64_t total = 0;
  for (const auto& p : parts) total += p.size();
  return TcpSendItem{.parts = std::move(parts), .total_len = total, .enqueued_at = TcpClock::now()};
}

// Everything readable on `fd` right now, appended to `out`.
inline size_t drain_into(int fd, std::string& out, size_t max = SIZE_MAX) {
  size_t got = 0;
  char buf[65536];
  while (got < max) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - got));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    got += static_cast<size_t>(n);
  }
  return got;
}

struct Frame {
  bool ping = false;
  ChunkHeader header;
};

// Splits a complete byte stream into its frames.
inline std::vector<Frame> split_frames(std::string_view stream) {
  std::vector<Frame> frames;
  size_t pos = 0;
  while (pos + 4 <= stream.size()) {
    const auto* p = reinterpret_cast<const std::byte*>(stream.data() + pos);
    const uint32_t len = load_be32(p);
    if (len == 0) {
      frames.push_back({.ping = true, .header = {}});
      pos += 4;
      continue;
    }
    EXPECT_GE(len, kChunkHeaderLen);
    EXPECT_LE(pos + 4 + len, stream.size());
    auto header = parse_chunk_header(std::span<const std::byte, kChunkHeaderLen>(p + 4, kChunkHeaderLen));
    EXPECT_TRUE(header.has_value());
    if (!header) break;
    EXPECT_EQ(header->chunk_len, len - kChunkHeaderLen);
    frames.push_back({.header = *header});
    pos += 4 + len;
  }
  EXPECT_EQ(pos, stream.size()) << "trailing partial frame";
  return frames;
}

class RecordingMetrics final : public TcpThreadMetrics {
 public:
  void record_transport_sample(std::string_view metric, std::string_view lane, uint64_t bytes,
                               uint64_t messages) override {
    std::lock_guard lock(mu);
    transport.emplace_back(std::string(metric), std::string(lane), bytes, messages);
  }
  void record_latency_sample(std::string_view metric, std::string_view lane, int64_t micros) override {
    std::lock_guard lock(mu);
    if (micros > 0) latency.emplace_back(std::string(metric), std::string(lane));
  }
  // Sum of (bytes, messages, samples) of one transport metric.
  std::tuple<uint64_t, uint64_t, size_t> totals(std::string_view metric) {
    std::lock_guard lock(mu);
    uint64_t bytes = 0, messages = 0;
    size_t samples = 0;
    for (const auto& [m, lane, b, n] : transport) {
      if (m != metric) continue;
      bytes += b;
      messages += n;
      ++samples;
    }
    return {bytes, messages, samples};
  }

  std::mutex mu;
  std::vector<std::tuple<std::string, std::string, uint64_t, uint64_t>> transport;
  std::vector<std::pair<std::string, std::string>> latency;
};

}  // namespace communication_core::p2p::tcp::testing
