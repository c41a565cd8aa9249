#include "communication_core/p2p/transport_tcp_thread/tcp_writer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>
#include <random>

#include "communication_core/p2p/transport_tcp_thread/tcp_inbound.h"
#include "communication_core/p2p/transport_tcp_thread/tests/tcp_test_support.h"

namespace communication_core::p2p::tcp {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The writer's socket; records readiness requests and can cut writes short at chosen lengths.
class SocketTarget final : public TcpWriteTarget {
 public:
  explicit SocketTarget(int fd) : fd_(fd) {}
  int fd() const override { return fd_; }
  ssize_t send_slices(std::span<const iovec> slices) override {
    if (write_limits.empty()) return TcpWriteTarget::send_slices(slices);
    size_t limit = write_limits[next_limit++ % write_limits.size()];
    if (limit == 0) {
      errno = EAGAIN;
      return -1;
    }
    std::vector<iovec> cut;
    for (const iovec& s : slices) {
      if (limit == 0) break;
      cut.push_back({s.iov_base, std::min(s.iov_len, limit)});
      limit -= cut.back().iov_len;
    }
    return TcpWriteTarget::send_slices(cut);
  }
  std::vector<size_t> write_limits;  // cycled; 0 would block; empty: no cutting
  size_t next_limit = 0;
  std::expected<void, std::string> set_writable_interest(bool writable) override {
    armed = writable;
    ++rearms;
    return {};
  }
  bool armed = false;
  int rearms = 0;

 private:
  int fd_;
};

struct WriterRig {
  explicit WriterRig(TcpLane lane, size_t chunk = 65536)
      : pair(socket_pair()), target(pair.first.get()), out(lane, chunk, TcpClock::now()),
        ctx{target, "peer-b", &metrics}, chunk_size(chunk) {}

  std::expected<bool, std::string> call(bool event_driven = false) {
    return handle_reactor_writable(out, ctx, TcpClock::now(), event_driven);
  }
  // Calls the writer and drains the reader (at most `read_step` bytes per round) until all is out.
  void drive(size_t read_step = SIZE_MAX) {
    for (int rounds = 0; !out.idle() || std::holds_alternative<PingWrite>(out.pending_write); ++rounds) {
      ASSERT_LT(rounds, 1000000);
      auto r = call();
      ASSERT_TRUE(r) << r.error();
      if (auto* c = std::get_if<PendingChunkWrite>(&out.pending_write)) {
        (c->written < kFramePrefixAndHeaderLen ? pending_in_header : pending_in_data) = true;
      }
      drain_into(pair.second.get(), stream, read_step);
    }
    drain_into(pair.second.get(), stream);
  }
  // The messages the stream carries, reassembled by the reactor's own reader.
  std::vector<std::string> reassemble() {
    TcpInboundAssembler assembler(chunk_size);
    TcpReadBuffer buffer;
    auto space = buffer.prepare(stream.size());
    std::memcpy(space.data(), stream.data(), stream.size());
    buffer.commit(stream.size());
    std::vector<std::string> messages;
    auto ok = assembler.parse_frames(buffer, [&](Bytes b) -> std::expected<void, std::string> {
      messages.emplace_back(b.as_string_view());
      return {};
    });
    EXPECT_TRUE(ok) << ok.error();
    EXPECT_TRUE(buffer.empty());
    return messages;
  }

  std::pair<TcpFd, TcpFd> pair;
  SocketTarget target;
  RecordingMetrics metrics;
  TcpOutbound out;
  TcpWriterContext ctx;
  size_t chunk_size;
  std::string stream;
  bool pending_in_header = false;
  bool pending_in_data = false;
};

TEST(TcpWriter, ChunkSizesOffsetsAndInterleaving) {
  struct Case {
    std::string name;
    TcpLane lane;
    size_t chunk;
    std::vector<size_t> sizes;
    // (seq, offset, chunk_len) of every frame, in stream order
    std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> frames;
  };
  const size_t MiB = 1 << 20;
  const Case cases[] = {
      {"10 MiB in 4 MiB chunks", TcpLane::Bulk0, 4 * MiB, {10 * MiB},
       {{1, 0, 4 * MiB}, {1, 4 * MiB, 4 * MiB}, {1, 8 * MiB, 2 * MiB}}},
      {"two bulk messages alternate", TcpLane::Bulk1, 65536, {150000, 140000},
       {{1, 0, 65536}, {2, 0, 65536}, {1, 65536, 65536}, {2, 65536, 65536}, {1, 131072, 18928},
        {2, 131072, 8928}}},
      {"exact multiple and one byte", TcpLane::Control2, 65536, {131072, 1},
       {{1, 0, 65536}, {2, 0, 1}, {1, 65536, 65536}}},
  };
  for (const auto& c : cases) {
    WriterRig rig(c.lane, c.chunk);
    std::vector<std::string> bodies;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      bodies.push_back(pattern(i + 1, c.sizes[i]));
      ASSERT_TRUE(rig.out.accept(item_of(split_parts(bodies.back(), {c.sizes[i] / 3, c.sizes[i] / 2}))));
    }
    rig.drive();
    std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> seen;
    uint64_t frame_bytes = 0;
    for (const auto& f : split_frames(rig.stream)) {
      ASSERT_FALSE(f.ping) << c.name;
      seen.emplace_back(f.header.seq, f.header.offset, f.header.chunk_len);
      frame_bytes += 4 + 24 + f.header.chunk_len;
    }
    EXPECT_EQ(seen, c.frames) << c.name;
    auto messages = rig.reassemble();
    std::sort(messages.begin(), messages.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
    std::sort(bodies.begin(), bodies.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
    EXPECT_EQ(messages, bodies) << c.name;
    // Every submitted byte is counted once, and every message once.
    auto [bytes, msgs, samples] = rig.metrics.totals("socket_submitted");
    EXPECT_EQ(bytes, frame_bytes) << c.name;
    EXPECT_EQ(msgs, c.sizes.size()) << c.name;
    EXPECT_TRUE(rig.out.out_msgs.empty() && rig.out.send_order.empty()) << c.name;
    EXPECT_FALSE(rig.target.armed) << c.name;
  }
}

TEST(TcpWriter, ControlLaneBatchesUpToTheBudgetThenArmsWritable) {
  WriterRig rig(TcpLane::Control0);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(rig.out.accept(item_of({Bytes::copy_from(pattern(i, 100))})));
  auto first = rig.call();
  ASSERT_TRUE(first && *first);
  // One vectored write of 32 frames, then the budget ends the call with writable readiness on.
  auto [bytes, msgs, samples] = rig.metrics.totals("socket_submitted");
  EXPECT_EQ(samples, 32u + 1u);  // one bytes sample for the write, 32 message samples
  EXPECT_EQ(bytes, 32u * 128u);
  EXPECT_EQ(rig.out.out_msgs.size(), 8u);
  EXPECT_TRUE(rig.target.armed);
  ASSERT_TRUE(rig.call());
  EXPECT_TRUE(rig.out.idle());
  EXPECT_FALSE(rig.target.armed);
  drain_into(rig.pair.second.get(), rig.stream);
  auto messages = rig.reassemble();
  ASSERT_EQ(messages.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(messages[i], pattern(i, 100));
}

TEST(TcpWriter, PartialWritesResumeInsideHeadersAndData) {
  // Writes cut short at many points (inside prefixes, headers and data, and between chunks); the
  // stream must still carry every message intact.
  WriterRig rig(TcpLane::Control1);
  rig.target.write_limits = {3, 29, 1, 100, 27, 28, 56, 1000, 5, 4000, 17};
  std::mt19937 rng(7);
  std::vector<std::string> bodies;
  for (int i = 0; i < 300; ++i) {
    bodies.push_back(pattern(i, 1 + rng() % 3000));
    const size_t len = bodies.back().size();
    ASSERT_TRUE(rig.out.accept(item_of(split_parts(bodies.back(), {len / 4, len / 2}))));
  }
  rig.drive();
  EXPECT_EQ(rig.reassemble(), bodies);
  EXPECT_TRUE(rig.pending_in_header);
  EXPECT_TRUE(rig.pending_in_data);
}

TEST(TcpWriter, ShortWriteLeavesOnePendingFrameAndRequeuesTheRest) {
  struct Case {
    size_t cut;  // bytes the one write takes; frames are 40 bytes (28 + 12)
    std::optional<std::pair<uint64_t, uint64_t>> pending;  // (seq, written)
    std::deque<uint64_t> send_order;
  };
  const Case cases[] = {
      {10, {{1, 10}}, {2, 3, 4}},  // inside the first header
      {30, {{1, 30}}, {2, 3, 4}},  // inside the first chunk's data
      {40, std::nullopt, {2, 3, 4}},
      {50, {{2, 10}}, {3, 4}},
      {80, std::nullopt, {3, 4}},
  };
  for (const auto& c : cases) {
    WriterRig rig(TcpLane::Control0);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(rig.out.accept(item_of({Bytes::copy_from(pattern(i, 12))})));
    rig.target.write_limits = {c.cut, 0};
    ASSERT_TRUE(rig.call());
    auto* pending = std::get_if<PendingChunkWrite>(&rig.out.pending_write);
    ASSERT_EQ(pending != nullptr, c.pending.has_value()) << c.cut;
    if (pending) {
      EXPECT_EQ(std::make_pair(pending->seq, pending->written), *c.pending) << c.cut;
    }
    EXPECT_EQ(rig.out.send_order, c.send_order) << c.cut;
    // A short write ends the call at once; only a write that would block marks the socket blocked.
    EXPECT_EQ(rig.out.write_blocked, !pending) << c.cut;
    EXPECT_TRUE(rig.target.armed);
    rig.target.write_limits.clear();
    rig.drive();
    EXPECT_EQ(rig.reassemble(),
              (std::vector<std::string>{pattern(0, 12), pattern(1, 12), pattern(2, 12), pattern(3, 12)}))
        << c.cut;
  }
}

TEST(TcpWriter, WouldBlockLeavesTheQueueAsItWasUntilWritable) {
  WriterRig rig(TcpLane::Control0);
  // Fill the socket completely.
  std::string junk(65536, 'j');
  size_t filled = 0;
  for (ssize_t n; (n = ::send(rig.pair.first.get(), junk.data(), junk.size(), MSG_NOSIGNAL)) > 0;) filled += n;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.out.accept(item_of({Bytes::copy_from(pattern(i, 10))})));
  auto r = rig.call(true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(rig.out.send_order, (std::deque<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(std::holds_alternative<IdleWrite>(rig.out.pending_write));
  EXPECT_TRUE(rig.out.write_blocked);
  EXPECT_TRUE(rig.target.armed);
  // Event-driven: room alone does not make it write; the writable event does.
  std::string skipped;
  drain_into(rig.pair.second.get(), skipped, filled);
  ASSERT_EQ(skipped.size(), filled);
  ASSERT_TRUE(rig.call(true));
  EXPECT_EQ(rig.out.send_order.size(), 3u);
  rig.out.write_blocked = false;  // what a writable event does
  ASSERT_TRUE(rig.call(true));
  rig.drive();
  EXPECT_EQ(rig.reassemble(), (std::vector<std::string>{pattern(0, 10), pattern(1, 10), pattern(2, 10)}));
}

TEST(TcpWriter, PingOnlyWhenDueAndReadinessOnlyForIt) {
  WriterRig rig(TcpLane::Bulk0);
  // Not due: nothing written, no readiness asked.
  auto r = rig.call();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(rig.target.rearms, 0);
  // Due by the clock but not yet by the caller's `now`: readiness is asked for the ping.
  rig.out.keepalive_deadline = TcpClock::now() - 1s;
  ASSERT_TRUE(handle_reactor_writable(rig.out, rig.ctx, rig.out.keepalive_deadline - 1s, false));
  EXPECT_TRUE(rig.target.armed);
  // Written once due, readiness dropped again, deadline moved 5 s ahead.
  r = rig.call();
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE(rig.target.armed);
  EXPECT_GT(rig.out.keepalive_deadline, TcpClock::now() + 4s);
  drain_into(rig.pair.second.get(), rig.stream);
  EXPECT_EQ(rig.stream, std::string(4, '\0'));
  EXPECT_EQ(std::get<0>(rig.metrics.totals("socket_submitted")), 0u);  // pings are not counted
}

TEST(TcpWriter, PeerGoneFailsWithoutSignal) {
  WriterRig rig(TcpLane::Control3);
  rig.pair.second.reset();
  ASSERT_TRUE(rig.out.accept(item_of({Bytes::copy_from(std::string_view("x"))})));
  auto r = rig.call();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tcp reactor batched write failed: lane=control3, peer=peer-b, err=Broken pipe");
  rig.out.keepalive_deadline = TcpClock::now() - 1s;
  rig.out.send_order.clear();
  r = rig.call();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tcp reactor keepalive failed: lane=control3, peer=peer-b, err=Broken pipe");
}

TEST(TcpWriter, ItemsTheChunkHeaderCannotCarryAreDropped) {
  TcpOutbound out(TcpLane::Control0, 65536, TcpClock::now());
  EXPECT_FALSE(out.accept(TcpSendItem{.parts = {}, .total_len = 4294967296ull, .enqueued_at = {}}));
  EXPECT_FALSE(out.accept(TcpSendItem{.parts = {}, .total_len = 0, .enqueued_at = {}}));
  EXPECT_TRUE(out.accept(item_of({Bytes::copy_from(std::string_view("ok"))})));
  EXPECT_EQ(out.send_order, (std::deque<uint64_t>{1}));
}

}  // namespace
}  // namespace communication_core::p2p::tcp
