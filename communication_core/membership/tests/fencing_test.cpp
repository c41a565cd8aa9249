#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "communication_core/membership/fencing.h"
#include "communication_core/membership/tests/membership_fixture.h"
#include "testing/etcd_server.h"
#include "testing/poll.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace communication_core::membership::testing {
namespace {

namespace shm = communication_core::p2p::shm;

TEST(Fencing, JoinKillsPriorInstanceIgnoringSigterm) {
  varnok_testing::TempDir dir;
  const auto root = std::filesystem::canonical(dir.path()).string();
  const auto out = dir.path() / "child.out";
  auto child = varnok_testing::ChildProcess::spawn(
      {"/bin/bash", "-c", "trap '' TERM; echo ignoring; while true; do sleep 1; done"}, {}, out.string());
  ASSERT_TRUE(varnok_testing::eventually([&] { return varnok_testing::read_file(out) == "ignoring\n"; }));
  const auto pid = static_cast<uint32_t>(child.pid());
  ShmPidRecord prior{"fenced-node", "cm-fence", root, shm::read_proc_start_ticks(pid).value(), pid};
  ASSERT_TRUE(shm::write_pid_file(prior));
  // A record of another instance is never touched.
  EXPECT_TRUE(collect_live_same_instance_shm_pid_records("someone", "cm-fence", root, 0)->empty());

  auto arg = new_arg("cm-fence", "fenced-node", "master", {varnok_testing::shared_etcd().endpoint()});
  arg.local_ipc_root = root;
  auto node = TestNode::create(std::move(arg));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(node->run(node->cm->join_cluster()));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));  // SIGTERM was ignored
  auto status = child.wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
  ASSERT_TRUE(node->run(node->cm->leave_cluster()));
}

}  // namespace
}  // namespace communication_core::membership::testing
