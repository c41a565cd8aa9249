// The segment pool on real files and mappings: construction (create, replace, attach, refuse),
// range guards over both views, the lock's fairness against the shutdown, the registration answer
// with its one publication of "shared.json", and side-transfer lanes with the resolver. The
// registration runs over the library's real C interface with a scripted cluster manager behind it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "testing/log_capture.h"
#include "testing/poll.h"
#include "testing/temp_dir.h"
#include "varnok_davad/tests/fake_library.h"
#include "varnok_kv/client_seg_pool/seg_pool.h"
#include "varnok_kv/client_seg_pool/side_transfer.h"
#include "varnok_kv/client_seg_pool/tests/segment_framework.h"
#include "varnok_util/git_version_build_record.h"

namespace {

namespace fs = std::filesystem;
namespace seg = varnok_kv::client_seg_pool;
using namespace std::chrono_literals;
using seg::ClientSegPool;
using seg::ClientSegPoolNewArg;
using varnok_kv::KvError;
using varnok_kv_testing::SegmentFramework;
using varnok_testing::read_file;
using varnok_testing::TempDir;

constexpr std::uint64_t kSegment = 1 << 20;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string detail_of(const KvError& e) {
  if (const auto* shm = e.get_if<varnok_kv::SharedMemError>()) {
    if (const auto* f = std::get_if<varnok_kv::SharedMemError::MappingFailed>(&shm->value)) return f->detail;
    if (const auto* a = std::get_if<varnok_kv::SharedMemError::InvalidAddress>(&shm->value)) return a->detail.value_or("");
  }
  return e.display();
}

ClientSegPoolNewArg owner_arg(const fs::path& dir, std::uint64_t dram = kSegment) {
  ClientSegPoolNewArg arg;
  arg.share_mem_path = dir.string();
  arg.dram = dram;
  arg.cluster_name = "c1";
  arg.etcd_addresses = {"http://127.0.0.1:2379"};
  arg.large_file_paths = {"/data/a", "/data/b"};
  return arg;
}

ClientSegPoolNewArg worker_arg(const fs::path& dir, std::uint64_t len) {
  ClientSegPoolNewArg arg;
  arg.share_mem_path = dir.string();
  arg.is_side_transfer_worker = true;
  arg.bootstrap_shared_json = seg::SharedJsonMeta{};
  arg.bootstrap_shared_json->owner_id = "owner";
  arg.bootstrap_shared_json->node_start_time = 7;
  arg.bootstrap_shared_json->segment_len = len;
  return arg;
}

class SegPoolTest : public varnok_davad_testing::FakeLibraryTest<> {
 protected:
  SegPoolTest() {
    factory_->cluster->id = "owner-a";
    factory_->cluster->self.id = "owner-a";
    factory_->cluster->self.node_start_time = 1234;
    factory_->cluster->self.metadata["role"] = "client";
  }

  std::expected<std::shared_ptr<ClientSegPool>, KvError> construct(ClientSegPoolNewArg arg) {
    return run(ClientSegPool::construct(std::move(arg)));
  }
  std::shared_ptr<ClientSegPool> pool_at(const fs::path& dir, std::uint64_t dram = kSegment) {
    auto pool = construct(owner_arg(dir, dram));
    EXPECT_TRUE(pool) << pool.error().display();
    return pool ? *pool : nullptr;
  }
  // A framework holding the fake library's cluster manager and P2P module, `pool` and a transfer
  // engine that was never started, views attached.
  std::shared_ptr<SegmentFramework> frame(std::shared_ptr<ClientSegPool> pool) {
    attach();
    auto fw = std::make_shared<SegmentFramework>(rt_);
    fw->cluster = cluster_;
    fw->p2p = module_;
    fw->pool = std::move(pool);
    fw->engine = std::make_shared<varnok_kv::client_transfer_engine::ClientTransferEngine>(
        varnok_davad_contract::closed_runtime::ClientTransferEngineNewArg{});
    SegmentFramework::attach_views(fw);
    return fw;
  }

  TempDir dir_{"varnok-seg-pool"};
};

// ---- construction ----------------------------------------------------------------------------------

TEST_F(SegPoolTest, ConstructCreatesAFreshOwnerOnlySegmentAndRefusesWhatItCannotMap) {
  // No memory: nothing is touched, every guard is refused.
  {
    ClientSegPoolNewArg arg = owner_arg("", 0);
    auto pool = construct(arg);
    ASSERT_TRUE(pool);
    auto guard = run((*pool)->cpu_mem_read_guard());
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().code(), 115);
  }
  // Missing parents are made owner-only; an earlier file with other content is replaced by zeros;
  // a byte written through one view is read through the other.
  const fs::path nested = dir_.path() / "a" / "b";
  fs::create_directories(dir_.path() / "old");
  { std::ofstream(dir_.path() / "old" / "mmap.file") << std::string(5000, 'x'); }
  for (const fs::path& where : {nested, dir_.path() / "old"}) {
    auto pool = pool_at(where);
    ASSERT_TRUE(pool);
    EXPECT_EQ(fs::file_size(where / "mmap.file"), kSegment);
    EXPECT_EQ(mode_of(where / "mmap.file"), 0600);
    auto guard = run(pool->cpu_mem_read_guard());
    ASSERT_TRUE(guard);
    const auto* rw = reinterpret_cast<std::uint8_t*>((*guard)->rw_base());
    const auto* ro = reinterpret_cast<const std::uint8_t*>((*guard)->ro_base());
    EXPECT_EQ(std::count(rw, rw + kSegment, 0), static_cast<long>(kSegment));
    const_cast<std::uint8_t*>(rw)[4096] = 0x5a;
    EXPECT_EQ(ro[4096], 0x5a);
    EXPECT_TRUE((*guard)->validate_layout("test"));
  }
  EXPECT_EQ(mode_of(dir_.path() / "a"), 0700);
  EXPECT_EQ(mode_of(nested), 0700);

  // A group deployment opens the file and directories to the group, never to the world.
  {
    ClientSegPoolNewArg arg = owner_arg(dir_.path() / "group");
    arg.shared_file_access = seg::SharedFileAccess::Group;
    ASSERT_TRUE(construct(arg));
    EXPECT_EQ(mode_of(dir_.path() / "group"), 0750);
    EXPECT_EQ(mode_of(dir_.path() / "group" / "mmap.file"), 0660);
  }

  // A link planted where the file goes is removed, not followed: its target keeps its bytes.
  {
    const fs::path victim = dir_.path() / "victim";
    { std::ofstream(victim) << "keep me"; }
    fs::create_directories(dir_.path() / "planted");
    fs::create_symlink(victim, dir_.path() / "planted" / "mmap.file");
    ASSERT_TRUE(pool_at(dir_.path() / "planted"));
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_.path() / "planted" / "mmap.file")));
  }

  // Refusals, each a MappingFailed (209) with its reason.
  { std::ofstream(dir_.path() / "plain") << "x"; }
  fs::create_directories(dir_.path() / "short");
  { std::ofstream(dir_.path() / "short" / "mmap.file") << std::string(100, 'x'); }
  const struct {
    ClientSegPoolNewArg arg;
    std::string reason;
  } refused[] = {
      {owner_arg(""), "share_mem_path is empty; explicit configuration required"},
      {owner_arg(dir_.path() / "plain" / "sub"), "Failed to create directory: Not a directory"},
      {worker_arg(dir_.path() / "none", 4096), "Failed to open existing mmap.file: No such file or directory"},
      {worker_arg(dir_.path() / "short", 4096), "mmap.file is shorter than the segment: file_len=100, segment_len=4096"},
      {worker_arg(dir_.path() / "short", 0), "mmap failed: Invalid argument"},
  };
  for (const auto& c : refused) {
    auto pool = construct(c.arg);
    ASSERT_FALSE(pool) << c.reason;
    EXPECT_EQ(pool.error().code(), 209) << c.reason;
    EXPECT_EQ(detail_of(pool.error()), c.reason);
  }
}

TEST_F(SegPoolTest, WorkerAttachesTheOwnersFileAndValidatesItsLengthUntilItFits) {
  auto owner = pool_at(dir_.path());
  ASSERT_TRUE(owner);
  auto worker = construct(worker_arg(dir_.path(), kSegment / 2));
  ASSERT_TRUE(worker) << worker.error().display();
  auto owner_guard = run(owner->cpu_mem_read_guard());
  auto worker_guard = run((*worker)->cpu_mem_read_guard());
  ASSERT_TRUE(owner_guard && worker_guard);
  reinterpret_cast<std::uint8_t*>((*owner_guard)->rw_base())[100] = 0x77;
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>((*worker_guard)->ro_base())[100], 0x77);

  // The worker mapped half the file: the layout check fails, and keeps failing until it fits.
  const std::string mismatch =
      fmt::format("probe: cpu segment size mismatch: file_len={}, allocated_size={}", kSegment, kSegment / 2);
  EXPECT_EQ((*worker_guard)->validate_layout("probe").error(), mismatch);
  EXPECT_EQ((*worker_guard)->validate_layout("probe").error(), mismatch);
  fs::resize_file(dir_.path() / "mmap.file", kSegment / 2);
  EXPECT_TRUE((*worker_guard)->validate_layout("probe"));
  // Once it passed, the file is not looked at again.
  fs::resize_file(dir_.path() / "mmap.file", kSegment);
  EXPECT_TRUE((*worker_guard)->validate_layout("probe"));
}

// ---- guards ----------------------------------------------------------------------------------------

TEST_F(SegPoolTest, GuardsAcceptOnlyRangesWhollyInsideOneViewAndCopiesRespectTheWritableView) {
  auto pool = pool_at(dir_.path());
  ASSERT_TRUE(pool);
  auto probe = run(pool->cpu_mem_read_guard());
  ASSERT_TRUE(probe);
  const std::uint64_t rw = (*probe)->rw_base();
  const std::uint64_t ro = (*probe)->ro_base();
  const std::uint64_t rw_end = rw + kSegment;
  const std::uint64_t ro_end = ro + kSegment;
  probe = std::unexpected(KvError::from_message("released"));
  const std::string views = fmt::format("rw=[{:#x},{:#x}), ro=[{:#x},{:#x})", rw, rw_end, ro, ro_end);
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max() - 10;

  const struct {
    std::uint64_t addr, len;
    bool writable;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {rw, kSegment, true, ""},
      {rw_end, 0, true, ""},  // an empty range at the end of the view
      {rw_end - 100, 100, true, ""},
      {rw_end - 1, 1, false, ""},
      {ro_end - 1, 1, false, ""},
      {ro + 8, 64, false, ""},
      {rw_end + 1, 0, true, fmt::format("local writable range [{:#x},{:#x}) is outside segment mappings: {}", rw_end + 1, rw_end + 1, views)},
      {rw_end - 100, 101, true, fmt::format("local writable range [{:#x},{:#x}) is outside segment mappings: {}", rw_end - 100, rw_end + 1, views)},
      {rw_end - 100, 101, false, fmt::format("local readable range [{:#x},{:#x}) is outside segment mappings: {}", rw_end - 100, rw_end + 1, views)},
      {ro + 8, 64, true, fmt::format("local writable range [{:#x},{:#x}) is outside segment mappings: {}", ro + 8, ro + 72, views)},
      {0x10, 1, false, fmt::format("local readable range [0x10,0x11) is outside segment mappings: {}", views)},
      // A wrapping end is refused before any view is looked at.
      {top, 100, false, fmt::format("local readable range overflow: addr={:#x}, len=100", top)},
      {top, 100, true, fmt::format("local writable range overflow: addr={:#x}, len=100", top)},
  };
  for (const auto& c : cases) {
    const std::string what = fmt::format("{:#x}+{} {}", c.addr, c.len, c.writable ? "W" : "R");
    auto guard = run(pool->guard_mapped_range(c.addr, c.len, c.writable));
    if (c.refusal.empty()) {
      EXPECT_TRUE(guard) << what << ": " << guard.error().display();
      continue;
    }
    ASSERT_FALSE(guard) << what;
    EXPECT_EQ(guard.error().code(), 207) << what;
    const auto& invalid = std::get<varnok_kv::SharedMemError::InvalidAddress>(guard.error().get_if<varnok_kv::SharedMemError>()->value);
    EXPECT_EQ(invalid.address, c.addr) << what;
    EXPECT_EQ(invalid.detail.value_or(""), c.refusal) << what;
  }

  // Bytes go in through the writable view only and come out of either.
  const std::string text = "segment bytes";
  const auto payload = std::as_bytes(std::span(text));
  ASSERT_TRUE(run(pool->copy_into_segment(rw + 512, payload)));
  auto from_ro = run(pool->read_from_segment(ro + 512, text.size()));
  ASSERT_TRUE(from_ro);
  EXPECT_EQ(from_ro->as_string_view(), text);
  EXPECT_EQ(run(pool->copy_into_segment(ro + 512, payload)).error(),
            fmt::format("target_addr range not in local RW segment: target_addr={:#x}, len={}, rw=[{:#x},{:#x})", ro + 512,
                        text.size(), rw, rw_end));
  EXPECT_EQ(run(pool->read_from_segment(rw_end - 4, 8)).error(),
            fmt::format("src_addr range not in local segment: src_addr={:#x}, len=8, {}", rw_end - 4, views));
}

TEST_F(SegPoolTest, ShutdownWaitsForHeldGuardsAndLaterRequestsQueueBehindIt) {
  auto pool = pool_at(dir_.path());
  ASSERT_TRUE(pool);
  auto held = run(pool->get_guard_of_address(0));
  ASSERT_FALSE(held);  // outside the segment: refused, and no permit is left behind
  held = run(pool->cpu_mem_read_guard());
  ASSERT_TRUE(held);

  auto shutting = rt_->spawn(pool->shutdown());
  // Once the shutdown waits for the write side, no reader gets in ahead of it.
  ASSERT_TRUE(varnok_testing::eventually([&] { return !pool->cpu_allocated_mem()->lock->try_read().has_value(); }));
  auto late = rt_->spawn(pool->cpu_mem_read_guard());
  auto late_copy = rt_->spawn(pool->read_from_segment((*held)->rw_base(), 8));
  EXPECT_FALSE(shutting.is_finished());

  held = std::unexpected(KvError::from_message("released"));  // the transfer ends
  ASSERT_TRUE(shutting.join().value());
  auto late_guard = late.join().value();
  ASSERT_FALSE(late_guard);
  EXPECT_EQ(late_guard.error().code(), 115);
  EXPECT_EQ(late_copy.join().value().error(), "cpu_allocated_mem is None; segment is not mounted");
  // A second shutdown finds the slot empty and succeeds.
  EXPECT_TRUE(run(pool->shutdown()));
}

TEST_F(SegPoolTest, ShutdownWaitsForUserMemHoldersAndSaysHowManyAreLeft) {
  auto pool = pool_at(dir_.path());
  ASSERT_TRUE(pool);
  auto fw = frame(pool);
  fw->memholders = 2;
  auto& logs = varnok_testing::LogCapture::instance();
  logs.start("varnok_kv::client_seg_pool");
  auto shutting = rt_->spawn(pool->shutdown());
  const std::string waiting =
      "ClientSegPool waiting ClientKvApi can not be dropped, will try again after 3s (2 user memholder(s) still in use)";
  const auto said = [&](const std::string& text) {
    for (const auto& line : logs.lines()) {
      if (line.message == text) return true;
    }
    return false;
  };
  ASSERT_TRUE(varnok_testing::eventually([&] { return said(waiting); }));
  EXPECT_TRUE(pool->cpu_allocated_mem()->mem) << "the segment went while holders were left";
  fw->memholders = 0;  // the last holder lets go; the next check lets the shutdown through
  ASSERT_TRUE(shutting.join().value());
  EXPECT_TRUE(said("ClientSegPool can be dropped"));
  logs.stop();
  EXPECT_FALSE(pool->cpu_allocated_mem()->mem);
}

// ---- registration and "shared.json" ------------------------------------------------------------------

TEST_F(SegPoolTest, RegistrationAnswersTheSegmentAndPublishesSharedJsonOnce) {
  // Configured through a link: the file lies under the configured path, names the resolved one.
  const fs::path real = dir_.path() / "real";
  fs::create_directories(real);
  fs::create_symlink(real, dir_.path() / "link");
  auto pool = pool_at(dir_.path() / "link");
  ASSERT_TRUE(pool);
  auto fw = frame(pool);
  const fs::path json = real / "shared.json";

  // Another run of this owner is refused with nothing published.
  auto stale = run(pool->answer_segment_registration(999));
  EXPECT_EQ(stale.code, 117u);
  EXPECT_TRUE(stale.segments.empty());
  EXPECT_TRUE(fw->task_names().empty());

  auto answer = run(pool->answer_segment_registration(1234));
  ASSERT_EQ(answer.code, 0u) << answer.error_json;
  ASSERT_EQ(answer.segments.size(), 1u);
  const auto& device = answer.segments.at("cpu:0");
  auto guard = run(pool->cpu_mem_read_guard());
  ASSERT_TRUE(guard);
  EXPECT_EQ(device.description, varnok_kv::master_seg_manager::msg_pack::SegmentDeviceDescription::Cpu);
  EXPECT_EQ(device.mem_info.base_addr, (*guard)->rw_base());
  EXPECT_EQ(device.mem_info.size, kSegment);
  guard = std::unexpected(KvError::from_message("released"));
  EXPECT_EQ(fw->task_names(), std::vector<std::string>{"notify_external_ready_after_registration"});
  fw->join_tasks();

  const std::string text = read_file(json);
  auto meta = seg::shared_json_from_text(text);
  ASSERT_TRUE(meta) << text;
  EXPECT_EQ(meta->owner_id, "owner-a");
  EXPECT_EQ(meta->node_start_time, 1234);
  EXPECT_EQ(meta->segment_len, kSegment);
  EXPECT_EQ(meta->segment_label, "cpu:0");
  EXPECT_EQ(meta->sub_cluster, std::nullopt);
  EXPECT_EQ(meta->cluster_name, "c1");
  EXPECT_EQ(meta->etcd_addresses, std::vector<std::string>{"http://127.0.0.1:2379"});
  EXPECT_EQ(meta->share_mem_path, fs::canonical(real).string());
  EXPECT_EQ(meta->large_file_paths, (std::vector<std::string>{"/data/a", "/data/b"}));
  EXPECT_EQ(meta->protocol_version, varnok_util::git_version_build_record::get_current_git_commitid());
  EXPECT_TRUE(meta->write_ts.has_value());
  EXPECT_EQ(seg::shared_json_to_text(*meta), text);
  EXPECT_EQ(mode_of(json), 0600);

  // A repeated request gets the same answer; the file is not written again.
  const ino_t written = inode_of(json);
  auto again = run(pool->answer_segment_registration(1234));
  EXPECT_EQ(again, answer);
  fw->join_tasks();
  EXPECT_EQ(inode_of(json), written);
  EXPECT_EQ(read_file(json), text);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(real)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"mmap.file", "shared.json"}));
}

TEST_F(SegPoolTest, ConcurrentPublicationsWriteOneCompleteFile) {
  auto pool = pool_at(dir_.path());
  ASSERT_TRUE(pool);
  auto fw = frame(pool);
  const fs::path json = dir_.path() / "shared.json";
  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const std::string text = read_file(json);
      if (text.empty()) continue;
      ++seen;
      if (!seg::shared_json_from_text(text)) ++torn;
    }
  });
  std::vector<varnok_framework::JoinHandle<varnok_kv::client_seg_pool::KvResult<>>> publications;
  for (int i = 0; i < 8; ++i) publications.push_back(rt_->spawn(pool->notify_external_ready()));
  for (auto& p : publications) EXPECT_TRUE(p.join().value());
  ASSERT_TRUE(varnok_testing::eventually([&] { return seen > 0; }));
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  const ino_t written = inode_of(json);
  EXPECT_TRUE(run(pool->notify_external_ready()));
  EXPECT_EQ(inode_of(json), written);
}

TEST_F(SegPoolTest, WithoutMemoryTheMasterHearsNotConfiguredAndNothingIsPublished) {
  auto pool = construct(owner_arg(dir_.path(), 0));
  ASSERT_TRUE(pool);
  auto fw = frame(*pool);
  auto answer = run((*pool)->answer_segment_registration(1234));
  EXPECT_EQ(answer.code, 206u);
  EXPECT_NE(answer.error_json.find("No segments available for registration"), std::string::npos) << answer.error_json;
  EXPECT_TRUE(answer.segments.empty());
  EXPECT_TRUE(run((*pool)->notify_external_ready()));
  EXPECT_FALSE(fs::exists(dir_.path() / "shared.json"));
  EXPECT_TRUE(run((*pool)->init3_for_init_dag()));  // nothing to register
}

// ---- side-transfer lanes -------------------------------------------------------------------------

TEST(SideTransferLanes, LaneIndexIsTheDecimalAfterTheLastMarker) {
  const struct {
    std::string id;
    std::optional<std::uint16_t> lane;
  } cases[] = {
      {"o__side_3", 3},      {"o__side_0", 0},      {"o__side_007", 7},  {"o__side_+7", 7},
      {"o__side_65535", 65535}, {"o__side_65536", {}}, {"o__side_", {}},    {"o__side_+", {}},
      {"o__side_-", {}},     {"o__side_-1", {}},    {"o__side_3a", {}},  {"owner", {}},
      {"a__side_1__side_2", 2}, {"a__side_x__side_9", 9}, {"a__side_9__side_x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(seg::parse_side_transfer_worker_lane_idx(c.id), c.lane) << c.id;

  seg::SideTransferPeerFileMeta meta{"o__side_3", "o", 1, 4, 0x1000, std::nullopt, 5};
  EXPECT_EQ(meta.worker_idx(), 4);
  meta.lane_idx.reset();
  EXPECT_EQ(meta.worker_idx(), 3);
  meta.side_id = "o__side_x";
  EXPECT_EQ(meta.worker_idx(), std::nullopt);
}

TEST(SideTransferLanes, PeerFilesRoundTripAndTheResolverTakesTheFirstFittingWorker) {
  TempDir dir("varnok-lanes");
  const fs::path peers = seg::side_transfer_peers_dir(dir.path());
  auto no_members = [](const std::string&) -> std::optional<varnok_davad_contract::MemberMetadata> { return std::nullopt; };

  // No directory, then an empty one: no worker, no error.
  EXPECT_EQ(seg::resolve_side_transfer_lane("o", 1, peers, no_members), seg::ResolveSideTransferLaneResp{});
  fs::create_directories(peers);
  EXPECT_EQ(seg::resolve_side_transfer_lane("o", 1, peers, no_members), seg::ResolveSideTransferLaneResp{});

  const seg::SideTransferPeerFileMeta good{"o__side_1", "o", 10, 1, 0x7000, "sub", 99};
  ASSERT_TRUE(seg::write_side_transfer_peer_file(dir.path(), good, seg::SharedFileAccess::Owner));
  const fs::path good_file = seg::side_transfer_peer_file_path(dir.path(), "o__side_1");
  EXPECT_EQ(read_file(good_file),
            R"({"side_id":"o__side_1","owner_id":"o","owner_start_time":10,"lane_idx":1,"target_base_addr":28672,)"
            R"("sub_cluster":"sub","write_ts":99})");
  EXPECT_EQ(mode_of(good_file), 0600);
  auto back = seg::read_side_transfer_peer_file(good_file);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, good);

  // Files the resolver must pass over, each beside the good one.
  auto put = [&](const std::string& name, const std::string& text) { std::ofstream(peers / name) << text; };
  put("other_owner.json", R"({"side_id":"x__side_1","owner_id":"x","owner_start_time":1,"target_base_addr":1})");
  put("other_lane.json", R"({"side_id":"o__side_2","owner_id":"o","owner_start_time":1,"target_base_addr":1})");
  put("no_base.json", R"({"side_id":"o__side_1","owner_id":"o","owner_start_time":1})");
  put("no_start.json", R"({"side_id":"o__side_1","owner_id":"o","target_base_addr":1})");
  put("UPPER.JSON", R"({"side_id":"o__side_1","owner_id":"o","owner_start_time":1,"target_base_addr":2})");
  put("backup.json.bak", R"({"side_id":"o__side_1","owner_id":"o","owner_start_time":1,"target_base_addr":3})");
  put(".o__side_1.json.123.0.tmp", R"({"side_id":"o__side_1","owner_id":"o","owner_start_time":1,"target_base_addr":4})");
  auto missing_start = seg::read_side_transfer_peer_file(peers / "no_start.json");
  ASSERT_FALSE(missing_start);
  EXPECT_EQ(missing_start.error().code(), 212);
  // Keys the record does not know are read past.
  put("extra.json.keep", R"({"side_id":"e","owner_id":"o","owner_start_time":1,"future":true})");
  EXPECT_TRUE(seg::read_side_transfer_peer_file(peers / "extra.json.keep"));
  fs::remove(peers / "extra.json.keep");

  const seg::ResolveSideTransferLaneResp resolved{0, {}, "o__side_1", 0x7000};
  EXPECT_EQ(seg::resolve_side_transfer_lane("o", 1, peers, no_members), resolved);
  EXPECT_EQ(seg::resolve_side_transfer_lane("o", 3, peers, no_members), seg::ResolveSideTransferLaneResp{});

  // A cached member counts only with the worker marker set to exactly "true".
  auto marked = [](std::string value) {
    return [value](const std::string&) -> std::optional<varnok_davad_contract::MemberMetadata> {
      return varnok_davad_contract::MemberMetadata{{"side_transfer_worker", value}};
    };
  };
  EXPECT_EQ(seg::resolve_side_transfer_lane("o", 1, peers, marked("true")), resolved);
  EXPECT_EQ(seg::resolve_side_transfer_lane("o", 1, peers, marked("True")), seg::ResolveSideTransferLaneResp{});

  // A peers path that is a file cannot be listed: the answer carries the error.
  TempDir other("varnok-lanes-file");
  { std::ofstream(seg::side_transfer_peers_dir(other.path())) << "not a directory"; }
  auto failed = seg::resolve_side_transfer_lane("o", 1, seg::side_transfer_peers_dir(other.path()), no_members);
  EXPECT_EQ(failed.error_code, 212);
  EXPECT_NE(failed.error_json.find("Failed to list side-transfer peer dir"), std::string::npos) << failed.error_json;
  EXPECT_EQ(failed.side_id, std::nullopt);
}

}  // namespace
