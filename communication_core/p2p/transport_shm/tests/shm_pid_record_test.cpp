#include "communication_core/p2p/transport_shm/shm_pid_record.h"

#include "communication_core/shm_ipc/node.h"
#include "testing/poll.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace {

using namespace communication_core::p2p::shm;
namespace fs = std::filesystem;

class ShmDir {
 public:
  ShmDir() {
    std::string tmpl = "/dev/shm/varnok-shm-pid-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ShmDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// A child that stays alive until killed, or exits at once and is left unreaped (a zombie).
pid_t fork_child(bool exit_now) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!exit_now) ::pause();
    ::_exit(0);
  }
  return pid;
}

std::uint64_t ticks_of(pid_t pid) { return read_proc_start_ticks(static_cast<std::uint32_t>(pid)).value(); }

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

std::string record_text(std::uint32_t pid, std::uint64_t ticks, const std::string& key,
                        const std::string& cluster, const std::string& dir) {
  return fmt::format("pid={}\nstart_ticks={}\ninstance_key={}\ncluster_name={}\nshared_mem_dir={}\n",
                     pid, ticks, key, cluster, dir);
}

TEST(ShmPidRecord, ParseRules) {
  ShmPidRecord want{"m1", "c1", "/dev/shm/x", 42, 7};
  EXPECT_EQ(parse_shm_pid_record(record_text(7, 42, "m1", "c1", "/dev/shm/x")), want);
  EXPECT_EQ(parse_shm_pid_record("\r\nshared_mem_dir = /dev/shm/x\r\nextra=1\nno separator\n"
                                 "cluster_name=c1\r\n instance_key = m1 \nstart_ticks=+42\npid=7"),
            want);
  EXPECT_EQ(parse_shm_pid_record("pid=7\nstart_ticks=42\ninstance_key=a=b\ncluster_name=c1\n"
                                 "shared_mem_dir=/d\n")->instance_key, "a=b");
  struct Bad {
    const char* text;
  };
  for (const char* bad : {
           "pid=7\nstart_ticks=42\ninstance_key=m1\ncluster_name=c1\n",            // no dir
           "pid=++7\nstart_ticks=42\ninstance_key=m1\ncluster_name=c1\nshared_mem_dir=/d",
           "pid=-7\nstart_ticks=42\ninstance_key=m1\ncluster_name=c1\nshared_mem_dir=/d",
           "pid=7\npid=x\nstart_ticks=42\ninstance_key=m1\ncluster_name=c1\nshared_mem_dir=/d",
           "pid=4294967296\nstart_ticks=1\ninstance_key=m1\ncluster_name=c1\nshared_mem_dir=/d",
       }) {
    EXPECT_FALSE(parse_shm_pid_record(bad)) << bad;
  }
}

TEST(ShmPidRecord, WriteIsOwnerOnlyAndRoundTrips) {
  ShmDir dir;
  ShmPidRecord rec{"m1", "c1", dir.str() + "/root", 99, 12345};
  auto path = write_pid_file(rec).value();
  EXPECT_EQ(path, fs::path(dir.str()) / "root" / "pids" / "12345");
  std::ifstream f(path);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(parse_shm_pid_record(text), rec);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(ShmPidRecord, ProcIdentityAndLiveness) {
  auto self = static_cast<std::uint32_t>(::getpid());
  auto id = read_proc_stat_identity(self).value();
  EXPECT_NE(id.state, 'Z');
  EXPECT_TRUE(exact_proc_identity_alive(self, id.start_ticks).value());
  EXPECT_FALSE(exact_proc_identity_alive(self, id.start_ticks + 1).value());  // reused pid

  pid_t zombie = fork_child(true);
  auto zombie_ticks = ticks_of(zombie);
  ASSERT_TRUE(varnok_testing::eventually([&] { return read_proc_stat_identity(zombie).value().state == 'Z'; }));
  EXPECT_FALSE(exact_proc_identity_alive(zombie, zombie_ticks).value());
  ::waitpid(zombie, nullptr, 0);
  auto gone = read_proc_stat_identity(zombie);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(exact_proc_identity_alive(zombie, zombie_ticks).value());
}

struct CleanupFixture : ::testing::Test {
  ShmDir dir;
  std::string root = dir.str() + "/root";
  varnok_shm_ipc::Config config = varnok_shm_ipc::Config::with_root(root).value();
  ShmPidRecord own{"me", "c1", root, ticks_of(::getpid()), static_cast<std::uint32_t>(::getpid())};
  fs::path pids = pids_dir(root);
  std::vector<pid_t> children;

  void SetUp() override { fs::create_directories(pids); }
  void TearDown() override {
    for (pid_t c : children) {
      ::kill(c, SIGKILL);
      ::waitpid(c, nullptr, 0);
    }
  }
  pid_t live_child() {
    children.push_back(fork_child(false));
    return children.back();
  }
  void put(pid_t pid, const std::string& text) { write_text(pids / std::to_string(pid), text); }
};

TEST_F(CleanupFixture, RemovesDeadKeepsOthersAndSkipsNonRecords) {
  pid_t dead = fork_child(true);
  auto dead_ticks = ticks_of(dead);
  ::waitpid(dead, nullptr, 0);
  put(dead, record_text(dead, dead_ticks, "me", "c1", root));
  pid_t reused = live_child();  // alive, but the record's start ticks are another process's
  put(reused, record_text(reused, ticks_of(reused) + 7, "me", "c1", root));
  pid_t other = live_child();
  put(other, record_text(other, ticks_of(other), "someone-else", "c1", root));
  pid_t foreign_cluster = fork_child(true);
  ::waitpid(foreign_cluster, nullptr, 0);
  put(foreign_cluster, record_text(foreign_cluster, 1, "me", "c2", root));
  put(::getpid(), "whatever");  // our own pid is skipped whatever it holds
  write_text(pids / ".1.2.tmp", "x");
  write_text(pids / "+12", "x");
  write_text(pids / "12a", "x");

  ASSERT_TRUE(cleanup_stale_shm_resources(own, config).has_value());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(pids)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{std::to_string(other), std::to_string(foreign_cluster),
                                         std::to_string(::getpid()), ".1.2.tmp", "+12", "12a"}));
}

TEST_F(CleanupFixture, LiveSameInstanceIsAConflict) {
  pid_t twin = live_child();
  put(twin, record_text(twin, ticks_of(twin), "me", "c1", root));
  auto r = cleanup_stale_shm_resources(own, config);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("shm pid conflict: a live process with the same instance_key"));
  EXPECT_NE(r.error().find(fmt::format("conflicting_pid={} instance_key=me cluster=c1", twin)),
            std::string::npos);
  EXPECT_NE(r.error().find(fmt::format("pidfile=\"{}/{}\"", pids.string(), twin)), std::string::npos);
}

TEST_F(CleanupFixture, MalformedRecords) {
  pid_t dead = fork_child(true);
  ::waitpid(dead, nullptr, 0);
  put(dead, "garbage");
  ASSERT_TRUE(cleanup_stale_shm_resources(own, config).has_value());
  EXPECT_FALSE(fs::exists(pids / std::to_string(dead)));

  pid_t zombie = fork_child(true);
  children.push_back(zombie);
  ASSERT_TRUE(varnok_testing::eventually([&] { return read_proc_stat_identity(zombie).value().state == 'Z'; }));
  put(zombie, "garbage");
  ASSERT_TRUE(cleanup_stale_shm_resources(own, config).has_value());
  EXPECT_FALSE(fs::exists(pids / std::to_string(zombie)));

  pid_t live = live_child();
  put(live, "garbage");
  auto r = cleanup_stale_shm_resources(own, config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("malformed pid file: path=\"{}/{}\", content_len=7", pids.string(), live));
}

TEST(ShmProbes, ProcLocksIndexKeepsOnlyPosixWriteLocks) {
  auto index = parse_proc_locks(
      "1: POSIX  ADVISORY  WRITE 100 fd:01:1234 0 EOF\n"
      "2: POSIX  ADVISORY  READ  101 fd:01:1235 0 EOF\n"
      "3: FLOCK  ADVISORY  WRITE 102 fd:01:1236 0 EOF\n"
      "3: -> POSIX  ADVISORY  WRITE 103 fd:01:1237 0 EOF\n"
      "4: OFDLCK ADVISORY  WRITE -1 fd:01:1238 0 EOF\r\n"
      "5: POSIX  ADVISORY  WRITE 104 0A:Bc:99 0 EOF\r\n"
      "6: POSIX  ADVISORY  WRITE 105 zz:01:1 0 EOF\n"
      "7: POSIX  ADVISORY  WRITE 106 fd:01:1234 0 EOF\n");
  ProcLocksIndex want{{{0xfd, 0x01, 1234}, 106}, {{0x0a, 0xbc, 99}, 104}};
  EXPECT_EQ(index, want);
}

// The probes find the node that owns a mailbox and the process holding its monitor lock.
TEST(ShmProbes, FindMailboxOwnerThroughTheIpcLayer) {
  ShmDir dir;
  std::string root = dir.str() + "/root";
  EXPECT_EQ(resolve_service_id_by_name(root, "x").value(), std::nullopt);
  EXPECT_TRUE(find_nodes_with_service_tags(root, "a", "b").value().empty());

  auto config = varnok_shm_ipc::Config::with_root(root).value();
  auto node = varnok_shm_ipc::Node::create(config).value();
  auto data_name = varnok_shm_ipc::ServiceName::create("varnok_p2p_v5/c1/data/m1").value();
  auto event_name = varnok_shm_ipc::ServiceName::create("varnok_p2p_v5/c1/event/m1").value();
  auto data = node.open_or_create_pubsub(data_name, {}).value();
  auto event = node.open_or_create_event(event_name, {}).value();

  auto data_id = resolve_service_id_by_name(root, data_name.as_str()).value();
  auto event_id = resolve_service_id_by_name(root, event_name.as_str()).value();
  ASSERT_EQ(data_id, data.service_id());
  ASSERT_EQ(event_id, event.service_id());
  auto nodes = find_nodes_with_service_tags(root, *data_id, *event_id).value();
  ASSERT_EQ(nodes, std::vector<std::string>{node.id().to_hex()});
  auto locks = build_proc_locks_index().value();
  EXPECT_EQ(pid_holding_node_monitor_lock(root, nodes[0], locks).value(),
            static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(pid_holding_node_monitor_lock(root, "missing", locks).value(), std::nullopt);
}

}  // namespace
