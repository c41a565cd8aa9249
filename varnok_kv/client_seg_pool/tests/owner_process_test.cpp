// Owner processes over the real libvarnok_davad_core on a real etcd. An owner maps its segment,
// answers the segment registration of the KV master's modules (run in this test process) and
// publishes "shared.json"; two owners move bytes into each other's segments through the raw-memory RPC and
// through the transfer engine's peer RPC fallback, every byte checked in the segment files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "testing/etcd_server.h"
#include "testing/poll.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "varnok_kv/client_seg_pool/shared_json.h"
#include "varnok_kv/client_seg_pool/tests/owner_node.h"
#include "varnok_kv/client_transfer_engine/p2p_transfer_rpc.h"
#include "varnok_kv/master/calls.h"
#include "varnok_kv/master/tests/master_test_framework.h"

namespace {

namespace fs = std::filesystem;
namespace cr = varnok_davad_contract::closed_runtime;
namespace seg = varnok_kv::client_seg_pool;
namespace te = varnok_kv::client_transfer_engine;
namespace seg_msg = varnok_kv::master_seg_manager::msg_pack;
using namespace std::chrono_literals;
using varnok_framework::Bytes;
using varnok_kv_testing::owner_pattern;
using varnok_testing::eventually;
using varnok_testing::read_file;

constexpr std::uint64_t kSegment = 4 << 20;
constexpr std::size_t kChunk = 64 * 1024;

std::string unique_cluster(std::string_view what) {
  return fmt::format("{}-{}-{}", what, ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
}

// The far end: an owner process named `id` with its segment under `dir`.
struct PeerOwner {
  PeerOwner(const std::string& cluster, const std::string& id, const fs::path& dir)
      : log((dir / "peer.log").string()),
        go((dir / "go").string()),
        share(dir / "shm"),
        process(varnok_testing::ChildProcess::spawn({KV_OWNER_PEER_BIN, varnok_testing::shared_etcd().endpoint(), cluster,
                                                     id, share.string(), std::to_string(kSegment), go},
                                                    {}, log)) {}

  // Waits for "ready" and reads the segment's addresses from it.
  bool ready() {
    if (!eventually([&] { return read_file(log).find("ready ") != std::string::npos || !process.running(); }, 60s)) {
      return false;
    }
    const std::string text = read_file(log);
    unsigned long long r = 0, o = 0, l = 0;
    if (std::sscanf(text.c_str() + text.find("ready "), "ready rw=%llu ro=%llu len=%llu", &r, &o, &l) != 3) return false;
    rw = r;
    ro = o;
    return l == kSegment;
  }
  // `len` bytes of the segment file at `offset`, as the owner's mappings see them.
  std::string file_bytes(std::uint64_t offset, std::size_t len) const {
    std::string out(len, '\0');
    const int fd = ::open((share / "mmap.file").c_str(), O_RDONLY);
    const ssize_t n = fd < 0 ? -1 : ::pread(fd, out.data(), len, static_cast<off_t>(offset));
    if (fd >= 0) ::close(fd);
    return n == static_cast<ssize_t>(len) ? out : std::string();
  }
  // SIGTERM; true when it shut down cleanly.
  bool stop() {
    process.signal(SIGTERM);
    const auto status = process.wait_for(60s);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 && read_file(log).find("clean") != std::string::npos;
  }

  std::string log;
  std::string go;
  fs::path share;
  varnok_testing::ChildProcess process;
  std::uint64_t rw = 0;
  std::uint64_t ro = 0;
};

// A bare master member: owners join only once a master is there.
struct PeerMaster {
  PeerMaster(const std::string& cluster, const fs::path& dir)
      : log((dir / "master.log").string()),
        process(varnok_testing::ChildProcess::spawn(
            {DAVAD_PEER_BIN, varnok_testing::shared_etcd().endpoint(), cluster, "master-m", "3901", "3902"}, {}, log)) {}
  bool ready() {
    return eventually([&] { return read_file(log).find("ready") != std::string::npos || !process.running(); }, 60s) &&
           process.running();
  }

  std::string log;
  varnok_testing::ChildProcess process;
};

std::string pattern_text(std::uint8_t seed, std::size_t len) {
  std::string out(len, '\0');
  for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<char>(owner_pattern(seed, i));
  return out;
}

TEST(OwnerProcess, MasterRegistersTheOwnersSegmentAndTheOwnerPublishesSharedJsonOnce) {
  const std::string cluster = unique_cluster("kv-owner-registration");
  varnok_testing::TempDir dir("varnok-kv-owner");
  auto rt = varnok_framework::Runtime::create({.name = "kv-master-test", .worker_threads = 2});
  auto run = [&](auto task) {
    auto out = rt->block_on(varnok_framework::timeout(60s, std::move(task)));
    EXPECT_TRUE(out && *out) << "failed or timed out";
    return std::move(**out);
  };

  // The master: its modules over a master member, registering owners as they join.
  varnok_davad_testing::DavadNodeOptions master_options;
  master_options.role = "master";
  auto started = varnok_davad_testing::DavadNode::start(rt, varnok_testing::shared_etcd().endpoint(), cluster,
                                                        "kv-master", master_options);
  ASSERT_TRUE(started) << started.error();
  auto& node = **started;
  auto master = varnok_kv_testing::MasterTestFramework::create(rt);
  master->set_p2p_module(node.module());
  master->set_cluster_manager(node.cluster_manager());
  {
    auto guard = rt->enter();
    node.module()->register_rpc_response_msg_id(seg_msg::RequestSegmentRegistrationResp::kMsgId);
  }
  ASSERT_TRUE(run(master->master_kv_router()->init2_for_init_dag()));

  PeerOwner owner(cluster, "owner-b", dir.path());
  ASSERT_TRUE(owner.ready()) << read_file(owner.log);
  auto& segs = *master->master_seg_manager();
  ASSERT_TRUE(eventually([&] { return segs.live_node_total_size("owner-b") == kSegment; }, 60s)) << read_file(owner.log);
  const auto segment = segs.get_node_allocators("owner-b").at(0);
  EXPECT_EQ(segment->device_id, "cpu:0");
  EXPECT_EQ(segment->base_addr, owner.rw);

  const fs::path json = owner.share / "shared.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(json); }, 30s)) << read_file(owner.log);
  const std::int64_t start_time = node.cluster_manager()->get_member_info_cached("owner-b")->node_start_time;
  const std::string text = read_file(json);
  auto meta = seg::shared_json_from_text(text);
  ASSERT_TRUE(meta) << text;
  EXPECT_EQ(meta->owner_id, "owner-b");
  EXPECT_EQ(meta->node_start_time, start_time);
  EXPECT_EQ(meta->segment_len, kSegment);
  EXPECT_EQ(meta->segment_label, "cpu:0");
  EXPECT_EQ(meta->cluster_name, cluster);
  EXPECT_EQ(meta->share_mem_path, fs::canonical(owner.share).string());

  // Asked for another run of the owner: refused. Asked again for this one: the same segment, and
  // the file stays as first written (the unit tests join the publication task to see that it
  // writes nothing).
  auto ask = [&](std::int64_t generation) {
    return run(varnok_kv::master_calls::call(*node.module(), "owner-b",
                                             seg_msg::RequestSegmentRegistrationReq{static_cast<std::uint64_t>(generation)},
                                             varnok_kv::master_calls::kRequestSegmentRegistration))
        .value()
        .serialize_part;
  };
  const auto stale = ask(start_time + 1);
  EXPECT_EQ(stale.code, 117u);
  EXPECT_TRUE(stale.segments.empty());
  const auto again = ask(start_time);
  ASSERT_EQ(again.code, 0u) << again.error_json;
  EXPECT_EQ(again.segments.at("cpu:0").mem_info, (seg_msg::SegmentDeviceMemInfo{owner.rw, kSegment}));
  EXPECT_EQ(read_file(json), text);

  EXPECT_TRUE(owner.stop()) << read_file(owner.log);
  master->stop();
  EXPECT_TRUE(run(master->master_kv_router()->shutdown()));
  master->join_tasks();
  auto stopped = node.stop();
  EXPECT_TRUE(stopped) << stopped.error();
}

TEST(OwnerProcess, TwoOwnersMoveBytesIntoEachOthersSegments) {
  const std::string cluster = unique_cluster("kv-owner-bytes");
  varnok_testing::TempDir dir("varnok-kv-owners");
  PeerMaster master(cluster, dir.path());
  ASSERT_TRUE(master.ready()) << read_file(master.log);
  PeerOwner b(cluster, "owner-b", dir.path());

  auto rt = varnok_framework::Runtime::create({.name = "kv-owner-test", .worker_threads = 2});
  auto started = varnok_kv_testing::OwnerNode::start(rt, varnok_testing::shared_etcd().endpoint(), cluster, "owner-a",
                                                     dir.path() / "a-shm", kSegment, 1);
  ASSERT_TRUE(started) << started.error();
  auto& a = **started;
  ASSERT_TRUE(b.ready()) << read_file(b.log);
  auto& p2p = *a.node().module();
  ASSERT_TRUE(eventually([&] { return p2p.peek_p2p_link_state("owner-b") == cr::TransferLinkP2pState::Direct; }, 60s));

  // Raw-memory RPC: A's first chunk into B at 1 MiB; B's first chunk back.
  const std::string a_chunk = pattern_text(1, kChunk);
  const std::string b_chunk = pattern_text(2, kChunk);
  auto wrote = a.run(te::call_raw_mem_write(p2p, "owner-b", b.rw + (1 << 20), kChunk, Bytes::copy_from(a_chunk)));
  ASSERT_TRUE(wrote && *wrote) << (wrote ? wrote->error().display() : wrote.error());
  EXPECT_EQ(b.file_bytes(1 << 20, kChunk), a_chunk);
  auto read = a.run(te::call_raw_mem_read(p2p, "owner-b", b.ro, kChunk));
  ASSERT_TRUE(read && *read) << (read ? read->error().display() : read.error());
  EXPECT_EQ((*read)->as_string_view(), b_chunk);
  // Refusals come back with the serving side's text (the error model keeps raw-memory codes as
  // they were sent, inside its decode fallback).
  auto into_ro = a.run(te::call_raw_mem_write(p2p, "owner-b", b.ro, 16, Bytes::copy_from(a_chunk.substr(0, 16))));
  ASSERT_TRUE(into_ro && !*into_ro);
  EXPECT_NE(into_ro->error().display().find("target_addr range not in local RW segment"), std::string::npos);
  auto nothing = a.run(te::call_raw_mem_read(p2p, "owner-b", b.rw, 0));
  ASSERT_TRUE(nothing && !*nothing);
  EXPECT_NE(nothing->error().display().find("len must be > 0"), std::string::npos);

  // The transfer engine's fallback, both directions, leasing A's side.
  auto put = a.transfer("owner-b", a.rw_base(), b.rw + (2 << 20), kChunk, te::TransferDirection::WriteFromLocal);
  ASSERT_TRUE(put) << put.error();
  EXPECT_TRUE(put->remote_transfer);
  EXPECT_EQ(b.file_bytes(2 << 20, kChunk), a_chunk);
  auto get = a.transfer("owner-b", b.rw, a.rw_base() + (3 << 20), kChunk, te::TransferDirection::ReadToLocal);
  ASSERT_TRUE(get) << get.error();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.bytes().data()) + (3 << 20), kChunk), b_chunk);

  // B's engine writes into A.
  { std::ofstream(b.go) << "owner-a " << a.rw_base() + (1 << 20) << " " << kChunk << "\n"; }
  ASSERT_TRUE(eventually([&] { return read_file(b.log).find("push") != std::string::npos; }, 60s));
  ASSERT_NE(read_file(b.log).find("pushed"), std::string::npos) << read_file(b.log);
  // Read through the pool: its segment lock orders this read after the serving side's copy (B's log
  // line alone is no ordering this process can see).
  auto pushed = a.run(a.framework().pool->read_from_segment(a.rw_base() + (1 << 20), kChunk));
  ASSERT_TRUE(pushed && *pushed) << (pushed ? pushed->error() : pushed.error());
  EXPECT_EQ((*pushed)->as_string_view(), b_chunk);

  // Every guard lent to the library came back.
  EXPECT_TRUE(eventually([&] { return a.segment_free(); }));
  EXPECT_TRUE(b.stop()) << read_file(b.log);
  auto stopped = a.stop();
  EXPECT_TRUE(stopped) << stopped.error();
}

}  // namespace
