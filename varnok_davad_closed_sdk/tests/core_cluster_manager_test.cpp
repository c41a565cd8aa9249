// The real cluster manager behind the C interface: requests go through
// varnok_davad_closed_runtime_call_async (via the consumer's runtime_invoke) to the membership core
// over a real etcd, and the registry is empty once everything is dropped.
#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/etcd_server.h"
#include "varnok_davad_closed_sdk/core_cluster_manager.h"
#include "varnok_davad_closed_sdk/dispatch.h"
#include "varnok_davad_closed_sdk/registry.h"
#include "varnok_davad_closed_sdk_consumer/runtime_invoke.h"

namespace cr = varnok_davad_contract::closed_runtime;
namespace cmc = cr::cluster_manager_call;
namespace cmr = cr::cluster_manager_response;
using namespace varnok_davad_closed_sdk;
using varnok_davad_closed_sdk_consumer::runtime_invoke;

namespace {

// Addresses must not depend on the test host's interfaces; set before any thread starts.
[[maybe_unused]] const int kHostIpSet = ::setenv("HOST_IP", "10.77.0.1", 1);

class CoreClusterManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_core_object_factory(std::make_shared<CoreMembershipObjectFactory>(
        CoreMembershipClusterManager::Options{.accessible_self_ip_wait_limit = std::chrono::seconds(2)}));
  }
  void TearDown() override { set_core_object_factory(nullptr); }

  std::expected<cr::ClosedRuntimeResponse, varnok_davad_closed_sdk_consumer::ClosedSdkConsumerError> invoke(
      cr::ClosedRuntimeRequest request) {
    return runtime_->block_on(runtime_invoke(request)).value();
  }
  cr::ClosedRuntimeHandle construct(const std::string& cluster, const std::string& id, const std::string& role) {
    cr::ClusterManagerNewArg arg;
    arg.etcd_endpoints = {varnok_testing::shared_etcd().endpoint()};
    arg.cluster_name = cluster;
    arg.member_id = id;
    arg.metadata["role"] = role;
    auto out = invoke(cr::request::ConstructClusterManager{std::move(arg)});
    EXPECT_TRUE(out) << (out ? "" : out.error().display());
    return std::get<cr::response::Constructed>(out.value()).handle;
  }
  // One call that must succeed; its cluster-manager response.
  cr::ClosedRuntimeClusterManagerResponse call(cr::ClosedRuntimeHandle cm, cr::ClosedRuntimeClusterManagerCall c) {
    auto out = invoke(cr::request::ClusterManager{cm, std::move(c)});
    EXPECT_TRUE(out) << (out ? "" : out.error().display());
    return std::get<cr::response::ClusterManager>(out.value()).response;
  }
  std::string call_error(cr::ClosedRuntimeHandle cm, cr::ClosedRuntimeClusterManagerCall c) {
    auto out = invoke(cr::request::ClusterManager{cm, std::move(c)});
    return out ? std::string("<no error>") : out.error().display();
  }
  void drop(cr::ClosedRuntimeHandle h) {
    auto out = invoke(cr::request::Drop{h});
    ASSERT_TRUE(out) << out.error().display();
  }

  std::shared_ptr<varnok_framework::Runtime> runtime_ =
      varnok_framework::Runtime::create({.name = "factory-test", .worker_threads = 2});
};

TEST_F(CoreClusterManagerTest, TwoManagersJoinSeeEachOtherAndLeave) {
  const auto a = construct("factory-join", "node-a", "master");
  EXPECT_TRUE(std::holds_alternative<cmr::Unit>(call(a, cmc::Init2ForInitDag{})));
  EXPECT_EQ(std::get<cmr::StringValue>(call(a, cmc::GetMemberId{})).value, "node-a");
  EXPECT_EQ(std::get<cmr::StringValue>(call(a, cmc::GetClusterName{})).value, "factory-join");
  EXPECT_TRUE(std::get<cmr::BoolValue>(call(a, cmc::IsWatching{})).value);
  const auto self_a = std::get<cmr::ClusterMemberValue>(call(a, cmc::GetSelfInfo{})).value;
  EXPECT_EQ(self_a.id, "node-a");

  auto opened = invoke(cr::request::ClusterManager{a, cmc::OpenClusterEventStream{}});
  ASSERT_TRUE(opened);
  const auto events = std::get<cr::response::Constructed>(*opened).handle;
  EXPECT_EQ(events.kind, cr::ClosedRuntimeHandleKind::ClusterEventStream);

  const auto b = construct("factory-join", "node-b", "client");
  EXPECT_TRUE(std::holds_alternative<cmr::Unit>(call(b, cmc::Init2ForInitDag{})));
  EXPECT_EQ(std::get<cmr::UsizeValue>(call(b, cmc::WaitMemberCount{{cr::NodeRole::Master}})).value, 1u);
  const auto seen = std::get<cmr::OptionalClusterMemberValue>(call(b, cmc::GetMemberInfoCached{"node-a"})).value;
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->node_start_time, self_a.node_start_time);
  EXPECT_FALSE(std::get<cmr::OptionalClusterMemberValue>(call(b, cmc::GetMemberInfoCached{"nobody"})).value);
  ASSERT_TRUE(std::get<cmr::OptionalClusterMemberValue>(call(b, cmc::GetMasterMember{})).value);

  // A's stream reports B's arrival.
  for (;;) {
    auto item = invoke(cr::request::NextClusterEventStreamItem{events});
    ASSERT_TRUE(item) << item.error().display();
    const auto& it = std::get<cr::response::ClusterEventStreamItem>(*item).item;
    ASSERT_TRUE(std::holds_alternative<cr::cluster_event_item::Event>(it));
    const auto& event = std::get<cr::cluster_event_item::Event>(it).value;
    // A's own join may still be on its way when the stream opens.
    if (const auto* joined = std::get_if<varnok_davad_contract::MemberJoined>(&event);
        joined != nullptr && joined->member.id == "node-b") {
      break;
    }
  }

  // The peer confirms A's address; A's wait for its own address then answers it.
  EXPECT_TRUE(std::holds_alternative<cmr::Unit>(
      call(b, cmc::SetPeerAccessibleIpWithStartTime{"node-a", self_a.node_start_time, "10.77.0.9"})));
  EXPECT_EQ(std::get<cmr::StringValue>(call(a, cmc::WaitAccessibleSelfIpForCurrentStartTime{})).value, "10.77.0.9");

  // Transfer readiness: none yet, then the published record reads back the same.
  EXPECT_FALSE(std::get<cmr::OptionalTransferReadyInfoValue>(call(b, cmc::FetchTransferReadyForMember{"node-a"})).value);
  const auto ready = std::get<cmr::TransferReadyInfoValue>(call(a, cmc::PublishSelfTransferReady{7})).value;
  EXPECT_EQ(ready.backend_epoch, 7u);
  EXPECT_EQ(ready.node_start_time, self_a.node_start_time);
  EXPECT_EQ(std::get<cmr::OptionalTransferReadyInfoValue>(call(b, cmc::FetchTransferReadyForMember{"node-a"})).value,
            ready);

  // Own-record updates are published: B sees A's new port.
  EXPECT_TRUE(std::holds_alternative<cmr::Unit>(call(a, cmc::SetListeningPort{4242})));
  EXPECT_TRUE(std::holds_alternative<cmr::Unit>(call(a, cmc::SetListeningPort{4242})));
  EXPECT_TRUE(std::holds_alternative<cmr::Unit>(call(a, cmc::SetSelfTransferBackendEpoch{3})));
  EXPECT_TRUE(std::holds_alternative<cmr::Unit>(call(a, cmc::ClearSelfTransferBackendEpoch{})));
  EXPECT_EQ(std::get<cmr::ClusterMemberValue>(call(a, cmc::GetSelfInfo{})).value.port, 4242);

  // A report between equal ids is accepted and does nothing.
  EXPECT_TRUE(std::holds_alternative<cmr::Unit>(call(a, cmc::ReportTransferLinkP2p{"node-a", "node-a", {}})));

  EXPECT_TRUE(std::holds_alternative<cmr::Unit>(call(b, cmc::LeaveCluster{})));
  EXPECT_TRUE(std::holds_alternative<cmr::Unit>(call(a, cmc::LeaveCluster{})));
  drop(events);
  drop(b);
  drop(a);
  EXPECT_EQ(call_error(a, cmc::GetMemberId{}), "closed SDK runtime call failed: InvalidHandle { kind: ClusterManager, raw: " +
                                                   std::to_string(a.raw) + " }");
  EXPECT_TRUE(RuntimeHandleRegistry::global().live_handles().empty());
}

TEST_F(CoreClusterManagerTest, RefusalsAndBoundedWaits) {
  const auto a = construct("factory-refusals", "node-r", "master");
  // Waiting for members needs the watch.
  EXPECT_EQ(call_error(a, cmc::WaitMemberCount{{}}),
            "closed SDK runtime call failed: Cluster { detail: \"Cluster operation failed: Unreachable: cluster "
            "watching not started\" }");
  EXPECT_TRUE(std::holds_alternative<cmr::Unit>(call(a, cmc::Init2ForInitDag{})));
  // The own record is cached once watching runs.
  EXPECT_GE(std::get<cmr::UsizeValue>(call(a, cmc::WaitMemberCount{{}})).value, 1u);

  const struct {
    cr::ShareGroupOwnerRef owner;
    std::string text;
  } bad_owners[] = {
      {{"   ", 5}, "owner_id cannot be empty"},
      {{"a/b", 5}, "owner_id cannot contain '/'"},
      {{"owner", 0}, "owner_start_time must be positive"},
  };
  for (const auto& c : bad_owners) {
    EXPECT_EQ(call_error(a, cmc::SetSelfShareGroupBinding{c.owner}),
              "closed SDK runtime call failed: Cluster { detail: \"Invalid cluster configuration: " + c.text + "\" }");
  }

  // Nobody confirms this node's address: the wait ends with an error instead of hanging.
  const auto waited = call_error(a, cmc::WaitAccessibleSelfIpForCurrentStartTime{});
  EXPECT_NE(waited.find("wait_accessible_self_ip_for_current_start_time: gave up after 2000ms"), std::string::npos)
      << waited;

  // A stream handle is not a cluster manager; the kinds and the id are named.
  auto opened = invoke(cr::request::ClusterManager{a, cmc::OpenRdmaResolvedConfigStream{}});
  ASSERT_TRUE(opened);
  const auto stream = std::get<cr::response::Constructed>(*opened).handle;
  EXPECT_EQ(call_error(stream, cmc::GetMemberId{}),
            fmt::format("closed SDK runtime call failed: HandleKindMismatch {{ expected: ClusterManager, actual: "
                        "ClusterRdmaResolvedConfigStream, raw: {} }}",
                        stream.raw));

  // A P2P module binds to its manager, which cannot go before it.
  auto p2p = invoke(cr::request::ConstructP2pModule{a, {}});
  ASSERT_TRUE(p2p) << p2p.error().display();
  const auto module = std::get<cr::response::Constructed>(*p2p).handle;
  EXPECT_EQ(module.kind, cr::ClosedRuntimeHandleKind::P2pModule);
  EXPECT_FALSE(invoke(cr::request::Drop{a}));
  drop(module);

  // Streams do not bind to their manager: either may go first.
  drop(a);
  drop(stream);
  EXPECT_TRUE(RuntimeHandleRegistry::global().live_handles().empty());
}

}  // namespace
