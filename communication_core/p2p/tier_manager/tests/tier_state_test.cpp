#include "communication_core/p2p/tier_manager/tests/test_members.h"
#include "communication_core/p2p/tier_manager/tier_state.h"
#include "communication_core/p2p/tier_snapshot/route_queries.h"

#include <gtest/gtest.h>

namespace communication_core::tier_manager {
namespace {

using namespace testing;

TEST(TierState, LanesFollowTheMemberGeneration) {
  TierManagerActorOwned st(gen("self"), false);
  on_member_upsert(st, member("self", 1, "client"));
  // A connection announced before the member record is kept as a placeholder.
  on_conn_ready(st, gen("p", 5), P2pLane::Direct);
  EXPECT_FALSE(rebuild_snapshot(st).peers.contains("p"));
  on_member_upsert(st, member("p", 5, "client", {{"transfer_backend_epoch", "3"}}));
  EXPECT_TRUE(rebuild_snapshot(st).is_send_ready_direct(gen("p", 5)));

  on_conn_ready(st, gen("p", 5), P2pLane::IntraMachine);
  on_transfer_rpc_peer_ready(st, gen("p", 5), 3);
  EXPECT_TRUE(rebuild_snapshot(st).is_transfer_rpc_ready(gen("p", 5)));

  // Same run, changed epoch: lanes stay, the fast path goes.
  on_member_upsert(st, member("p", 5, "client", {{"transfer_backend_epoch", "4"}}));
  auto s = rebuild_snapshot(st);
  EXPECT_TRUE(s.is_send_ready_direct(gen("p", 5)));
  EXPECT_TRUE(s.is_send_ready_intra(gen("p", 5)));
  EXPECT_FALSE(s.is_transfer_rpc_ready(gen("p", 5)));

  // Older connection reports change nothing; loss of an older run keeps the current lane.
  on_conn_ready(st, gen("p", 4), P2pLane::Direct);
  on_conn_lost(st, gen("p", 4), P2pLane::Direct);
  EXPECT_TRUE(rebuild_snapshot(st).is_send_ready_direct(gen("p", 5)));

  // Intra loss keeps the fast path, TCP loss clears it.
  on_transfer_rpc_peer_ready(st, gen("p", 5), 4);
  on_conn_lost(st, gen("p", 5), P2pLane::IntraMachine);
  EXPECT_EQ(st.peers["p"].transfer_rpc_ready_epoch, 4u);
  on_conn_lost(st, gen("p", 5), P2pLane::Direct);
  EXPECT_EQ(st.peers["p"].transfer_rpc_ready_epoch, std::nullopt);

  // A restart clears both lanes.
  on_conn_ready(st, gen("p", 5), P2pLane::Direct);
  on_member_upsert(st, member("p", 6, "client"));
  s = rebuild_snapshot(st);
  EXPECT_FALSE(s.is_any_send_ready(gen("p", 6)));
  EXPECT_FALSE(verify_peer_gen_is_current(s, gen("p", 5)));
}

TEST(TierState, TransferRpcReadyIsCheckedInOrder) {
  TierManagerActorOwned st(gen("self"), false);
  on_transfer_rpc_peer_ready(st, gen("p", 5), 3);  // absent
  EXPECT_FALSE(st.peers.contains("p"));
  on_member_upsert(st, member("p", 5, "client", {{"transfer_backend_epoch", "3"}}));
  struct Case {
    PeerGen g;
    uint64_t epoch;
    bool direct_up;
    bool accepted;
  };
  const Case cases[] = {
      {gen("p", 4), 3, true, false},   // stale generation
      {gen("p", 5), 3, false, false},  // TCP lane not up
      {gen("p", 5), 2, true, false},   // epoch mismatch
      {gen("p", 5), 3, true, true},
  };
  for (const auto& c : cases) {
    auto& e = st.peers["p"];
    e.transfer_rpc_ready_epoch.reset();
    e.direct_ready_start_time = c.direct_up ? std::optional<int64_t>(5) : std::nullopt;
    on_transfer_rpc_peer_ready(st, c.g, c.epoch);
    EXPECT_EQ(st.peers["p"].transfer_rpc_ready_epoch.has_value(), c.accepted) << c.epoch;
  }
  // A loss for an older epoch keeps the newer readiness; a loss without epoch clears it.
  on_transfer_rpc_peer_lost(st, gen("p", 5), 2);
  EXPECT_EQ(st.peers["p"].transfer_rpc_ready_epoch, 3u);
  on_transfer_rpc_peer_lost(st, gen("p", 5), std::nullopt);
  EXPECT_EQ(st.peers["p"].transfer_rpc_ready_epoch, std::nullopt);
}

TEST(TierState, RelaySetCapsAndControlLanes) {
  TierManagerActorOwned st(gen("self"), false);
  on_member_upsert(st, member("self", 1, "client"));
  auto d = on_member_upsert(st, member("r1", 1, "client", {{"p2p_relay", "true"}}));
  EXPECT_EQ(d, (RelaySetDelta{{gen("r1")}, {}}));
  d = on_member_upsert(st, member("r2", 1, "client", {{"p2p_relay", "True"}}));  // not a relay
  EXPECT_EQ(d, RelaySetDelta{});

  EXPECT_EQ(hop_control_lane(st, gen("r1")), std::nullopt);
  on_conn_ready(st, gen("r1"), P2pLane::Direct);
  EXPECT_EQ(hop_control_lane(st, gen("r1")), P2pLane::Direct);
  on_conn_ready(st, gen("r1"), P2pLane::IntraMachine);
  EXPECT_EQ(hop_control_lane(st, gen("r1")), P2pLane::IntraMachine);
  EXPECT_EQ(hop_control_lane(st, gen("r1", 2)), std::nullopt);

  on_relay_caps_updated(st, gen("r1"), RelayCapsSnapshot{10, {gen("x")}, {gen("x")}});
  on_relay_caps_updated(st, gen("r1", 2), RelayCapsSnapshot{11, {}, {}});  // restarted meanwhile
  on_relay_caps_updated(st, gen("r2"), RelayCapsSnapshot{11, {}, {}});     // not a relay
  ASSERT_EQ(st.relay_caps_by_hop.size(), 1u);
  on_relay_caps_expired(st, gen("r1"), 9);  // older stamp: the answer stays
  EXPECT_EQ(st.relay_caps_by_hop.size(), 1u);
  on_relay_caps_expired(st, gen("r1"), 10);
  EXPECT_TRUE(st.relay_caps_by_hop.empty());

  // Leaving the relay set drops the answers.
  on_relay_caps_updated(st, gen("r1"), RelayCapsSnapshot{12, {}, {}});
  d = on_member_upsert(st, member("r1", 1, "client"));
  EXPECT_EQ(d, (RelaySetDelta{{}, {gen("r1")}}));
  EXPECT_TRUE(st.relay_caps_by_hop.empty());

  on_member_upsert(st, member("r1", 1, "client", {{"p2p_relay", "true"}}));
  on_relay_caps_updated(st, gen("r1"), RelayCapsSnapshot{13, {}, {}});
  d = on_member_left(st, "r1");
  EXPECT_EQ(d, (RelaySetDelta{{}, {gen("r1")}}));
  EXPECT_TRUE(st.relay_caps_by_hop.empty());
  EXPECT_FALSE(st.peers.contains("r1"));
}

TEST(TierState, NonOwnerMemberRelaysOnlyThroughItsOwner) {
  TierManagerActorOwned st(gen("self"), false);
  on_member_upsert(st, member("o", 7, "client", {{"p2p_relay", "true"}}));
  on_member_upsert(st, member("r", 1, "client", {{"p2p_relay", "true"}}));
  EXPECT_EQ(st.relay_set_snapshot, (std::vector<PeerGen>{gen("o", 7), gen("r")}));
  on_member_upsert(st, member("self", 1, "external_client", {owner_id("o"), owner_start(7)}));
  EXPECT_EQ(st.relay_set_snapshot, (std::vector<PeerGen>{gen("o", 7)}));
  // The owner restarted: no relay at all until its new record names it.
  on_member_upsert(st, member("self", 1, "external_client", {owner_id("o"), owner_start(8)}));
  EXPECT_TRUE(st.relay_set_snapshot.empty());
  // This node as the owner keeps every relay.
  on_member_upsert(st, member("self", 1, "client", {owner_id("self"), owner_start(1)}));
  EXPECT_EQ(st.relay_set_snapshot.size(), 2u);
}

}  // namespace
}  // namespace communication_core::tier_manager
