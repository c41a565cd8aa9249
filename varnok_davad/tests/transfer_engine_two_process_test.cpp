// The library's transfer engine between two processes, each a node over the real
// libvarnok_davad_core on a real etcd with a P2P transfer engine, driven by the module's facade that
// leases the local side of every transfer, and a local segment: this test
// writes its bytes into the peer's segment and reads the peer's bytes back through its engine's
// peer RPC fallback, copies locally, and has the peer's engine write into its segment; every byte
// is checked. Both sides then drop engine, module and cluster manager with no handle and no lease
// left.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "testing/etcd_server.h"
#include "testing/poll.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "varnok_davad/tests/transfer_segment_node.h"

namespace {

namespace cr = varnok_davad_contract::closed_runtime;
using namespace std::chrono_literals;
using varnok_davad_testing::segment_pattern;
using varnok_testing::eventually;
using varnok_testing::read_file;

constexpr std::size_t kSegment = 64 * 1024;
constexpr std::size_t kChunk = 4096;
constexpr std::uint8_t kSeedA = 1;
constexpr std::uint8_t kSeedB = 2;

// Where `what` differs from the pattern of `seed`, or nothing.
std::optional<std::size_t> first_mismatch(std::span<const std::uint8_t> what, std::uint8_t seed) {
  for (std::size_t i = 0; i < what.size(); ++i) {
    if (what[i] != segment_pattern(seed, i)) return i;
  }
  return std::nullopt;
}

TEST(TransferEngineTwoProcess, BytesMoveBothWaysThroughTheFallbackAndEverythingIsDropped) {
  auto& etcd = varnok_testing::shared_etcd();
  const std::string cluster =
      fmt::format("transfer-two-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
  varnok_testing::TempDir dir("varnok-transfer-two");
  const std::string peer_log = (dir.path() / "peer.log").string();
  const std::string go_file = (dir.path() / "go").string();
  auto peer = varnok_testing::ChildProcess::spawn({TRANSFER_PEER_BIN, etcd.endpoint(), cluster, "node-b", go_file}, {},
                                                  peer_log);

  auto rt = varnok_framework::Runtime::create({.name = "transfer-two", .worker_threads = 2});
  auto started = varnok_davad_testing::DavadNode::start(rt, etcd.endpoint(), cluster, "node-a");
  ASSERT_TRUE(started) << started.error();
  auto& node = **started;
  auto made = varnok_davad_testing::TransferSegmentNode::start(rt, node, kSegment, kSeedA);
  ASSERT_TRUE(made) << made.error();
  auto& a = **made;

  ASSERT_TRUE(eventually([&] { return read_file(peer_log).find("ready") != std::string::npos || !peer.running(); }, 60s));
  const std::string log = read_file(peer_log);
  const auto at = log.find("ready base=");
  ASSERT_NE(at, std::string::npos) << log;
  const std::uint64_t b_base = std::stoull(log.substr(at + 11));
  ASSERT_TRUE(eventually([&] { return node.module()->peek_p2p_link_state("node-b") == cr::TransferLinkP2pState::Direct; },
                         60s));

  // A -> B: the first chunk of A into B at offset 8 KiB, then read back from there.
  auto wrote = a.transfer("node-b", false, a.base(), b_base + 8192, kChunk);
  ASSERT_TRUE(wrote) << wrote.error();
  EXPECT_TRUE(wrote->remote_transfer);
  EXPECT_FALSE(wrote->used_fast_path);
  ASSERT_TRUE(a.transfer("node-b", true, b_base + 8192, a.base() + 16384, kChunk));
  EXPECT_EQ(first_mismatch(a.bytes().subspan(16384, kChunk), kSeedA), std::nullopt);

  // B -> A: B's own first chunk, as B filled it.
  ASSERT_TRUE(a.transfer("node-b", true, b_base, a.base() + 32768, kChunk));
  EXPECT_EQ(first_mismatch(a.bytes().subspan(32768, kChunk), kSeedB), std::nullopt);

  // A local copy inside A's segment; one that runs past its end is refused whole.
  auto copied = a.transfer(std::nullopt, false, a.base(), a.base() + 49152, kChunk);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_FALSE(copied->remote_transfer);
  EXPECT_EQ(first_mismatch(a.bytes().subspan(49152, kChunk), kSeedA), std::nullopt);
  auto past_end = a.transfer(std::nullopt, false, a.base(), a.base() + kSegment - 100, kChunk);
  ASSERT_FALSE(past_end);
  EXPECT_NE(past_end.error().find("local copy range outside the registered local segment"), std::string::npos);
  // The peer refuses a read outside its segment; the error comes back through both libraries.
  auto refused = a.transfer("node-b", true, b_base + kSegment, a.base(), 16);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("is outside the segment"), std::string::npos) << refused.error();

  // The peer's engine writes B's first chunk into A at offset 40000.
  {
    std::ofstream(go_file) << "node-a " << a.base() + 40000 << " " << kChunk << "\n";
  }
  ASSERT_TRUE(eventually([&] { return read_file(peer_log).find("push") != std::string::npos; }, 60s));
  ASSERT_NE(read_file(peer_log).find("pushed"), std::string::npos) << read_file(peer_log);
  // B's log line is no ordering this process can see; A's count of served writes is.
  ASSERT_EQ(a.raw_writes_served(), 1);
  EXPECT_EQ(first_mismatch(a.bytes().subspan(40000, kChunk), kSeedB), std::nullopt);

  // Every lease the engine took was handed back.
  EXPECT_TRUE(eventually([&] { return a.live_leases() == 0; })) << a.live_leases() << " leases left";

  peer.signal(SIGTERM);
  const auto status = peer.wait_for(60s);
  ASSERT_TRUE(status) << "the peer did not exit: " << read_file(peer_log);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(peer_log);
  EXPECT_NE(read_file(peer_log).find("clean"), std::string::npos) << read_file(peer_log);
  auto engine_stopped = a.stop();
  EXPECT_TRUE(engine_stopped) << engine_stopped.error();
  auto node_stopped = node.stop();
  EXPECT_TRUE(node_stopped) << node_stopped.error();
}

}  // namespace
