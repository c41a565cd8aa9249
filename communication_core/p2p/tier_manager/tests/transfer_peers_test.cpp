#include "communication_core/p2p/tier_manager/tests/test_members.h"
#include "communication_core/p2p/tier_manager/transfer_peers.h"

#include <gtest/gtest.h>

namespace communication_core::tier_manager {
namespace {

using namespace testing;
using transfer::TransferLinkEtcdWrite;

std::pair<const std::string, std::string> epoch(uint64_t e) {
  return {"transfer_backend_epoch", std::to_string(e)};
}

TierManagerActorOwned with_direct_peers(const std::string& self_role,
                                        const std::vector<Member>& peers) {
  TierManagerActorOwned st(gen("self"), false);
  on_member_upsert(st, member("self", 1, self_role));
  for (const auto& p : peers) {
    on_member_upsert(st, p);
    on_conn_ready(st, gen(p.id, p.node_start_time), P2pLane::Direct);
  }
  return st;
}

TEST(TransferPeers, RolePairs) {
  const std::vector<Member> peers = {member("c", 1, "client", {epoch(2)}),
                                     member("e", 1, "external_client", {epoch(3)}),
                                     member("m", 1, "master", {epoch(4)}),
                                     member("n", 1, "client")};  // no epoch published
  using P = DesiredTransferPeer;
  struct Case {
    std::string role;
    std::vector<P> peers;
    bool demand;
  };
  const Case cases[] = {
      {"master", {P{gen("c"), 2, true, false}}, true},
      {"client",
       {P{gen("c"), 2, true, true}, P{gen("e"), 3, false, true}, P{gen("m"), 4, true, false}},
       true},
      {"external_client", {P{gen("c"), 2, false, true}}, true},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    auto st = with_direct_peers(c.role, peers);
    EXPECT_EQ(build_desired_transfer_peers(st), c.peers) << c.role;
    EXPECT_EQ(has_transfer_backend_demand(st), c.demand) << c.role;
  }
  // A master whose direct-ready peers are masters and externals has no demand.
  auto st = with_direct_peers("master", {member("m", 1, "master", {epoch(1)}),
                                         member("e", 1, "external_client", {epoch(1)})});
  EXPECT_FALSE(has_transfer_backend_demand(st));
  EXPECT_TRUE(build_desired_transfer_peers(st).empty());
  // Without the TCP lane nothing counts.
  st = with_direct_peers("client", {});
  on_member_upsert(st, member("c", 1, "client", {epoch(1)}));
  EXPECT_FALSE(has_transfer_backend_demand(st));
}

TEST(TransferPeers, LinkReportsFollowChanges) {
  auto [writer, rx] = transfer::transfer_link_writer_queue(64);
  TierManagerP2pLinkReporter reporter{"self", writer};
  LinkRecordMap last;
  auto drain = [&rx = rx] {
    std::vector<std::pair<std::string, std::string>> out;
    while (auto w = rx.try_recv()) out.emplace_back(w->to, w->value);
    return out;
  };
  using R = std::vector<std::pair<std::string, std::string>>;
  const auto direct_tcp = transfer::to_etcd_p2p_value({transfer::TransferLinkP2pState::direct(transfer::P2pTransportKind::Tcp), {}});
  const auto direct_ice = transfer::to_etcd_p2p_value({transfer::TransferLinkP2pState::direct(transfer::P2pTransportKind::Ice), {}});
  const auto relay = transfer::to_etcd_p2p_value({transfer::TransferLinkP2pState::relay(), {}});
  const auto unknown = transfer::to_etcd_p2p_value({});

  TierManagerActorOwned st(gen("self"), false);
  on_member_upsert(st, member("self", 1, "client"));
  on_member_upsert(st, member("r", 1, "client", {{"p2p_relay", "true"}}));
  on_member_upsert(st, member("t", 1, "client"));
  reconcile_p2p_transfer_links(rebuild_snapshot(st), reporter, last);
  EXPECT_EQ(drain(), R{});  // nothing known yet is worth a report

  on_conn_ready(st, gen("r"), P2pLane::Direct);
  st.direct_graph["r"] = {"t"};
  reconcile_p2p_transfer_links(rebuild_snapshot(st), reporter, last);
  EXPECT_EQ(drain(), (R{{"r", direct_tcp}, {"t", relay}}));
  reconcile_p2p_transfer_links(rebuild_snapshot(st), reporter, last);
  EXPECT_EQ(drain(), R{});  // unchanged

  on_conn_ready(st, gen("r"), P2pLane::IntraMachine);
  st.direct_graph.clear();
  reconcile_p2p_transfer_links(rebuild_snapshot(st), reporter, last);
  EXPECT_EQ(drain(), (R{{"r", direct_ice}, {"t", unknown}}));

  // A reported peer that leaves gets one last Unknown, then is forgotten.
  on_member_left(st, "r");
  reconcile_p2p_transfer_links(rebuild_snapshot(st), reporter, last);
  EXPECT_EQ(drain(), (R{{"r", unknown}}));
  EXPECT_FALSE(last.contains("r"));

  // A full queue drops the report (and logs) without stopping the reconcile.
  auto [small, small_rx] = transfer::transfer_link_writer_queue(1);
  TierManagerP2pLinkReporter tight{"self", small};
  LinkRecordMap fresh;
  on_conn_ready(st, gen("t"), P2pLane::Direct);
  on_member_upsert(st, member("u", 1, "client"));
  on_conn_ready(st, gen("u"), P2pLane::Direct);
  reconcile_p2p_transfer_links(rebuild_snapshot(st), tight, fresh);
  EXPECT_TRUE(fresh.contains("t"));
  EXPECT_TRUE(fresh.contains("u"));
}

}  // namespace
}  // namespace communication_core::tier_manager
