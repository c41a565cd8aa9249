// ClusterManager over the library's real C interface records and dispatch, with a scriptable
// cluster manager behind the library's object factory: construction and its failures, init and the
// event mirror (cache rules, lag, a stream that ends), the master wait, bindings, shutdown and the
// transfer-link writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>

#include <fmt/format.h>

#include "testing/poll.h"
#include "varnok_davad/cluster_manager.h"
#include "varnok_davad/tests/fake_library.h"
#include "varnok_davad_closed_sdk_consumer/host_callbacks.h"
#include "varnok_davad_closed_sdk_consumer/runtime_invoke.h"

namespace consumer = varnok_davad_closed_sdk_consumer;
namespace cluster = varnok_davad::cluster;
namespace cmr = varnok_davad_contract::closed_runtime::cluster_manager_response;
namespace item = varnok_davad_contract::closed_runtime::cluster_event_item;
using varnok_davad_contract::ClusterEvent;
using varnok_davad_contract::ClusterMember;
using varnok_davad_contract::MemberJoined;
using varnok_davad_contract::MemberLeft;
using varnok_davad_contract::MemberUpdated;
using varnok_davad_testing::bridge::cluster_error;
using varnok_davad_testing::cr::ClosedRuntimeClusterEventStreamItem;
using varnok_framework::Runtime;
using varnok_framework::Task;
using namespace std::chrono_literals;
using varnok_testing::eventually;

namespace {

namespace cr = varnok_davad_testing::cr;

ClusterMember member(std::string id, std::map<std::string, std::string> metadata = {}) {
  ClusterMember m;
  m.id = std::move(id);
  m.addresses = {"10.0.0.1"};
  m.node_start_time = 100;
  m.metadata = std::move(metadata);
  return m;
}

std::vector<std::string> ids(std::vector<ClusterMember> members) {
  std::vector<std::string> out;
  for (auto& m : members) out.push_back(m.id);
  std::sort(out.begin(), out.end());
  return out;
}

std::string text_of(const varnok_davad_contract::ClusterError& e) { return e.to_string(); }

class ClusterManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    varnok_davad_testing::bridge::set_core_object_factory(factory_);
    auto guard = rt_->enter();
    ASSERT_TRUE(consumer::ensure_host_callbacks_installed());
    lib().self = member("self", {{"client", "true"}});
  }
  void TearDown() override { varnok_davad_testing::bridge::set_core_object_factory(nullptr); }

  varnok_davad_testing::FakeClusterLibrary& lib() { return *factory_->cluster; }
  // The library keeps no reference to the first stream any more.
  bool front_stream_released() {
    std::lock_guard lock(lib().mu);
    return lib().streams.front().use_count() == 1;
  }
  // Runs `task` on a one-thread runtime until its first wait: later events reach its subscription.
  template <class T>
  varnok_framework::JoinHandle<T> start_waiting(Task<T> task) {
    auto handle = waiter_rt_->spawn(std::move(task));
    waiter_rt_->block_on([]() -> Task<void> { co_return; }());
    return handle;
  }

  template <class T>
  T run(Task<T> task) {
    auto got = rt_->block_on(varnok_framework::timeout(10s, std::move(task)));
    if (!got.has_value() || !got->has_value()) throw std::runtime_error("timed out or failed");
    return std::move(**got);
  }
  cluster::ClusterResult<std::shared_ptr<cluster::ClusterManager>> construct(std::string name = "c1") {
    varnok_davad_contract::ClusterManagerNewArg arg;
    arg.etcd_endpoints = {"127.0.0.1:1"};
    arg.cluster_name = std::move(name);
    arg.member_id = "self";
    return run(cluster::ClusterManager::construct(std::move(arg)));
  }
  std::shared_ptr<cluster::ClusterManager> started() {
    auto cm = construct();
    EXPECT_TRUE(cm) << text_of(cm.error());
    auto init = run((*cm)->init2_for_init_dag());
    EXPECT_TRUE(init) << text_of(init.error());
    return *cm;
  }
  // Events a listener has by now, without waiting.
  static std::vector<ClusterEvent> drain(varnok_framework::BroadcastReceiver<ClusterEvent>& rx) {
    std::vector<ClusterEvent> out;
    while (auto got = rx.try_recv()) {
      if (!*got) break;
      out.push_back(std::move(**got));
    }
    return out;
  }

  std::shared_ptr<Runtime> rt_ = Runtime::create({.name = "cm-test", .worker_threads = 2});
  std::shared_ptr<Runtime> waiter_rt_ = Runtime::create({.name = "cm-waiter", .worker_threads = 1});
  std::shared_ptr<varnok_davad_testing::FakeFactory> factory_ =
      std::make_shared<varnok_davad_testing::FakeFactory>();
};

}  // namespace

TEST_F(ClusterManagerTest, ConstructCachesTheFirstSnapshotWithThisNodeAlwaysPresent) {
  struct Case {
    std::vector<ClusterMember> answer;
    std::vector<std::string> cached;
    std::string self_address;  // the cached record of this node shows where it came from
  };
  ClusterMember listed_self = member("self", {{"client", "true"}});
  listed_self.addresses = {"listed"};
  ClusterMember b_old = member("b");
  ClusterMember b_new = member("b");
  b_new.addresses = {"later"};
  const Case cases[] = {
      {{}, {"self"}, "10.0.0.1"},
      {{member("a")}, {"a", "self"}, "10.0.0.1"},
      {{listed_self, member("a")}, {"a", "self"}, "listed"},
      {{b_old, b_new}, {"b", "self"}, "10.0.0.1"},
  };
  for (const auto& c : cases) {
    lib().members = c.answer;
    auto cm = construct();
    ASSERT_TRUE(cm) << text_of(cm.error());
    EXPECT_EQ(ids((*cm)->get_members()), c.cached);
    EXPECT_EQ((*cm)->get_member_info_cached("self")->addresses.front(), c.self_address);
    if (auto b = (*cm)->get_member_info_cached("b")) {
      EXPECT_EQ(b->addresses.front(), "later");
    }
    EXPECT_EQ((*cm)->self_node_id(), "self");
    EXPECT_EQ((*cm)->cluster_name(), "fake-cluster");
    EXPECT_EQ((*cm)->etcd_endpoints(), std::vector<std::string>{"127.0.0.1:1"});
    EXPECT_FALSE((*cm)->is_watching());
    auto rx = (*cm)->listen();
    EXPECT_FALSE(rx.try_recv().has_value());
  }
}

TEST_F(ClusterManagerTest, ConstructFailuresNameTheCallAndReleaseTheLibraryObject) {
  struct Case {
    std::string name;
    std::function<void(varnok_davad_testing::FakeFactory&)> arrange;
    std::string text;
    int constructs;
  };
  const Case cases[] = {
      {"a/b", {}, "Invalid cluster configuration: cluster_name must not contain '/': a/b", 0},
      {"", {}, "Invalid cluster configuration: cluster_name must not be empty", 0},
      {"tab\there", {}, "Invalid cluster configuration: cluster_name must be printable UTF-8 text", 0},
      {"c1", [](auto& f) { f.refuse_cluster = cluster_error("etcd down"); },
       "Unknown error: closed sdk cluster-manager call failed: closed SDK runtime call failed: Cluster { detail: \"etcd down\" }",
       1},
      {"c1", [](auto& f) { f.cluster->wrong_answers[2] = cmr::Unit{}; },
       "Unknown error: unexpected closed sdk cluster-manager string response: Unit", 1},
      {"c1", [](auto& f) { f.cluster->wrong_answers[12] = cmr::BoolValue{true}; },
       "Unknown error: unexpected closed sdk cluster-manager members response: BoolValue(true)", 1},
      {"c1", [](auto& f) { f.cluster->wrong_answers[17] = cmr::Unit{}; },
       "Unknown error: closed sdk cluster-manager call failed: closed SDK runtime returned an unexpected response: "
       "ClusterManager { response: Unit }",
       1},
  };
  for (const auto& c : cases) {
    factory_ = std::make_shared<varnok_davad_testing::FakeFactory>();
    varnok_davad_testing::bridge::set_core_object_factory(factory_);
    if (c.arrange) c.arrange(*factory_);
    auto cm = construct(c.name);
    ASSERT_FALSE(cm) << c.text;
    EXPECT_EQ(text_of(cm.error()), c.text);
    EXPECT_EQ(factory_->cluster_constructs, c.constructs) << c.text;
    // A library object that was built is released again.
    if (c.constructs == 1 && !factory_->refuse_cluster) {
      EXPECT_EQ(lib().shutdowns, 1) << c.text;
    }
  }
}

TEST_F(ClusterManagerTest, MirrorAppliesEachEventBeforeListenersSeeIt) {
  lib().members = {member("a")};  // the library's list lacks this node: the cache keeps it
  auto cm = started();
  EXPECT_TRUE(cm->is_watching());
  EXPECT_EQ(ids(cm->get_members()), (std::vector<std::string>{"a", "self"}));
  auto rx = cm->listen();

  ClusterMember b1 = member("b");
  ClusterMember b2 = member("b", {{"role", "client"}});
  ClusterMember self2 = member("self", {{"client", "true"}, {"version", "2"}});
  const std::vector<ClusterEvent> events = {MemberJoined{b1}, MemberUpdated{b2}, MemberLeft{"b"},
                                            MemberUpdated{self2}, MemberLeft{"self"}, MemberLeft{"nobody"}};
  // Each event is visible in the caches by the time a listener receives it.
  for (const auto& event : events) {
    lib().push(item::Event{event});
    auto got = run(rx.recv());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, event);
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, MemberLeft>) {
            EXPECT_FALSE(cm->get_member_info_cached(e.id));
          } else {
            EXPECT_EQ(cm->get_member_info_cached(e.member.id), e.member);
          }
        },
        event);
  }
  EXPECT_EQ(cm->get_prev_member_info("b"), b2);  // left: its last record
  EXPECT_EQ(cm->get_self_info(), self2);         // its own leave does not clear it
  EXPECT_FALSE(cm->get_prev_member_info("nobody"));
  EXPECT_EQ(cm->get_client_members().size(), 0u);  // self has left the members
}

TEST_F(ClusterManagerTest, UpdatesKeepThePreviousRecordAndJoinsForgetIt) {
  auto cm = started();
  auto rx = cm->listen();
  ClusterMember a1 = member("a");
  ClusterMember a2 = member("a", {{"version", "2"}});
  for (const ClusterEvent& e : std::vector<ClusterEvent>{MemberUpdated{a1}, MemberUpdated{a2}}) {
    lib().push(item::Event{e});
    ASSERT_TRUE(run(rx.recv()));
  }
  EXPECT_EQ(cm->get_prev_member_info("a"), a1);
  lib().push(item::Event{MemberJoined{a2}});
  ASSERT_TRUE(run(rx.recv()));
  EXPECT_FALSE(cm->get_prev_member_info("a"));
}

TEST_F(ClusterManagerTest, LagAndEndedStreamsResynchroniseAndTellListenersWhatChanged) {
  lib().members = {member("self"), member("a"), member("b")};
  auto cm = started();
  auto rx = cm->listen();

  // The library's subscription fell behind: the caches follow its list and listeners learn the diff.
  lib().members = {member("self"), member("a"), member("c")};
  lib().push(item::Lagged{5});
  // The difference is applied and broadcast one change at a time; each change reaches the caches
  // before its broadcast.
  std::vector<ClusterEvent> seen;
  auto saw = [&](const ClusterEvent& event) { return std::find(seen.begin(), seen.end(), event) != seen.end(); };
  EXPECT_TRUE(eventually([&] {
    std::ranges::move(drain(rx), std::back_inserter(seen));
    return saw(MemberJoined{member("c")}) && saw(MemberLeft{"b"});
  }));
  EXPECT_EQ(ids(cm->get_members()), (std::vector<std::string>{"a", "c", "self"}));
  EXPECT_EQ(cm->get_prev_member_info("b"), member("b"));

  // The stream ends: the mirror opens a new one and starts from a fresh copy.
  lib().members = {member("self"), member("a"), member("c"), member("d")};
  lib().push(item::Closed{});
  ASSERT_TRUE(eventually([&] { return lib().streams_opened() == 2 && cm->get_member_info_cached("d"); }));
  lib().push(item::Event{MemberJoined{member("e")}});
  ASSERT_TRUE(eventually([&] { return cm->get_member_info_cached("e").has_value(); }));
  EXPECT_TRUE(eventually([&] { return front_stream_released(); }));  // the ended stream was dropped in the library
}

TEST_F(ClusterManagerTest, InitFailuresReturnTheCallsErrorAndLeaveNoStream) {
  {
    lib().failures[0] = cluster_error("join refused");
    auto cm = construct();
    ASSERT_TRUE(cm);
    auto init = run((*cm)->init2_for_init_dag());
    ASSERT_FALSE(init);
    EXPECT_EQ(text_of(init.error()),
              "Unknown error: closed sdk cluster-manager call failed: closed SDK runtime call failed: Cluster { "
              "detail: \"join refused\" }");
    EXPECT_EQ(lib().streams_opened(), 0);
    EXPECT_FALSE((*cm)->is_watching());
  }
  lib().failures.clear();
  auto cm = construct();
  ASSERT_TRUE(cm);
  lib().self = member("self", {{"version", "fresh"}});
  lib().failures[12] = cluster_error("members gone");
  auto init = run((*cm)->init2_for_init_dag());
  ASSERT_FALSE(init);
  EXPECT_NE(text_of(init.error()).find("members gone"), std::string::npos);
  EXPECT_FALSE((*cm)->is_watching());
  EXPECT_EQ((*cm)->get_self_info().metadata.at("version"), "fresh");  // step 3 had refreshed it
  ASSERT_EQ(lib().streams_opened(), 1);
  EXPECT_TRUE(eventually([&] { return front_stream_released(); }));  // dropped in the library
}

TEST_F(ClusterManagerTest, MasterIsFoundByRoleOrAwaitedFromJoins) {
  using Ext = cluster::ClusterManagerExtError;
  namespace ext = varnok_kv::cluster_manager_ext_error;
  struct Case {
    std::vector<ClusterMember> members;
    std::expected<std::string, Ext> result;
  };
  const Case cases[] = {
      {{member("m", {{"master", "true"}})}, "m"},
      {{member("m", {{"role", "master"}})}, "m"},
      {{member("m1", {{"master", "true"}}), member("m2", {{"role", "master"}})},
       std::unexpected(Ext(ext::MultipleMasters{{"m1", "m2"}}))},
  };
  for (const auto& c : cases) {
    lib().members = c.members;
    auto cm = started();
    auto got = run(cm->find_or_wait_master_node());
    if (!c.result) {
      ASSERT_FALSE(got);
      auto nodes = std::get<ext::MultipleMasters>(got.error().value).nodes;
      std::sort(nodes.begin(), nodes.end());
      EXPECT_EQ(nodes, std::get<ext::MultipleMasters>(c.result.error().value).nodes);
    } else {
      EXPECT_EQ(got, c.result);
    }
  }

  // "master" set to "false" is no master: the call waits, ignores an update that makes one, and
  // takes the first master that joins.
  lib().members = {member("m", {{"master", "false"}})};
  auto cm = started();
  auto waiting = start_waiting(cm->find_or_wait_master_node());
  auto rx = cm->listen();
  lib().push(item::Event{MemberUpdated{member("u", {{"master", "true"}})}});
  lib().push(item::Event{MemberJoined{member("x", {{"client", "true"}})}});
  lib().push(item::Event{MemberJoined{member("late", {{"master", "true"}})}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(rx.recv()));
  auto found = run(waiting.async_join());
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, "late");

  // A wait that outlives the module's mirror ends with MasterNotFound.
  lib().members = {};
  auto lonely = started();
  auto abandoned = start_waiting(lonely->find_or_wait_master_node());
  ASSERT_TRUE(run(lonely->shutdown()));
  lib().push(item::Closed{});
  auto outcome = run(abandoned.async_join());
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error(), Ext(ext::MasterNotFound{}));
  EXPECT_EQ(outcome->error().code(), 500);
}

TEST_F(ClusterManagerTest, BindingsRefreshThisNodesRecordOrLeaveItAlone) {
  auto cm = started();
  ASSERT_TRUE(run(cm->set_self_share_group_binding("owner-1", 42)));
  const auto self = cm->get_self_info();
  EXPECT_EQ(self.metadata.at("shared_storage_node_id"), "owner-1");
  EXPECT_EQ(self.metadata.at("shared_storage_node_start_time"), "42");
  EXPECT_EQ(cm->get_member_info_cached("self"), self);

  ASSERT_TRUE(run(cm->set_self_sub_cluster("rack-2")));
  EXPECT_EQ(cm->get_self_info().sub_cluster, "rack-2");

  lib().failures[28] = cluster_error("sub_cluster must not have leading/trailing whitespace");
  auto refused = run(cm->set_self_sub_cluster(" x"));
  ASSERT_FALSE(refused);
  EXPECT_NE(text_of(refused.error()).find("leading/trailing whitespace"), std::string::npos);
  EXPECT_EQ(cm->get_self_info().sub_cluster, "rack-2");
}

TEST_F(ClusterManagerTest, ShutdownLeavesAndReleasesOrDefersWhileDependentsLive) {
  // A failed leave is logged and the handle is still released.
  {
    auto cm = started();
    lib().failures[6] = cluster_error("etcd down");
    ASSERT_TRUE(run(cm->shutdown()));
    EXPECT_EQ(lib().shutdowns, 1);
    // Released before: the library no longer knows the handle.
    auto again = run(cm->shutdown());
    ASSERT_FALSE(again);
    EXPECT_NE(text_of(again.error()).find("InvalidHandle"), std::string::npos) << text_of(again.error());
  }
  lib().failures.clear();
  auto cm = started();
  // A P2P module built on the manager holds the release back until it is gone.
  const cr::ClosedRuntimeRequest build = cr::request::ConstructP2pModule{cm->closed_runtime_handle(), {}};
  auto p2p = consumer::expect_response<cr::response::Constructed>(run(consumer::runtime_invoke(build)));
  ASSERT_TRUE(p2p);
  ASSERT_TRUE(run(cm->shutdown()));
  EXPECT_EQ(lib().shutdowns, 1);
  ASSERT_TRUE(run(consumer::drop_runtime_handle(p2p->handle)));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(lib().mu);
    return lib().shutdowns == 2;
  }));
}

TEST_F(ClusterManagerTest, AttachSlotsKeepTheFirstHandle) {
  auto cm = started();
  EXPECT_FALSE(cm->ipc_bandwidth_attributor_handle());
  cluster::IpcBandwidthAttributorHandle first;
  cluster::IpcBandwidthAttributorHandle second;
  cm->attach_ipc_bandwidth_attributor_handle(first);
  cm->attach_ipc_bandwidth_attributor_handle(second);
  first.add_get_bytes(7);
  const auto attached = cm->ipc_bandwidth_attributor_handle();
  ASSERT_TRUE(attached);
  EXPECT_TRUE(attached->shares_counters_with(first));
  EXPECT_EQ(attached->get_bytes(), 7u);
  EXPECT_FALSE(cm->observe_handle());
}

TEST_F(ClusterManagerTest, TransferLinkReportsReachTheLibraryInOrder) {
  auto cm = started();
  const auto writer = cm->transfer_link_writer();
  ASSERT_TRUE(writer.try_report({"self", "b", "p2p+tcp", false}));
  ASSERT_TRUE(writer.try_report({"self", "b", "p2p+udp", false}));
  ASSERT_TRUE(writer.try_report({"self", "b", "closed+fallback", true}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(lib().mu);
    return lib().link_reports.size() == 3;
  }));
  std::lock_guard lock(lib().mu);
  const auto& first = std::get<cr::cmc::ReportTransferLinkP2p>(lib().link_reports[0]);
  EXPECT_EQ(first.from_node_id, "self");
  EXPECT_EQ(first.to_node_id, "b");
  EXPECT_EQ(first.record, (cr::TransferLinkRecord{cr::TransferLinkP2pState::Direct, cr::P2pTransportKind::Tcp,
                                                  cr::TransferLinkTeState::None}));
  EXPECT_EQ(std::get<cr::cmc::ReportTransferLinkP2p>(lib().link_reports[1]).record, cr::TransferLinkRecord{});
  EXPECT_EQ(std::get<cr::cmc::ReportTransferLinkTe>(lib().link_reports[2]).record.te,
            cr::TransferLinkTeState::ClosedWithFallback);
}

TEST(TransferLinkText, ValuesReadBackAsTheirRecords) {
  using P = cr::TransferLinkP2pState;
  using T = cr::P2pTransportKind;
  // The P2P form is the contract's (its table is tested with the library's records); an
  // unreadable value is forwarded as the unknown state.
  const std::pair<std::string, cr::TransferLinkRecord> p2p_cases[] = {
      {" p2p + tcp ", {P::Direct, T::Tcp, cr::TransferLinkTeState::None}},
      {"p2p+relay", {P::Relay, std::nullopt, cr::TransferLinkTeState::None}},
      {"p2p+udp", {}},
      {"", {}},
  };
  for (const auto& [text, record] : p2p_cases) {
    EXPECT_EQ(cluster::parse_transfer_link_record_for_kind(false, text), record) << text;
  }

  using Te = cr::TransferLinkTeState;
  const std::pair<std::string, Te> te_cases[] = {
      {"closed", Te::Closed},          {"fallback+closed", Te::ClosedWithFallback}, {"closed + fallback", Te::ClosedWithFallback},
      {"p2p_mode+fallback", Te::None}, {"closed+p2p_mode", Te::P2pMode},           {"closed+foo", Te::None},
      {"fallback", Te::None},          {"", Te::None},
  };
  for (const auto& [text, te] : te_cases) {
    const auto record = cluster::parse_transfer_link_record_for_kind(true, text);
    EXPECT_EQ(record.te, te) << text;
    EXPECT_EQ(record.p2p, P::Unknown);
  }
}

TEST_F(ClusterManagerTest, SelfRdmaConfigurationFollowsTheLibrary) {
  cr::MemberRdmaResolvedConfig later;
  later.node_start_time = 100;
  later.enabled_devices = {"mlx5_0"};
  lib().rdma_configs = {later};
  auto cm = construct();
  ASSERT_TRUE(cm);
  auto rx = (*cm)->watch_self_rdma_resolved_config();
  EXPECT_TRUE(eventually([&] { return rx.borrow().enabled_devices == later.enabled_devices; }));
}

namespace {
// The least of a framework: the cluster manager slot and the framework services.
class ViewFramework final : public cluster::ClusterManagerViewTrait {
 public:
  ViewFramework(std::shared_ptr<Runtime> rt, std::shared_ptr<cluster::ClusterManager> cm)
      : rt_(std::move(rt)), cm_(std::move(cm)) {}
  std::shared_ptr<cluster::ClusterManager> cluster_manager() const override { return cm_; }
  const varnok_framework::ResourceRegistry& resource_registry() const override {
    varnok_framework::panic("resource registry not initialized");
  }
  varnok_framework::ShutdownWaiter register_shutdown_waiter() const override { return poller_.waiter(); }
  varnok_framework::ShutdownPoller register_shutdown_poller() const override { return poller_; }
  void async_panic(std::string) const override {}
  void push_join_handle(std::string name, varnok_framework::JoinHandle<void>) const override {
    std::lock_guard lock(mu_);
    pushed_.push_back(std::move(name));
  }
  std::size_t runtime_num_workers() const override { return rt_->num_workers(); }
  varnok_framework::JoinHandle<void> spawn_boxed(Task<void> body) const override { return rt_->spawn(std::move(body)); }
  std::vector<std::string> pushed() const {
    std::lock_guard lock(mu_);
    return pushed_;
  }

 private:
  std::shared_ptr<Runtime> rt_;
  std::shared_ptr<cluster::ClusterManager> cm_;
  varnok_framework::ShutdownPoller poller_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> pushed_;
};

std::string panic_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const varnok_framework::Panic& p) {
    return p.what();
  }
  return "no panic";
}
}  // namespace

TEST_F(ClusterManagerTest, ViewReachesTheModuleUntilTheFrameworkIsGone) {
  auto cm = construct();
  ASSERT_TRUE(cm);
  auto framework = std::make_shared<ViewFramework>(rt_, *cm);
  const auto view = cluster::ClusterManagerView::create(framework);
  (*cm)->attach_view(view);
  EXPECT_EQ(view.cluster_manager(), *cm);
  { auto task = view.spawn("side_transfer_supervisor", []() -> Task<void> { co_return; }()); }
  EXPECT_EQ(framework->pushed(), std::vector<std::string>{"side_transfer_supervisor"});

  framework.reset();
  EXPECT_EQ(panic_text([&] { (void)view.cluster_manager(); }),
            "view of module ClusterManager has been dropped when accessing dependency ClusterManager");
  EXPECT_EQ(panic_text([&] { (void)view.register_shutdown_waiter(); }),
            "view of module ClusterManager has been dropped before register_shutdown_waiter");
  EXPECT_EQ(panic_text([&] { (void)view.spawn("x", []() -> Task<void> { co_return; }()); }),
            "view of module ClusterManager has been dropped before spawn");
}
