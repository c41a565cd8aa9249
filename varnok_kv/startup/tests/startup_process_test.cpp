// A KV master and an owner client, each in a process of its own, started from YAML files through
// the real start-ups and graphs over the real communication library and a real etcd: both join,
// the owner stores, reads and deletes a value through the master and uses its prefix count and
// leases, and both leave cleanly when signalled.
// Configurations that fail, before or after the process joined the cluster, leave no member key,
// no lease and no listening socket behind while the process lives on.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "testing/etcd_server.h"
#include "testing/poll.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "varnok_kv/startup/tests/kv_configs.h"
#include "varnok_framework/etcd/client.h"
#include "varnok_framework/runtime.h"

namespace {

using namespace std::chrono_literals;
using varnok_testing::eventually;
using varnok_kv_testing::master_yaml;
using varnok_kv_testing::write_file;
using varnok_testing::read_file;

std::string unique_cluster() {
  return fmt::format("kv-startup-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
}

// A listening TCP socket on a free loopback port, not inherited by child processes.
struct HeldPort {
  int fd = -1;
  int port = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 1) != 0) {
      throw std::runtime_error("cannot hold a port");
    }
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~HeldPort() { ::close(fd); }
};

// One RESP2 PING to 127.0.0.1:port; the reply line, or "" when there is none.
std::string resp2_ping(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    constexpr std::string_view kPing = "*1\r\n$4\r\nPING\r\n";
    if (::write(fd, kPing.data(), kPing.size()) == static_cast<ssize_t>(kPing.size())) {
      char buffer[64];
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n > 0) reply.assign(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// One service process and the file its output goes to.
struct Service {
  varnok_testing::ChildProcess child;
  std::filesystem::path out;

  std::string output() const { return read_file(out); }
  bool says(std::string_view text) const { return output().find(text) != std::string::npos; }
  // SIGTERM and the exit status; nullopt when it did not end in time.
  std::optional<int> stop() {
    child.signal(SIGTERM);
    return child.wait_for(60s);
  }
};

Service start_service(const std::string& role, const std::filesystem::path& yaml, const std::filesystem::path& out) {
  return Service{varnok_testing::ChildProcess::spawn({KV_SERVICE_BIN, role, yaml.string()}, {}, out.string()), out};
}

// The etcd state a process can leave behind: member keys of a cluster and leases.
class EtcdView {
 public:
  explicit EtcdView(const std::string& endpoint) {
    auto client = rt_->block_on([](std::string e) -> varnok_framework::Task<varnok_framework::etcd::Result<varnok_framework::etcd::Client>> {
      co_return varnok_framework::etcd::Client::connect({e});
    }(endpoint));
    client_.emplace(std::move(client.value().value()));
  }
  std::set<std::string> members(const std::string& cluster) {
    const std::string prefix = fmt::format("/varnok_davad_member_base/{}/members/", cluster);
    auto got = rt_->block_on(client_->range(prefix, varnok_framework::etcd::RangeOptions().with_prefix().with_keys_only()));
    std::set<std::string> ids;
    for (const auto& kv : got.value().value().kvs) ids.insert(kv.key.substr(prefix.size()));
    return ids;
  }
  std::set<std::int64_t> leases() {
    auto got = rt_->block_on(client_->lease_leases());
    const auto& ids = got.value().value();
    return {ids.begin(), ids.end()};
  }

 private:
  std::shared_ptr<varnok_framework::Runtime> rt_ = varnok_framework::Runtime::create({.name = "etcd-view", .worker_threads = 1});
  std::optional<varnok_framework::etcd::Client> client_;
};

// The TCP ports `pid` listens on (its socket descriptors matched against the kernel's tables).
std::set<int> listening_ports(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fd_dir = fmt::format("/proc/{}/fd", pid);
  if (DIR* dir = ::opendir(fd_dir.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      char target[256] = {};
      const std::string link = fd_dir + "/" + entry->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
      const std::string_view text(target, n > 0 ? static_cast<std::size_t>(n) : 0);
      if (text.starts_with("socket:[")) inodes.insert(std::string(text.substr(8, text.size() - 9)));
    }
    ::closedir(dir);
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_file(table));
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state != "0A" || !inodes.contains(inode)) continue;
      ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

class StartupProcessTest : public ::testing::Test {
 protected:
  varnok_testing::EtcdServer& etcd_ = varnok_testing::shared_etcd();
  varnok_testing::TempDir dir_{"varnok-kv-startup"};
  const std::string cluster_ = unique_cluster();

  std::string owner_yaml(int redis_port) const {
    return varnok_kv_testing::owner_yaml({"owner-0", cluster_, etcd_.endpoint(), dir_.path(), "64MiB", redis_port});
  }
};

TEST_F(StartupProcessTest, MasterAndOwnerStartServeAndLeaveCleanly) {
  EtcdView etcd(etcd_.endpoint());
  const auto leases_before = etcd.leases();
  write_file(dir_.path() / "master.yaml", master_yaml(cluster_, etcd_.endpoint(), dir_.path() / "master-logs"));
  const int redis_port = varnok_testing::pick_free_port();
  write_file(dir_.path() / "owner.yaml", owner_yaml(redis_port));

  Service master = start_service("master", dir_.path() / "master.yaml", dir_.path() / "master.out");
  ASSERT_TRUE(eventually([&] { return master.says("READY") || master.says("FAILED"); }, 60s)) << master.output();
  ASSERT_TRUE(master.says("READY")) << master.output();
  EXPECT_TRUE(master.says("Starting cache backend in MASTER mode")) << master.output();
  Service owner = start_service("client", dir_.path() / "owner.yaml", dir_.path() / "owner.out");
  ASSERT_TRUE(eventually([&] { return owner.says("EXTERNAL") || owner.says("STARTUP FAILED"); }, 60s))
      << owner.output();
  const std::string served = owner.output();
  EXPECT_NE(served.find("COUNT 0\n"), std::string::npos) << served;
  EXPECT_NE(served.find("LEASE 1\n"), std::string::npos) << served;
  EXPECT_NE(served.find("KEEPALIVE ok\n"), std::string::npos) << served;
  // Log lines may come between these.
  std::size_t at = 0;
  for (std::string_view line : {"PUT ok\n", "GET stored through the owner graph\n", "EXISTS true\n", "DELETE ok\n",
                                "EXISTS false\n"}) {
    at = served.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << served;
  }
  EXPECT_NE(served.find("EXTERNAL false\n"), std::string::npos) << served;
  EXPECT_EQ(etcd.members(cluster_), (std::set<std::string>{"master-0", "owner-0"}));
  EXPECT_EQ(resp2_ping(redis_port), "+PONG\r\n");
  // The owner's segment pool ran: the master had it register its segment, then it published it.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir_.path() / "shm" / cluster_ / "shared.json"); }))
      << owner.output();
  EXPECT_FALSE(listening_ports(master.child.pid()).empty());

  const auto owner_status = owner.stop();
  ASSERT_TRUE(owner_status);
  EXPECT_TRUE(WIFEXITED(*owner_status) && WEXITSTATUS(*owner_status) == 0) << owner.output();
  EXPECT_TRUE(owner.says("SHUTDOWN ok")) << owner.output();
  EXPECT_TRUE(eventually([&] { return etcd.members(cluster_) == std::set<std::string>{"master-0"}; }));
  const auto master_status = master.stop();
  ASSERT_TRUE(master_status);
  EXPECT_TRUE(WIFEXITED(*master_status) && WEXITSTATUS(*master_status) == 0) << master.output();
  EXPECT_TRUE(etcd.members(cluster_).empty());
  EXPECT_EQ(etcd.leases(), leases_before);

  // The master's log shows the graph and the completed shutdown.
  const auto log_dir = dir_.path() / "master-logs" / fmt::format("{}_cluster_kv_logs", cluster_);
  std::string logs;
  for (const auto& file : std::filesystem::directory_iterator(log_dir)) logs += read_file(file.path());
  EXPECT_NE(logs.find("init-dag: initialized"), std::string::npos);
  EXPECT_NE(logs.find("Shutdown Complete (varnok_kv.master:" + cluster_ + ":master-0)"), std::string::npos);
}

// A configuration that does not verify fails before anything starts; one whose peer RPC port is
// taken fails after the master joined the cluster, and its framework is shut down before the error
// is returned: no member key, no lease and no listening socket stay while the process lives on.
TEST_F(StartupProcessTest, ABadConfigurationFailsWithItsErrorAndLeavesNothingBehind) {
  EtcdView etcd(etcd_.endpoint());
  const auto leases_before = etcd.leases();

  write_file(dir_.path() / "unverified.yaml", master_yaml(cluster_, etcd_.endpoint(), dir_.path(), 0));
  Service unverified = start_service("master", dir_.path() / "unverified.yaml", dir_.path() / "unverified.out");
  ASSERT_TRUE(eventually([&] { return unverified.says("STARTUP FAILED"); }, 60s)) << unverified.output();
  EXPECT_TRUE(unverified.says("STARTUP FAILED: Failed to load master config: CONFIG(code=308)")) << unverified.output();
  EXPECT_TRUE(listening_ports(unverified.child.pid()).empty());
  EXPECT_TRUE(unverified.stop());

  // Hold a port so that the master's peer RPC module cannot listen on it.
  HeldPort held;
  const int taken = held.port;

  write_file(dir_.path() / "taken.yaml", master_yaml(cluster_, etcd_.endpoint(), dir_.path(), taken));
  Service master = start_service("master", dir_.path() / "taken.yaml", dir_.path() / "taken.out");
  ASSERT_TRUE(eventually([&] { return master.says("STARTUP FAILED") || master.says("READY"); }, 90s))
      << master.output();
  EXPECT_TRUE(master.says("STARTUP FAILED: Failed to initialize framework: run init dag: init node failed: "
                          "P2pModule.step.1.init2: "))
      << master.output();
  EXPECT_TRUE(etcd.members(cluster_).empty());
  EXPECT_EQ(etcd.leases(), leases_before);
  const auto left = listening_ports(master.child.pid());
  EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, ",")) << "\n" << master.output();
  EXPECT_TRUE(master.stop());

  // An owner whose RESP2 address is taken fails after its whole graph ran (its peer RPC module
  // listened, its segment was registered with the master); the framework is shut down first.
  write_file(dir_.path() / "master.yaml", master_yaml(cluster_, etcd_.endpoint(), dir_.path() / "master-logs"));
  Service good_master = start_service("master", dir_.path() / "master.yaml", dir_.path() / "master.out");
  ASSERT_TRUE(eventually([&] { return good_master.says("READY") || good_master.says("FAILED"); }, 60s))
      << good_master.output();
  const auto leases_with_master = etcd.leases();
  write_file(dir_.path() / "owner.yaml", owner_yaml(taken));
  Service owner = start_service("client", dir_.path() / "owner.yaml", dir_.path() / "owner.out");
  ASSERT_TRUE(eventually([&] { return owner.says("STARTUP FAILED") || owner.says("READY"); }, 90s)) << owner.output();
  EXPECT_TRUE(owner.says(fmt::format("STARTUP FAILED: Failed to start redis_compat server on 127.0.0.1:{}: ", taken)))
      << owner.output();
  EXPECT_TRUE(owner.says("Shutdown Complete (varnok_kv.client.owner:" + cluster_ + ":owner-0)")) << owner.output();
  EXPECT_EQ(etcd.members(cluster_), std::set<std::string>{"master-0"});
  EXPECT_EQ(etcd.leases(), leases_with_master);
  // The library lets its endpoint go once the objects built on it have gone, in the background.
  EXPECT_TRUE(eventually([&] { return listening_ports(owner.child.pid()).empty(); }))
      << fmt::format("{}", fmt::join(listening_ports(owner.child.pid()), ",")) << "\n" << owner.output();
  EXPECT_TRUE(owner.stop());
  EXPECT_TRUE(good_master.stop());
}

}  // namespace
