#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "communication_core/membership/etcd_ops.h"
#include "communication_core/membership/member_identity.h"
#include "communication_core/membership/tests/membership_fixture.h"
#include "communication_core/rdma_probe_binding/rdma_snapshot.h"
#include "testing/etcd_server.h"
#include "testing/poll.h"

namespace communication_core::membership::testing {
namespace {

namespace mm = varnok_davad_contract::member_metadata;
using varnok_davad_contract::MemberJoined;
using varnok_davad_contract::MemberLeft;
using varnok_davad_contract::MemberUpdated;

std::vector<std::string> endpoints() { return {varnok_testing::shared_etcd().endpoint()}; }

etcd::Client direct_client() { return etcd::Client::connect(endpoints()).value(); }

std::optional<etcd::KeyValue> get_key(TestNode& node, const std::string& key) {
  auto client = direct_client();
  auto r = node.run([](etcd::Client c, std::string k) -> Task<etcd::Result<etcd::RangeResponse>> {
    co_return co_await c.range(std::move(k));
  }(client, key));
  if (!r || r->kvs.empty()) return std::nullopt;
  return r->kvs.front();
}

// The key once another task of the node has written it, or nullopt after the bound.
std::optional<etcd::KeyValue> eventually_key(TestNode& node, const std::string& key) {
  std::optional<etcd::KeyValue> kv;
  (void)varnok_testing::eventually([&] { return (kv = get_key(node, key)).has_value(); },
                                   std::chrono::seconds(10), std::chrono::milliseconds(100));
  return kv;
}

// The next event, or a description of why none came within the bound.
std::string next_event(TestNode& node, varnok_framework::BroadcastReceiver<ClusterEvent>& rx) {
  auto r = node.run(varnok_framework::timeout(std::chrono::seconds(10), rx.recv()));
  if (!r) return "timeout";
  if (!*r) return "closed";
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, MemberJoined>) return "joined " + e.member.id;
        else if constexpr (std::is_same_v<E, MemberLeft>) return "left " + e.id;
        else return "updated " + e.member.id;
      },
      **r);
}

TEST(ClusterManager, JoinWatchUpdateLeave) {
  auto master = TestNode::create(new_arg("cm-basic", "master-1", "master", endpoints()));
  ASSERT_TRUE(master->run(master->cm->join_cluster()));
  auto stored = get_key(*master, mm::cluster_member_base_key("cm-basic", "master-1"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->lease, master->cm->lease_id());
  auto record = varnok_davad_contract::cluster_member_from_json(stored->value).value();
  EXPECT_EQ(record.addresses, std::vector<std::string>{"10.77.0.1"});
  EXPECT_EQ(record.metadata.at("pid"), std::to_string(::getpid()));

  auto client = TestNode::create(new_arg("cm-basic", "client-1", "client", endpoints()));
  ASSERT_TRUE(client->run(client->cm->join_cluster()));
  EXPECT_EQ(client->cm->get_master_member()->id, "master-1");
  auto events = client->cm->listen();
  ASSERT_TRUE(client->run(client->cm->init_after_join()));
  std::set<std::string> first{next_event(*client, events), next_event(*client, events)};
  EXPECT_EQ(first, (std::set<std::string>{"joined master-1", "joined client-1"}));

  ASSERT_TRUE(master->run(master->cm->set_self_transfer_backend_epoch(7)));
  EXPECT_EQ(next_event(*client, events), "updated master-1");
  EXPECT_EQ(client->cm->get_member_info_cached("master-1")->metadata.at("transfer_backend_epoch"), "7");
  EXPECT_FALSE(client->cm->get_prev_member_info("master-1")->metadata.contains("transfer_backend_epoch"));

  ASSERT_TRUE(master->run(master->cm->leave_cluster()));
  EXPECT_FALSE(get_key(*master, mm::cluster_member_base_key("cm-basic", "master-1")));
  EXPECT_EQ(next_event(*client, events), "left master-1");
  EXPECT_FALSE(client->cm->get_member_info_cached("master-1"));
  ASSERT_TRUE(client->run(client->cm->leave_cluster()));
}

TEST(ClusterManager, SubClusterChangesOnlyForAnExternalClient) {
  auto master = TestNode::create(new_arg("cm-subcluster", "master-1", "master", endpoints()));
  ASSERT_TRUE(master->run(master->cm->join_cluster()));
  auto events = master->cm->listen();
  ASSERT_TRUE(master->run(master->cm->start_watching()));
  EXPECT_EQ(next_event(*master, events), "joined master-1");
  auto external = TestNode::create(new_arg("cm-subcluster", "ext-1", "external_client", endpoints()));
  ASSERT_TRUE(external->run(external->cm->join_cluster()));
  EXPECT_EQ(next_event(*master, events), "joined ext-1");

  ASSERT_TRUE(external->run(external->cm->set_self_sub_cluster("east")));
  EXPECT_EQ(next_event(*master, events), "updated ext-1");
  EXPECT_EQ(master->cm->get_member_info_cached("ext-1")->sub_cluster, "east");
  // Bad names are refused whatever the role; another role's record never changes.
  for (auto* node : {external.get(), master.get()}) {
    auto refused = node->run(node->cm->set_self_sub_cluster(" east"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ClusterError::Kind::InvalidConfiguration);
  }
  ASSERT_TRUE(master->run(master->cm->set_self_sub_cluster("west")));
  EXPECT_FALSE(master->cm->get_self_info().sub_cluster);
  ASSERT_TRUE(external->run(external->cm->set_self_sub_cluster(std::nullopt)));
  EXPECT_EQ(next_event(*master, events), "updated ext-1");
  EXPECT_FALSE(master->cm->get_member_info_cached("ext-1")->sub_cluster);
  ASSERT_TRUE(external->run(external->cm->leave_cluster()));
  ASSERT_TRUE(master->run(master->cm->leave_cluster()));
}

TEST(ClusterManager, ClientWaitsForLateMasterAndRefusesTwoMasters) {
  auto client = TestNode::create(new_arg("cm-wait", "client-1", "client", endpoints()));
  auto join = client->rt->spawn(client->cm->join_cluster());
  // With its lease the client looks for the master at once, and registers only once it is found.
  ASSERT_TRUE(varnok_testing::eventually([&] { return client->cm->lease_id() != 0; }));
  EXPECT_FALSE(join.is_finished());
  auto master = TestNode::create(new_arg("cm-wait", "master-1", "master", endpoints()));
  ASSERT_TRUE(master->run(master->cm->join_cluster()));
  auto joined = join.join();
  ASSERT_TRUE(joined && *joined);
  // Had the client not waited, its record would be older than the master's.
  auto client_record = get_key(*client, mm::cluster_member_base_key("cm-wait", "client-1"));
  auto master_record = get_key(*master, mm::cluster_member_base_key("cm-wait", "master-1"));
  ASSERT_TRUE(client_record && master_record);
  EXPECT_GT(client_record->create_revision, master_record->create_revision);

  auto second = TestNode::create(new_arg("cm-wait", "master-2", "master", endpoints()));
  ASSERT_TRUE(second->run(second->cm->join_cluster()));
  auto late = TestNode::create(new_arg("cm-wait", "client-2", "client", endpoints()));
  auto refused = late->run(late->cm->join_cluster());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClusterError::Kind::InvalidConfiguration);
  EXPECT_NE(refused.error().message.find(R"(["master-1", "master-2"])"), std::string::npos) << refused.error().to_string();
  // The failed join released its lease.
  EXPECT_EQ(late->cm->lease_id(), 0);
}

TEST(ClusterManager, StaleTakeoverRestartAndNewerLiveRecord) {
  auto watcher = TestNode::create(new_arg("cm-takeover", "watcher", "master", endpoints()));
  ASSERT_TRUE(watcher->run(watcher->cm->join_cluster()));
  auto events = watcher->cm->listen();
  ASSERT_TRUE(watcher->run(watcher->cm->start_watching()));
  auto old_node = TestNode::create(new_arg("cm-takeover", "node-x", "client", endpoints()));
  ASSERT_TRUE(old_node->run(old_node->cm->join_cluster()));
  std::set<std::string> first{next_event(*watcher, events), next_event(*watcher, events)};
  EXPECT_EQ(first, (std::set<std::string>{"joined watcher", "joined node-x"}));

  // A restart of node-x on the same machine: a newer start time (whole seconds of the wall clock)
  // takes over the older record.
  const int64_t old_start = old_node->cm->get_self_info().node_start_time;
  ASSERT_TRUE(varnok_testing::eventually([&] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch()).count() > old_start;
  }));
  auto restarted = TestNode::create(new_arg("cm-takeover", "node-x", "client", endpoints()));
  ASSERT_TRUE(restarted->run(restarted->cm->join_cluster()));
  auto stored = get_key(*restarted, mm::cluster_member_base_key("cm-takeover", "node-x"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->lease, restarted->cm->lease_id());
  EXPECT_EQ(next_event(*watcher, events), "left node-x");
  EXPECT_EQ(next_event(*watcher, events), "joined node-x");
  old_node.reset();

  // A newer record of a live process is never taken over.
  auto record = restarted->cm->get_self_info();
  record.id = "node-y";
  record.node_start_time += 1000;
  auto client = direct_client();
  auto planted = restarted->run([](etcd::Client c, std::string key, std::string value) -> Task<int64_t> {
    auto lease = co_await c.lease_grant(60);
    auto options = etcd::PutOptions().with_lease(lease->id);
    (void)co_await c.put(std::move(key), std::move(value), std::move(options));
    co_return lease->id;
  }(client, mm::cluster_member_base_key("cm-takeover", "node-y"), varnok_davad_contract::cluster_member_to_json(record)));
  auto node_y = TestNode::create(new_arg("cm-takeover", "node-y", "client", endpoints()));
  auto refused = node_y->run(node_y->cm->join_cluster());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Failed to register member: Member with key '/varnok_davad_member_base/cm-takeover/members/node-y' "
            "already exists in cluster");
  EXPECT_EQ(get_key(*node_y, mm::cluster_member_base_key("cm-takeover", "node-y"))->lease, planted);
}


TEST(ClusterManager, ShareGroupReadinessAndRdmaRecords) {
  auto owner = TestNode::create(new_arg("cm-share", "owner", "client", endpoints()));
  auto member = TestNode::create(new_arg("cm-share", "member", "external_client", endpoints()));
  auto master = TestNode::create(new_arg("cm-share", "master", "master", endpoints()));
  ASSERT_TRUE(master->run(master->cm->join_cluster()));
  ASSERT_TRUE(owner->run(owner->cm->join_cluster()));
  ASSERT_TRUE(member->run(member->cm->join_cluster()));
  ASSERT_TRUE(member->run(member->cm->init_after_join()));

  const auto owner_ref = mm::ShareGroupOwnerRef{"owner", owner->cm->get_self_info().node_start_time};
  ASSERT_TRUE(member->run(member->cm->share_group().set(owner_ref)));
  const auto key = share_group_member_key("cm-share", "owner", owner_ref.owner_start_time, "member");
  auto bound = get_key(*member, key);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->lease, owner->cm->lease_id());
  EXPECT_EQ(member->cm->get_self_info().metadata.at("shared_storage_node_id"), "owner");
  auto bad = member->run(member->cm->share_group().set({"a/b", 1}));
  EXPECT_EQ(bad.error().to_string(), "Invalid cluster configuration: owner_id cannot contain '/'");

  ASSERT_TRUE(member->run(member->cm->publish_self_transfer_ready(9)));
  auto ready = get_key(*member, mm::cluster_member_ext_prefix("cm-share") + "/member/transfer_ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(mm::transfer_ready_info_from_json(ready->value)->backend_epoch, 9u);

  // The RDMA sync runs its first cycle at once: a control record without devices, a runtime record
  // under the member's lease carrying what the device probe found here (no port).
  auto runtime = eventually_key(*member, mm::cluster_member_ext_prefix("cm-share") + "/member/rdma_runtime");
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->lease, member->cm->lease_id());
  const auto published = mm::member_rdma_runtime_from_json(runtime->value);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->transfer_engine.state, mm::MemberRdmaTransferEngineState::Stopped);
  const auto probed = varnok_cxx::rdma_probe::probe_rdma_snapshot();
  ASSERT_TRUE(probed);
  EXPECT_EQ(published->ports, probed->ports);
  EXPECT_EQ(published->probe_error, probed->probe_error);
  auto control = get_key(*member, mm::cluster_owner_rdma_control_key("cm-share", "member"));
  ASSERT_TRUE(control);
  EXPECT_TRUE(mm::member_rdma_control_from_json(control->value)->enabled_devices.empty());

  // The share-group key goes with the owner's lease.
  auto client = direct_client();
  ASSERT_TRUE(owner->run([](etcd::Client c, int64_t lease) -> Task<bool> {
    co_return (co_await c.lease_revoke(lease)).has_value();
  }(client, owner->cm->lease_id())));
  EXPECT_FALSE(get_key(*member, key));
  ASSERT_TRUE(member->run(member->cm->leave_cluster()));
}

// A link report reaches etcd through the shared transfer-link writer, under the member's lease;
// after the writer stops, reports fail with the closed-queue text.
TEST(ClusterManager, TransferLinkReportsLandInEtcd) {
  using transfer::TransferLinkP2pState;
  using transfer::TransferLinkRecord;
  using transfer::TransferLinkTeState;
  auto node = TestNode::create(new_arg("cm-links", "reporter", "master", endpoints()));
  ASSERT_TRUE(node->run(node->cm->join_cluster()));
  const int64_t lease = node->cm->lease_id();
  auto eventually = [&](const std::string& key) { return eventually_key(*node, key); };

  const TransferLinkRecord direct{TransferLinkP2pState::direct(transfer::P2pTransportKind::Tcp),
                                  TransferLinkTeState(4)};
  ASSERT_TRUE(node->cm->transfer_links().try_report_p2p("reporter", "peer-a", direct));
  auto p2p = eventually("/cm-links/transfer_link/p2p/reporter/peer-a");
  ASSERT_TRUE(p2p);
  EXPECT_EQ(p2p->value, transfer::to_etcd_p2p_value(direct));
  EXPECT_EQ(p2p->lease, lease);

  // A later readiness change of the same link replaces the record.
  const TransferLinkRecord relay{TransferLinkP2pState::relay(), TransferLinkTeState(1)};
  ASSERT_TRUE(node->cm->transfer_links().try_report_engine_route("reporter", "peer-a", relay));
  auto te = eventually("/cm-links/transfer_link/te/reporter/peer-a");
  ASSERT_TRUE(te);
  EXPECT_EQ(te->value, transfer::to_etcd_te_value(relay));
  EXPECT_EQ(te->lease, lease);
  EXPECT_EQ(get_key(*node, "/cm-links/transfer_link/p2p/reporter/peer-a")->value, transfer::to_etcd_p2p_value(relay));

  // Producers outside the manager report through the same queue; a self report writes nothing.
  ASSERT_TRUE(node->cm->transfer_links().writer().try_report_p2p("reporter", "peer-b", direct));
  ASSERT_TRUE(node->cm->transfer_links().try_report_p2p("reporter", "reporter", direct));
  EXPECT_TRUE(eventually("/cm-links/transfer_link/p2p/reporter/peer-b"));
  EXPECT_FALSE(get_key(*node, "/cm-links/transfer_link/p2p/reporter/reporter"));

  // The manager's link reader sees what the writer put, and every call shares one source.
  auto source = node->cm->transfer_links().p2p_snapshot_source();
  transfer::TransferLinkDirectEdges edges;
  const auto caught_up = [&] {
    auto fetched = node->run(source.fetch_direct_edges());
    EXPECT_TRUE(fetched) << fetched.error().message;
    if (fetched) edges = std::move(*fetched);
    return !fetched || edges["reporter"] == std::vector<std::string>{"peer-b"};
  };
  EXPECT_TRUE(varnok_testing::eventually(caught_up, std::chrono::seconds(10), std::chrono::milliseconds(100)));
  // peer-a was turned into a relay link above, which is no direct edge.
  EXPECT_EQ(edges, (transfer::TransferLinkDirectEdges{{"reporter", {"peer-b"}}}));
  auto again = node->cm->transfer_links().p2p_snapshot_source();
  ASSERT_TRUE(node->run(again.ensure_initialized()));
  EXPECT_EQ(again.stats().loads, 1u);
  EXPECT_EQ(again.stats().watch_opens, source.stats().watch_opens);

  node->cm->transfer_links().stop();
  std::expected<void, ClusterError> refused;
  EXPECT_TRUE(varnok_testing::eventually(
      [&] { return !(refused = node->cm->transfer_links().try_report_p2p("reporter", "peer-c", direct)); }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClusterError::Kind::Unreachable);
  EXPECT_EQ(refused.error().message, "transfer_link writer queue send failed: channel closed");
  ASSERT_TRUE(node->run(node->cm->leave_cluster()));
}

TEST(ClusterManager, KeepaliveKeepsTtlUp) {
  auto node = TestNode::create(new_arg("cm-keepalive", "solo", "master", endpoints()));
  ASSERT_TRUE(node->run(node->cm->join_cluster()));
  auto client = direct_client();
  const auto ttl = [&] {
    return node->run([](etcd::Client c, int64_t lease) -> Task<int64_t> {
      auto r = co_await c.lease_time_to_live(lease);
      co_return r ? r->ttl : -1;
    }(client, node->cm->lease_id()));
  };
  // The remaining time runs down between renewals and rises again with each.
  int64_t lowest = ttl();
  ASSERT_GT(lowest, 0);
  EXPECT_TRUE(varnok_testing::eventually(
      [&] {
        const int64_t now = ttl();
        if (now < 0) return false;
        if (now > lowest) return true;
        lowest = std::min(lowest, now);
        return false;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(250)))
      << "the lease was not renewed";
  ASSERT_TRUE(node->run(node->cm->leave_cluster()));
}

}  // namespace
}  // namespace communication_core::membership::testing
