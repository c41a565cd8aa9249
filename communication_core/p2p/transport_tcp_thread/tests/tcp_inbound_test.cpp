#include "communication_core/p2p/transport_tcp_thread/tcp_inbound.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "communication_core/p2p/transport_control/byte_order.h"

namespace communication_core::p2p::tcp {
namespace {

using varnok_framework::Bytes;
constexpr size_t kChunk = 65536;

std::vector<std::byte> frame(uint64_t seq, uint32_t total, uint32_t offset, std::string_view data) {
  auto prefix = tcp_chunk_frame_prefix(
      {.seq = seq, .total_len = total, .offset = offset, .chunk_len = static_cast<uint32_t>(data.size())});
  std::vector<std::byte> out(prefix.begin(), prefix.end());
  for (char c : data) out.push_back(static_cast<std::byte>(c));
  return out;
}

std::vector<std::byte> ping() { return std::vector<std::byte>(4); }

std::vector<std::byte> raw_len(uint32_t len) {
  std::vector<std::byte> out(4);
  store_be32(out.data(), len);
  return out;
}

std::vector<std::byte> concat(std::initializer_list<std::vector<std::byte>> pieces) {
  std::vector<std::byte> out;
  for (const auto& p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Collector {
  std::vector<std::string> messages;
  DeliverMessage fn() {
    return [this](Bytes b) -> std::expected<void, std::string> {
      messages.emplace_back(b.as_string_view());
      return {};
    };
  }
};

// Writes `stream` into one end of a socketpair and reads it back `step` bytes at a time, parsing as
// the reactor does.
std::expected<void, std::string> feed_through_socket(TcpInboundAssembler& a, Collector& c,
                                                     const std::vector<std::byte>& stream, size_t step) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  TcpReadBuffer buffer;
  std::expected<void, std::string> result;
  for (size_t sent = 0; sent < stream.size() && result; sent += step) {
    size_t n = std::min(step, stream.size() - sent);
    EXPECT_EQ(write(fds[0], stream.data() + sent, n), static_cast<ssize_t>(n));
    // A direct read may take less than what is waiting.
    for (size_t taken = 0; taken < n && result;) {
      auto space = buffer.prepare(65536);
      ssize_t got = read(fds[1], space.data(), std::min(space.size(), n - taken));
      EXPECT_GT(got, 0);
      if (got <= 0) return std::unexpected(std::string("socket read failed"));
      taken += static_cast<size_t>(got);
      buffer.commit(static_cast<size_t>(got));
      result = a.parse_frames(buffer, c.fn());
    }
  }
  close(fds[0]);
  close(fds[1]);
  if (result && !buffer.empty()) return std::unexpected(std::string("unparsed bytes left"));
  return result;
}

TEST(TcpInbound, InterleavedMessagesAndPingsAcrossOneByteReads) {
  auto stream = concat({frame(1, 6, 0, "abc"), ping(), frame(2, 4, 0, "wx"), frame(1, 6, 3, "def"),
                        frame(3, 2, 0, "ok"), ping(), frame(2, 4, 2, "yz")});
  for (size_t step : {size_t{1}, size_t{7}, stream.size()}) {
    TcpInboundAssembler a(kChunk);
    Collector c;
    ASSERT_TRUE(feed_through_socket(a, c, stream, step)) << step;
    EXPECT_EQ(c.messages, (std::vector<std::string>{"abcdef", "ok", "wxyz"})) << step;
    EXPECT_EQ(a.open_messages(), 0u);
    EXPECT_EQ(a.inflight_bytes(), 0u);
  }
}

TEST(TcpInbound, FrameAndReassemblyRefusals) {
  struct Case {
    std::string name;
    std::vector<std::byte> stream;
    std::string error;
  };
  auto bad_magic = frame(1, 2, 0, "ab");
  bad_magic[4] = std::byte{'X'};
  auto zero_chunk = frame(1, 2, 0, "");
  Case cases[] = {
      {"frame length 23", raw_len(23), "tcp frame too short: len=23 (min 24)"},
      {"frame above max", raw_len(kChunk + 25), "tcp frame length exceeds max: len=65561, max=65560"},
      {"magic", bad_magic, "tcp parse chunk header failed: p2p chunk magic mismatch"},
      {"chunk_len 0", zero_chunk, "tcp chunk_len is 0"},
      {"first chunk not at 0", frame(1, 9, 3, "abc"), "tcp first chunk offset must be 0: got=3"},
      {"offset repeats", concat({frame(1, 9, 0, "abc"), frame(1, 9, 0, "abc")}),
       "tcp chunk out of order for seq 1: expected_offset=3, got_offset=0"},
      {"offset skips", concat({frame(1, 9, 0, "abc"), frame(1, 9, 4, "abc")}),
       "tcp chunk out of order for seq 1: expected_offset=3, got_offset=4"},
      {"total changes", concat({frame(1, 9, 0, "abc"), frame(1, 8, 3, "abc")}),
       "tcp total_len changed for seq 1: old=9, new=8"},
  };
  for (const auto& c : cases) {
    TcpInboundAssembler a(kChunk);
    Collector col;
    auto r = feed_through_socket(a, col, c.stream, c.stream.size());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_TRUE(col.messages.empty()) << c.name;
  }
  // A frame whose header disagrees with its length.
  auto prefix = tcp_chunk_frame_prefix({.seq = 1, .total_len = 9, .offset = 0, .chunk_len = 2});
  auto mismatched = raw_len(27);
  mismatched.insert(mismatched.end(), prefix.begin() + 4, prefix.end());
  mismatched.resize(mismatched.size() + 3);
  TcpInboundAssembler a(kChunk);
  Collector col;
  TcpReadBuffer buffer;
  auto space = buffer.prepare(mismatched.size());
  std::copy(mismatched.begin(), mismatched.end(), space.begin());
  buffer.commit(mismatched.size());
  EXPECT_EQ(a.parse_frames(buffer, col.fn()).error(), "tcp chunk_len mismatch: header=2, frame_len=27 (payload 3)");
}

TEST(TcpInbound, OpenMessageLimitSparesSingleChunkMessages) {
  TcpInboundAssembler a(kChunk);
  Collector c;
  const Bytes one = Bytes::copy_from(std::string_view("x"));
  for (uint64_t seq = 1; seq <= kMaxOpenInboundMessages; ++seq) {
    ASSERT_TRUE(a.on_chunk({.seq = seq, .total_len = 2, .offset = 0, .chunk_len = 1}, one, c.fn()));
  }
  EXPECT_EQ(a.open_messages(), kMaxOpenInboundMessages);
  EXPECT_TRUE(a.on_chunk({.seq = 20000, .total_len = 1, .offset = 0, .chunk_len = 1}, one, c.fn()));
  EXPECT_EQ(c.messages.size(), 1u);
  auto refused = a.on_chunk({.seq = 20001, .total_len = 2, .offset = 0, .chunk_len = 1}, one, c.fn());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "tcp inflight msg limit exceeded: max=10000");
}

TEST(TcpInbound, AnnouncedSizeIsNotReservedAndBudgetBites) {
  // The protocol's own limit, with no lower cap: a 4 GiB message of the default 4 MiB chunks passes.
  EXPECT_EQ(TcpInboundAssembler::default_max_inflight_bytes(4194304), 4194304ull * 10000);
  EXPECT_GT(TcpInboundAssembler::default_max_inflight_bytes(4194304), uint64_t{0xffffffff});
  EXPECT_EQ(TcpInboundAssembler::default_max_inflight_bytes(65536), 65536ull * 10000);
  TcpInboundAssembler a(kChunk, 4 * kChunk);
  Collector c;
  const Bytes chunk = Bytes::from_vector(std::vector<std::byte>(kChunk));
  // A peer announcing 4 GiB messages: each open message holds what arrived, nothing more.
  const uint32_t huge = 0xffffffff;
  for (uint64_t seq = 1; seq <= 4; ++seq) {
    ASSERT_TRUE(a.on_chunk({.seq = seq, .total_len = huge, .offset = 0, .chunk_len = kChunk}, chunk, c.fn()));
  }
  EXPECT_EQ(a.inflight_bytes(), 4 * kChunk);
  auto refused = a.on_chunk({.seq = 1, .total_len = huge, .offset = kChunk, .chunk_len = 1}, chunk.slice(0, 1),
                            c.fn());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "tcp inflight bytes limit exceeded: buffered=262144 + new=1 > max=262144");
}

TEST(TcpInbound, SingleChunkMessageIsASliceOfTheReadBufferThatLaterReadsLeaveAlone) {
  TcpInboundAssembler a(kChunk);
  TcpReadBuffer buffer;
  std::vector<Bytes> held;
  DeliverMessage keep = [&](Bytes b) -> std::expected<void, std::string> {
    held.push_back(std::move(b));
    return {};
  };
  auto push = [&](const std::vector<std::byte>& bytes) {
    auto space = buffer.prepare(bytes.size());
    std::copy(bytes.begin(), bytes.end(), space.begin());
    buffer.commit(bytes.size());
  };
  auto first = frame(1, 5, 0, "hello");
  push(first);
  const std::byte* stored = buffer.unparsed().data();
  ASSERT_TRUE(a.parse_frames(buffer, keep));
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].data(), stored + kFramePrefixAndHeaderLen);  // no copy
  // Enough traffic to need the space again: the held message keeps its bytes.
  for (uint64_t seq = 2; seq < 200; ++seq) {
    push(frame(seq, 1000, 0, std::string(1000, static_cast<char>('a' + seq % 26))));
    ASSERT_TRUE(a.parse_frames(buffer, keep));
  }
  EXPECT_EQ(held[0].as_string_view(), "hello");
  for (uint64_t seq = 2; seq < 200; ++seq) {
    EXPECT_EQ(held[seq - 1].as_string_view(), std::string(1000, static_cast<char>('a' + seq % 26)));
  }
  // Once nothing is held, the storage is reused in place.
  held.clear();
  const size_t capacity = buffer.capacity();
  push(first);
  ASSERT_TRUE(a.parse_frames(buffer, [](Bytes) -> std::expected<void, std::string> { return {}; }));
  push(std::vector<std::byte>(buffer.capacity() - 8));
  EXPECT_EQ(buffer.capacity(), capacity);
}

TEST(TcpInbound, LargeChunksAreReadStraightIntoTheMessage) {
  constexpr size_t kBig = 1 << 20;
  TcpInboundAssembler a(kBig);
  Collector c;
  std::string whole(3 * kBig + 5, '\0');
  for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<char>('a' + i * 7 % 26);
  const auto total = static_cast<uint32_t>(whole.size());
  auto chunk = [&](uint32_t offset, size_t len) { return frame(7, total, offset, whole.substr(offset, len)); };
  // A single-chunk message between the chunks, and chunks ending mid-read.
  auto stream = concat({chunk(0, kBig), frame(8, 3, 0, "mid"), chunk(kBig, kBig), ping(), chunk(2 * kBig, kBig),
                        chunk(3 * kBig, 5)});
  for (size_t step : {size_t{100000}, size_t{65536 * 2 + 17}}) {  // each fits the socket buffer
    c.messages.clear();
    ASSERT_TRUE(feed_through_socket(a, c, stream, step)) << step;
    ASSERT_EQ(c.messages.size(), 2u);
    EXPECT_EQ(c.messages[0], "mid");
    EXPECT_TRUE(c.messages[1] == whole) << step;
    EXPECT_EQ(a.open_messages(), 0u);
    EXPECT_EQ(a.inflight_bytes(), 0u);
  }
}

TEST(TcpInbound, DirectReadKeepsTheMessageOpenAndTheBufferEmpty) {
  TcpInboundAssembler a(1 << 20);
  Collector c;
  TcpReadBuffer buffer;
  auto first = frame(1, 600000, 0, std::string(300000, 'x'));
  first.resize(kFramePrefixAndHeaderLen + 1000);  // only the start of the chunk has come
  auto space = buffer.prepare(first.size());
  std::copy(first.begin(), first.end(), space.begin());
  buffer.commit(first.size());
  ASSERT_TRUE(a.parse_frames(buffer, c.fn()));
  // An end of stream now is mid-frame: nothing is buffered but the message is open.
  EXPECT_TRUE(buffer.empty());
  EXPECT_TRUE(buffer.reading_direct());
  EXPECT_EQ(a.open_messages(), 1u);
  EXPECT_EQ(buffer.prepare(65536).size(), 299000u);
}

TEST(TcpInbound, MessageBlockGrowsWithoutLosingBytes) {
  InboundMessageBlock block;
  std::string expected;
  // Crosses from the heap to mapped pages and then remaps.
  for (size_t len : {size_t{1}, size_t{100000}, size_t{300000}, size_t{5000000}, size_t{3}}) {
    auto added = block.extend(len);
    ASSERT_TRUE(added);
    ASSERT_EQ(added->size(), len);
    for (size_t i = 0; i < len; ++i) (*added)[i] = static_cast<std::byte>('A' + (expected.size() + i) % 23);
    for (size_t i = 0; i < len; ++i) expected.push_back(static_cast<char>('A' + expected.size() % 23));
    EXPECT_EQ(block.size(), expected.size());
    EXPECT_LT(block.capacity() - block.size(), size_t{4096} * 16);  // nothing reserved ahead
  }
  Bytes frozen = std::move(block).freeze();
  EXPECT_TRUE(frozen.as_string_view() == expected);
  EXPECT_EQ(block.size(), 0u);
}

}  // namespace
}  // namespace communication_core::p2p::tcp
