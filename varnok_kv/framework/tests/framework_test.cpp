// The KV framework container over the real modules, with scriptable library objects behind the
// communication library's factory: slot and view wiring checks, the role decision, the routing of
// KV operations, the resource hooks and the shutdown of a master's slots.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <fmt/format.h>

#include "varnok_davad/tests/fake_library.h"
#include "varnok_davad_closed_sdk_consumer/host_callbacks.h"
#include "testing/log_capture.h"
#include "testing/poll.h"
#include "testing/temp_dir.h"
#include "varnok_kv/framework/framework.h"
#include "varnok_kv/init_dag/variant_master.h"
#include "varnok_kv/init_dag/variant_owner.h"
#include "varnok_kv/master/lease_manager.h"
#include "varnok_kv/master/router.h"
#include "varnok_kv/master/seg_manager.h"

namespace varnok_kv::framework {
namespace {

using namespace std::chrono_literals;
using varnok_davad_contract::p2p::P2pError;
using varnok_framework::Panic;
using varnok_framework::Runtime;

// The message of the panic `f` raises, or "<no panic>".
template <class F>
std::string panic_of(F&& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.message();
  }
  return "<no panic>";
}

class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    varnok_davad_testing::bridge::set_core_object_factory(factory_);
    auto guard = rt_->enter();
    ASSERT_TRUE(varnok_davad_closed_sdk_consumer::ensure_host_callbacks_installed());
  }
  void TearDown() override { varnok_davad_testing::bridge::set_core_object_factory(nullptr); }

  template <class T>
  T run(Task<T> task) {
    auto got = rt_->block_on(varnok_framework::timeout(30s, std::move(task)));
    if (!got.has_value() || !got->has_value()) throw std::runtime_error("timed out or failed");
    return std::move(**got);
  }

  Framework create(std::string name = "varnok_kv.client.owner:alpha:node-a") {
    return run([](std::string n) -> Task<Framework> { co_return Framework::create(std::move(n)); }(std::move(name)));
  }

  // A cluster manager over the fake library whose own record carries `metadata`.
  std::shared_ptr<ClusterManager> cluster_manager(std::map<std::string, std::string> metadata) {
    auto& lib = *factory_->cluster;
    lib.self.id = "self";
    lib.self.metadata = std::move(metadata);
    varnok_davad_contract::ClusterManagerNewArg arg;
    arg.etcd_endpoints = {"127.0.0.1:1"};
    arg.cluster_name = "alpha";
    arg.member_id = "self";
    auto cm = run(ClusterManager::construct(std::move(arg)));
    if (!cm) throw std::runtime_error(cm.error().to_string());
    return *cm;
  }

  // A framework whose cluster manager is in place and whose views are ready.
  Framework with_role(std::map<std::string, std::string> metadata) {
    auto fw = create();
    fw.init_set_cluster_manager(cluster_manager(std::move(metadata)));
    fw.init_mark_views_ready();
    return fw;
  }

  int library_shutdowns() {
    std::lock_guard lock(factory_->cluster->mu);
    return factory_->cluster->shutdowns;
  }

  std::shared_ptr<Runtime> rt_ = Runtime::create({.name = "kv-fw-test", .worker_threads = 2});
  std::shared_ptr<varnok_davad_testing::FakeFactory> factory_ = std::make_shared<varnok_davad_testing::FakeFactory>();
};

TEST_F(FrameworkTest, SlotsAreWriteOnceAndViewAccessChecksReadinessThenPresence) {
  auto fw = create();
  EXPECT_EQ(panic_of([&] { (void)fw.init_get_p2p_module(); }),
            "module P2pModule not initialized when required by init dag");
  EXPECT_EQ(panic_of([&] { (void)fw.resource_registry(); }), "resource registry not initialized");

  auto first = std::make_shared<MasterSegManager>();
  fw.init_set_master_seg_manager(first);
  EXPECT_EQ(panic_of([&] { fw.init_set_master_seg_manager(std::make_shared<MasterSegManager>()); }),
            "module MasterSegManager already initialized");
  EXPECT_EQ(fw.init_get_master_seg_manager(), first);

  // Built before anything is in place; checked at each access.
  const auto view = fw.master_kv_router_view();
  fw.init_set_master_kv_router(MasterKvRouter::construct({}));
  EXPECT_EQ(panic_of([&] { (void)view.master_kv_router(); }),
            "module MasterKvRouter not initialized after all modules init() done");
  fw.init_mark_views_ready();
  EXPECT_EQ(view.master_kv_router(), fw.init_get_master_kv_router());
  EXPECT_EQ(view.master_seg_manager(), first);
  EXPECT_EQ(panic_of([&] { (void)view.master_lease_manager(); }),
            "module MasterLeaseManager not initialized when view access");
  EXPECT_EQ(panic_of([&] { (void)view.p2p_module(); }), "module P2pModule not initialized when view access");

  fw.init_set_resource_registry(std::make_unique<varnok_framework::ResourceRegistry>(3));
  EXPECT_EQ(fw.resource_registry().size(), 3u);
}

TEST_F(FrameworkTest, RoleDecisionReadsTheOwnMemberRecordEachTime) {
  struct Case {
    std::map<std::string, std::string> metadata;
    std::optional<bool> external;  // none: fatal
  };
  const Case cases[] = {
      {{{"external_client", "true"}}, true},
      {{{"client", "true"}}, false},
      {{{"side_transfer_worker", "true"}, {"external_client", "true"}}, false},
      {{{"side_transfer_worker", "true"}}, false},
      {{{"side_transfer_worker", "false"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto fw = with_role(c.metadata);
    if (c.external) {
      EXPECT_EQ(fw.is_external_mode(), *c.external);
    } else {
      EXPECT_EQ(panic_of([&] { (void)fw.is_external_mode(); }),
                "Framework role metadata missing (neither external_client nor client). Implementation bug");
    }
  }
}

// (The owner's data operations run on its client KV API; its own tests cover them.)
TEST_F(FrameworkTest, ExternalDataOperationsNameTheirMissingApiAndIsExistRefusesOnceStopping) {
  auto owner = with_role({{"client", "true"}});
  owner.request_shutdown();  // nothing pending: the poller stops at once
  EXPECT_FALSE(owner.register_shutdown_poller().is_running());
  auto exists = run(owner.kv_is_exist("k"));
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error(), KvError(ApiError::SystemShutdown{"ClientKvApi is shutting down; rejecting is_exist"}));

  auto external = with_role({{"external_client", "true"}});
  external.request_shutdown();
  auto deleted = run(external.kv_delete("k"));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(),
            KvError::from_message("ExternalClientApi is not available in this build; kv_delete cannot be served"));
  exists = run(external.kv_is_exist("k"));
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error(),
            KvError::from_message("ExternalClientApi is not available in this build; kv_is_exist cannot be served"));
}

TEST_F(FrameworkTest, CountPrefixGivesUpOnAMasterNotSeenWithinFourSeconds) {
  auto fw = with_role({{"client", "true"}});
  const auto start = std::chrono::steady_clock::now();
  auto count = run(fw.kv_count_prefix("user/"));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(count);
  const auto* p2p = count.error().get_if<P2pError>();
  ASSERT_NE(p2p, nullptr) << count.error().display();
  const auto* timeout = p2p->get_if<P2pError::Timeout>();
  ASSERT_NE(timeout, nullptr);
  EXPECT_EQ(timeout->detail, "CountPrefix master lookup timed out after 4000 ms");
  EXPECT_GE(waited, 4s);
}

TEST_F(FrameworkTest, ResourceHooksCheckTheWatchAndTheRole) {
  auto client = with_role({{"client", "true"}});
  auto published = run(client.publish_cluster_member_watch_ready());
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().message(), "ClusterManager watching is not started after publisher step");
  auto waited = run(client.wait_cluster_member_watch_ready());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "ClusterManager watching is not started");

  auto joined = run(client.init_get_cluster_manager()->init2_for_init_dag());
  ASSERT_TRUE(joined) << joined.error().to_string();
  EXPECT_TRUE(run(client.publish_cluster_member_watch_ready()));
  EXPECT_TRUE(run(client.wait_cluster_member_watch_ready()));

  auto publish = client.publish_prom_remote_write_wait_ready();
  auto outcome = rt_->block_on(std::move(publish));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "prom_remote_write_wait_ready.publish called on unexpected role: Client");
  auto master = with_role({{"master", "true"}});
  EXPECT_TRUE(run(master.publish_prom_remote_write_wait_ready()));
  EXPECT_TRUE(run(client.core().shutdown()));
  EXPECT_TRUE(run(master.shutdown()));
}

// A master's container: its modules stop in slot order (the cluster first), the empty slots are
// skipped, and the poller is stopped; a second call does nothing.
TEST_F(FrameworkTest, ShutdownStopsAMastersModulesAndSkipsTheEmptySlots) {
  auto fw = create("varnok_kv.master:alpha:m0");
  fw.init_set_cluster_manager(cluster_manager({{"master", "true"}}));
  fw.init_set_master_seg_manager(std::make_shared<MasterSegManager>());
  fw.init_set_master_kv_router(MasterKvRouter::construct({}));
  fw.init_set_master_lease_manager(MasterLeaseManager::construct());
  fw.init_mark_views_ready();
  fw.init_get_master_seg_manager()->attach_view(fw.master_seg_manager_view());
  fw.init_get_master_kv_router()->attach_view(fw.master_kv_router_view());
  fw.init_get_master_lease_manager()->attach_view(fw.master_lease_manager_view());

  auto stopped = run(fw.shutdown());
  ASSERT_TRUE(stopped) << fmt::format("{}", stopped.error());
  EXPECT_EQ(factory_->cluster->shutdowns, 1);
  EXPECT_FALSE(fw.register_shutdown_poller().is_running());
  EXPECT_TRUE(run(fw.shutdown()));
  EXPECT_EQ(factory_->cluster->shutdowns, 1);
}

// ---- the shipped graphs over the fake library --------------------------------------------------------

namespace fig = framework_init_generated;

// The graph's outcome and the messages of the init-dag lines it logged, in order.
template <class Run>
std::pair<fig::InitResult, std::vector<std::string>> run_logged(Run&& run_graph) {
  auto& logs = varnok_testing::LogCapture::instance();
  logs.start("varnok_kv::init_dag");
  fig::InitResult result = run_graph();
  auto lines = logs.lines();
  logs.stop();
  std::vector<std::string> messages;
  for (const auto& line : lines) messages.push_back(line.message);
  return {std::move(result), std::move(messages)};
}

varnok_davad_contract::ClusterManagerNewArg cluster_arg(std::map<std::string, std::string> metadata) {
  varnok_davad_contract::ClusterManagerNewArg arg;
  arg.etcd_endpoints = {"127.0.0.1:1"};
  arg.cluster_name = "alpha";
  arg.member_id = "self";
  arg.metadata = std::move(metadata);
  return arg;
}

// Every step of the master graph runs once, in its waves, and the framework it filled shuts down.
TEST_F(FrameworkTest, TheMasterGraphRunsEveryNodeAndItsFrameworkShutsDown) {
  factory_->cluster->self.metadata = {{"master", "true"}};
  auto fw = create("varnok_kv.master:alpha:m0");
  fig::variant_master::InitArgsMaster args{{}, cluster_arg({{"master", "true"}}), {}, {}};
  auto [result, messages] =
      run_logged([&] { return run(fig::variant_master::init_framework_master(fw, std::move(args))); });
  ASSERT_TRUE(result) << fmt::format("{}", result.error());
  const std::vector<std::string> expected = {
      "init-dag: begin",
      "init-dag: ClientTransferEngine.step.0.construct",
      "init-dag: ClusterManager.step.0.construct",
      "init-dag: MasterKvRouter.step.0.construct",
      "init-dag: MasterLeaseManager.step.0.construct",
      "init-dag: MasterSegManager.step.0.construct",
      "init-dag: P2pModule.step.0.construct",
      "init-dag: attach views",
      "init-dag: ClusterManager.step.1.init2",
      "init-dag: resource cluster_member_watch_ready",
      "init-dag: P2pModule.step.1.init2",
      "init-dag: ClientTransferEngine.step.1.init2",
      "init-dag: MasterKvRouter.step.1.init2",
      "init-dag: MasterLeaseManager.step.1.init2",
      "init-dag: MasterSegManager.step.1.init2",
      "MasterSegManager init2_for_init_dag",
      "init-dag: P2pModule.step.2.init3",
      "init-dag: initialized",
  };
  EXPECT_EQ(messages, expected);
  EXPECT_EQ(fig::variant_master::node_table().size(), 15u);
  // The master's engine serves no local segment.
  EXPECT_FALSE(factory_->engine->calls_of<varnok_davad_testing::cr::transfer_engine_call::Init2ForInitDag>()
                   .at(0)
                   .supports_local_segment_transfer);
  EXPECT_TRUE(fw.resource_registry().is_ready(0));
  EXPECT_FALSE(fw.resource_registry().is_ready(1));
  EXPECT_TRUE(fw.init_get_cluster_manager()->is_watching());
  EXPECT_EQ(fw.master_lease_manager_view().master_kv_router(), fw.init_get_master_kv_router());

  auto stopped = run(fw.shutdown());
  ASSERT_TRUE(stopped) << fmt::format("{}", stopped.error());
  // The library object goes once the peer RPC module built on it has gone too.
  EXPECT_TRUE(varnok_testing::eventually([&] { return library_shutdowns() == 1; }));
}

// A failing join ends the owner graph with its chain; the peer RPC module never starts; the
// framework's shutdown then stops what was constructed.
TEST_F(FrameworkTest, AFailingOwnerStepEndsTheRunWithItsChainAndLaterStepsNeverStart) {
  factory_->cluster->self.metadata = {{"client", "true"}};
  factory_->cluster->failures[0] = varnok_davad_testing::bridge::cluster_error("join refused");
  auto fw = create();
  fig::variant_owner::InitArgsOwner args{{}, cluster_arg({{"client", "true"}}), {}, {}};
  auto result = run(fig::variant_owner::init_framework_owner(fw, std::move(args)));
  ASSERT_FALSE(result);
  EXPECT_EQ(fmt::format("{}", result.error()),
            "run init dag: init node failed: ClusterManager.step.1.init2: Unknown error: closed sdk cluster-manager "
            "call failed: closed SDK runtime call failed: Cluster { detail: \"join refused\" }");
  EXPECT_FALSE(fw.resource_registry().is_ready(0));
  EXPECT_FALSE(fw.init_get_p2p_module()->closed_runtime_handle()) << "the peer RPC module was started";

  auto stopped = run(fw.shutdown());
  ASSERT_TRUE(stopped) << fmt::format("{}", stopped.error());
  EXPECT_TRUE(varnok_testing::eventually([&] { return library_shutdowns() == 1; }));
}

// The owner graph maps the segment, starts the transfer engine and registers the segment with it
// last; the framework's shutdown unregisters the segment before the engine goes.
TEST_F(FrameworkTest, TheOwnerGraphRegistersTheSegmentLastAndItsShutdownGivesItBack) {
  factory_->cluster->self.metadata = {{"role", "client"}};
  varnok_testing::TempDir dir("varnok-kv-owner-graph");
  fig::variant_owner::InitArgsOwner args{{}, cluster_arg({{"role", "client"}}), {}, {}};
  args.client_seg_pool.share_mem_path = dir.path().string();
  args.client_seg_pool.dram = 1 << 20;
  auto fw = create();
  auto [result, messages] =
      run_logged([&] { return run(fig::variant_owner::init_framework_owner(fw, std::move(args))); });
  ASSERT_TRUE(result) << fmt::format("{}", result.error());
  const std::vector<std::string> expected = {
      "init-dag: begin",
      "init-dag: ClientKvApi.step.0.construct",
      "init-dag: ClientSegPool.step.0.construct",
      "init-dag: ClientTransferEngine.step.0.construct",
      "init-dag: ClusterManager.step.0.construct",
      "init-dag: P2pModule.step.0.construct",
      "init-dag: attach views",
      "init-dag: ClusterManager.step.1.init2",
      "init-dag: resource cluster_member_watch_ready",
      "init-dag: P2pModule.step.1.init2",
      "init-dag: ClientKvApi.step.1.init2",
      "init-dag: ClientSegPool.step.1.init2",
      "init-dag: ClientTransferEngine.step.1.init2",
      "init-dag: P2pModule.step.2.init3",
      "init-dag: ClientSegPool.step.2.init3",
      "init-dag: initialized",
  };
  EXPECT_EQ(messages, expected);
  namespace tec = varnok_davad_testing::cr::transfer_engine_call;
  auto& engine = *factory_->engine;
  EXPECT_TRUE(engine.calls_of<tec::Init2ForInitDag>().at(0).supports_local_segment_transfer);
  const auto registered = engine.calls_of<tec::RegisterLocalSegment>();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].size, 1u << 20);
  EXPECT_EQ(fw.client_transfer_engine_view().client_seg_pool(), fw.init_get_client_seg_pool());

  auto stopped = run(fw.shutdown());
  ASSERT_TRUE(stopped) << fmt::format("{}", stopped.error());
  const auto unregistered = engine.calls_of<tec::UnregisterLocalSegment>();
  ASSERT_EQ(unregistered.size(), 1u);
  EXPECT_EQ(unregistered[0].addr, registered[0].addr);
  EXPECT_EQ(engine.closes, 1);
}

}  // namespace
}  // namespace varnok_kv::framework
