// The KV store between real processes on a real etcd: a KV master and other owner clients in
// kv_service processes, and an owner client in this process, all started from YAML files through
// the real start-ups over the real communication library. The owner here puts, gets (the bytes read
// in place in its segment), overwrites and deletes while it holds a value, whose range the master
// frees only once the holder goes; a put whose transfer fails leaves nothing behind; a value
// another owner put is fetched from that owner's segment through the transfer engine's fallback;
// and the blocking KV face of the user API stores and reads flat dictionaries through the owner.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <sstream>

#include <fmt/format.h>

#include "testing/etcd_server.h"
#include "testing/log_capture.h"
#include "testing/poll.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "varnok_kv/client_kv_api/client_kv_api.h"
#include "varnok_kv/client_seg_pool/seg_pool.h"
#include "varnok_kv/client_kv_api/tests/master_segment_bytes.h"
#include "varnok_kv/startup/client_startup.h"
#include "varnok_kv/startup/tests/kv_configs.h"
#include "varnok_kv/user_api/varnok_backend.h"

namespace {

using namespace std::chrono_literals;
using varnok_framework::Task;
using varnok_kv::KvError;
using varnok_kv::client_kv_api::GetOutcome;
using varnok_kv::framework::Framework;
using varnok_kv_testing::value_pattern;
using varnok_testing::eventually;
using varnok_testing::read_file;
using Held = std::shared_ptr<const varnok_kv::framework::KvValueHolder>;

constexpr std::string_view kMaster = "master-0";

std::string unique_cluster() {
  return fmt::format("kv-store-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
}

// A process of the cluster and the file its output goes to.
struct Child {
  varnok_testing::ChildProcess process;
  std::string out;

  // SIGTERM; true when it exited 0 in time.
  bool stop() {
    process.signal(SIGTERM);
    const auto status = process.wait_for(60s);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }
};

// Starts a child and waits until its output holds `ready`.
Child spawn(std::vector<std::string> args, std::string out, std::string_view ready) {
  Child child{varnok_testing::ChildProcess::spawn(std::move(args), {}, out), out};
  const std::string said = child.process.wait_output(child.out, ready, 180s);
  EXPECT_NE(said.find(ready), std::string::npos) << said;
  return child;
}

std::span<const std::byte> bytes_of(const Held& holder) { return holder ? holder->value_bytes() : std::span<const std::byte>(); }

bool same(std::span<const std::byte> a, const std::vector<std::byte>& b) { return std::ranges::equal(a, b); }

std::string outcome_name(const GetOutcome& outcome) {
  return std::visit(
      [](const auto& o) -> std::string {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, varnok_kv::client_kv_api::GetFetched>) return "fetched from " + o.source_node_id;
        if constexpr (std::is_same_v<O, varnok_kv::client_kv_api::GetCacheHit>) return "a cache hit";
        if constexpr (std::is_same_v<O, varnok_kv::client_kv_api::GetNotFound>) return "not found";
      },
      outcome);
}

class KvStoreProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Logging is set up by the capture before an owner's start-up asks for it (the first set-up stays).
    varnok_testing::LogCapture::instance();
    const auto yaml = dir_.path() / "master.yaml";
    varnok_kv_testing::write_file(yaml, varnok_kv_testing::master_yaml(cluster_, etcd_, dir_.path() / "master-logs"));
    master_ = spawn({KV_SERVICE_BIN, "master", yaml.string()}, (dir_.path() / "master.out").string(), "READY");
  }
  void TearDown() override {
    // The master's lines about this process's owner, for a failure that only shows there.
    if (HasFailure()) {
      std::istringstream lines(read_file(master_.out));
      std::deque<std::string> last;
      for (std::string line; std::getline(lines, line);) {
        if (line.find("owner-a") == std::string::npos) continue;
        last.push_back(std::move(line));
        if (last.size() > 80) last.pop_front();
      }
      for (const auto& line : last) std::printf("master: %s\n", line.c_str());
    }
    for (auto& fw : owners_) EXPECT_TRUE(run(fw.shutdown()));
    EXPECT_TRUE(master_.stop()) << read_file(master_.out);
  }

  varnok_kv_testing::OwnerYaml owner_yaml(const std::string& id) const {
    return {id, cluster_, etcd_, dir_.path() / id, "64MiB", std::nullopt};
  }

  // An owner client in this process, returned once the master registered its segment.
  Framework start_owner(const std::string& id) {
    const auto yaml = dir_.path() / (id + ".yaml");
    varnok_kv_testing::write_file(yaml, varnok_kv_testing::owner_yaml(owner_yaml(id)));
    using varnok_kv::startup::ConfigArg;
    auto started = run(varnok_kv::startup::run_client({ConfigArg<varnok_kv::config::ClientConfig>::Path{yaml.string()}}));
    if (!started) throw std::runtime_error(started.error().message);
    owners_.push_back(started->framework);
    // A registration attempt may wait 30 s for the owner's answer, and the master backs off 3, 6,
    // 12, ... s between attempts: the wait covers several of them on a loaded host.
    if (!run(varnok_kv_testing::own_segment_registered(started->framework, 150s))) {
      throw std::runtime_error("the master never registered the segment of " + id);
    }
    return started->framework;
  }
  // An owner client in a kv_service process that stores values of the given lengths.
  Child start_owner_process(const std::string& id, const std::vector<std::size_t>& lengths) {
    const auto yaml = dir_.path() / (id + ".yaml");
    varnok_kv_testing::write_file(yaml, varnok_kv_testing::owner_yaml(owner_yaml(id)));
    std::vector<std::string> args{KV_SERVICE_BIN, "client", yaml.string()};
    for (const auto len : lengths) args.push_back(std::to_string(len));
    return spawn(std::move(args), (dir_.path() / (id + ".out")).string(), "STORED\n");
  }

  template <class T>
  T run(Task<T> task) {
    auto out = rt_->block_on(varnok_framework::timeout(60s, std::move(task)));
    if (!out || !*out) throw std::runtime_error("timed out");
    return std::move(**out);
  }
  std::expected<void, KvError> put(const Framework& fw, std::string key, std::vector<std::byte> value) {
    return run([](Framework f, std::string k, std::vector<std::byte> v) -> Task<std::expected<void, KvError>> {
      auto putting = f.kv_put(k, v, {});
      co_return co_await std::move(putting);
    }(fw, std::move(key), std::move(value)));
  }
  std::expected<Held, KvError> get(const Framework& fw, std::string key) {
    return run([](Framework f, std::string k) -> Task<std::expected<Held, KvError>> {
      auto getting = f.kv_get(k);
      co_return co_await std::move(getting);
    }(fw, std::move(key)));
  }
  // The owner's own get, which tells where the value came from.
  std::expected<GetOutcome, KvError> owner_get(const Framework& fw, std::string key) {
    return run([](Framework f, std::string k) -> Task<std::expected<GetOutcome, KvError>> {
      auto api = f.init_get_client_kv_api();
      auto getting = api->inner().get(std::move(k));
      co_return co_await std::move(getting);
    }(fw, std::move(key)));
  }
  std::expected<void, KvError> remove(const Framework& fw, std::string key) {
    return run([](Framework f, std::string k) -> Task<std::expected<void, KvError>> {
      auto deleting = f.kv_delete(k);
      co_return co_await std::move(deleting);
    }(fw, std::move(key)));
  }
  // The bytes the master counts as allocated in the node's segment, asked for from `fw`'s node;
  // nothing while the master has no segment of the node.
  std::optional<std::uint64_t> allocated(const Framework& fw, const std::string& node) {
    auto segments = run(varnok_kv_testing::master_segment_bytes(fw, std::string(kMaster)));
    if (!segments) throw std::runtime_error("segment bytes: " + segments.error());
    for (const auto& s : *segments) {
      if (s.name == node + ":cpu:0") return s.allocated_bytes;
    }
    return std::nullopt;
  }
  // True once the owner has handled the master's invalidation of a deleted or overwritten value;
  // `logs` must capture "varnok_kv::client_kv_api".
  static bool invalidated(varnok_testing::LogCapture& logs) {
    return eventually([&] {
      return std::ranges::any_of(logs.lines(), [](const auto& line) {
        return line.message.starts_with("Dropped") && line.message.ends_with(fmt::format("from {}", kMaster));
      });
    });
  }
  // [begin, end) of the owner's segment as this process reads it.
  std::pair<std::uint64_t, std::uint64_t> read_only_view(const Framework& fw) {
    auto guard = run(fw.init_get_client_seg_pool()->cpu_mem_read_guard());
    if (!guard) throw std::runtime_error(guard.error().display());
    return {(*guard)->ro_base(), (*guard)->ro_base() + (*guard)->len()};
  }

  std::shared_ptr<varnok_framework::Runtime> rt_ = varnok_framework::Runtime::create({.name = "kv-store", .worker_threads = 4});
  std::string etcd_ = varnok_testing::shared_etcd().endpoint();
  std::string cluster_ = unique_cluster();
  varnok_testing::TempDir dir_{"varnok-kv-store"};
  Child master_;
  std::vector<Framework> owners_;
};

TEST_F(KvStoreProcessTest, AnOwnerPutsGetsOverwritesAndDeletesAValueItStillHolds) {
  auto& logs = varnok_testing::LogCapture::instance();
  logs.start("varnok_kv::client_kv_api");
  const Framework owner = start_owner("owner-a");
  const auto [view_begin, view_end] = read_only_view(owner);

  const auto first = value_pattern(256 << 10, 1);
  ASSERT_TRUE(put(owner, "k", first));
  auto held_first = get(owner, "k");
  ASSERT_TRUE(held_first && *held_first) << (held_first ? "no value" : held_first.error().display());
  EXPECT_TRUE(same(bytes_of(*held_first), first));
  const auto at = reinterpret_cast<std::uint64_t>(bytes_of(*held_first).data());
  EXPECT_TRUE(at >= view_begin && at + first.size() <= view_end) << "the value is read in place in the segment";

  const auto second = value_pattern(100 << 10, 2);
  ASSERT_TRUE(put(owner, "k", second));
  auto held_second = get(owner, "k");
  ASSERT_TRUE(held_second && *held_second);
  EXPECT_TRUE(same(bytes_of(*held_second), second));
  EXPECT_TRUE(same(bytes_of(*held_first), first)) << "an overwritten value stays while it is held";
  held_first = nullptr;

  auto missing = get(owner, "never-put");
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_EQ(*missing, nullptr);

  ASSERT_TRUE(remove(owner, "k"));
  auto gone = get(owner, "k");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, nullptr);
  // The master tells the owner of the deletion; the range stays while the value is held.
  ASSERT_TRUE(invalidated(logs));
  logs.stop();
  EXPECT_TRUE(same(bytes_of(*held_second), second));
  EXPECT_GE(allocated(owner, "owner-a").value_or(0), second.size());
  held_second = nullptr;
  EXPECT_TRUE(eventually([&] { return allocated(owner, "owner-a") == 0u; }));
}

TEST_F(KvStoreProcessTest, APutWhoseTransferFailsLeavesNothing) {
  // An owner that registers a segment but takes no bytes: a put placed there fails its transfer.
  Child sink = spawn({MASTER_OWNER_PEER_BIN, etcd_, cluster_, "owner-sink", std::to_string(64 << 20)},
                     (dir_.path() / "sink.out").string(), "ready ");
  const Framework owner = start_owner("owner-a");
  ASSERT_TRUE(eventually([&] { return allocated(owner, "owner-sink") == 0u; })) << "the sink is registered";
  std::vector<std::string> stored;
  std::optional<std::string> failed;
  for (int i = 0; i < 40 && !failed; ++i) {
    const std::string key = fmt::format("r-{}", i);
    auto put_result = put(owner, key, value_pattern(4096, static_cast<std::uint8_t>(i)));
    if (put_result) {
      stored.push_back(key);
    } else {
      EXPECT_NE(put_result.error().get_if<varnok_kv::TransferEngineError>(), nullptr) << put_result.error().display();
      failed = key;
    }
  }
  ASSERT_TRUE(failed) << "no put was placed on the sink";
  auto got = get(owner, *failed);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, nullptr);
  for (const auto& key : stored) ASSERT_TRUE(remove(owner, key));
  EXPECT_TRUE(eventually([&] { return allocated(owner, "owner-a") == 0u && allocated(owner, "owner-sink") == 0u; }));
  EXPECT_TRUE(sink.stop()) << read_file(sink.out);
}

TEST_F(KvStoreProcessTest, AValueAnotherOwnerPutComesFromItsSegment) {
  // The only owner when it puts, so its values stay in its own segment.
  const std::vector<std::size_t> lengths = {1, 4096, 3 << 20};
  Child other = start_owner_process("owner-b", lengths);
  const Framework owner = start_owner("owner-a");
  const auto [view_begin, view_end] = read_only_view(owner);
  for (const auto len : lengths) {
    const std::string key = fmt::format("v-{}-0", len);
    auto got = owner_get(owner, key);
    ASSERT_TRUE(got) << got.error().display();
    const auto* fetched = std::get_if<varnok_kv::client_kv_api::GetFetched>(&*got);
    ASSERT_NE(fetched, nullptr) << key << " was " << outcome_name(*got);
    EXPECT_EQ(fetched->source_node_id, "owner-b");
    const auto bytes = fetched->holder->value_bytes();
    EXPECT_TRUE(same(bytes, value_pattern(len, 1))) << key;
    const auto at = reinterpret_cast<std::uint64_t>(bytes.data());
    EXPECT_TRUE(at >= view_begin && at + len <= view_end) << "fetched into this owner's segment";
    // The copy became a replica here: the next get is served from this owner's cache.
    auto again = owner_get(owner, key);
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::holds_alternative<varnok_kv::client_kv_api::GetCacheHit>(*again)) << key << ": " << outcome_name(*again);
  }
  EXPECT_TRUE(other.stop()) << read_file(other.out);
}

TEST_F(KvStoreProcessTest, TheUserKvFaceStoresAndReadsFlatDictionariesThroughTheOwner) {
  using varnok_kv::user_api::flat_dict::FlatBytes;
  using varnok_kv::user_api::flat_dict::FlatDict;
  const Framework owner = start_owner("owner-a");
  auto api = varnok_kv::user_api::varnok_backend::VarnokUserApi::create(owner, rt_);
  ASSERT_TRUE(api);
  auto& kv = api->kv();

  const FlatDict first{{"n", std::int64_t{-7}}, {"x", 2.5}, {"ok", true}, {"s", std::string("text")},
                       {"payload", FlatBytes(value_pattern(64 << 10, 3))}};
  auto stored = kv.put("d", first);
  ASSERT_TRUE(stored) << stored.error().display();
  auto got = kv.get("d");
  ASSERT_TRUE(got && *got) << (got ? "no value" : got.error().display());
  EXPECT_EQ(**got, first);
  auto exists = kv.is_exist("d");
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);

  const FlatDict second{{"n", std::int64_t{8}}};
  stored = kv.put("d", second);
  ASSERT_TRUE(stored) << stored.error().display();
  got = kv.get("d");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, second);

  auto missing = kv.get("never-put");
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_FALSE(*missing);
  exists = kv.is_exist("never-put");
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
}

}  // namespace
