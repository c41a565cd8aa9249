#include "varnok_davad_contract/tier_snapshot.h"

#include <gtest/gtest.h>

namespace varnok_davad_contract::p2p::surface {
namespace {

TierPeerView ready_view(PeerGen run) {
  return TierPeerView{std::move(run), true, true, 7, 7, std::nullopt, false};
}

TEST(TierSnapshot, EmptySnapshotAnswersNothing) {
  const TierSnapshot snap;
  const PeerGen g{"p", 1};
  EXPECT_FALSE(snap.is_send_ready_intra(g));
  EXPECT_FALSE(snap.is_send_ready_direct(g));
  EXPECT_FALSE(snap.is_send_ready_intra_effective(g));
  EXPECT_FALSE(snap.is_any_send_ready(g));
  EXPECT_FALSE(snap.is_transfer_rpc_ready(g));
  EXPECT_FALSE(snap.transfer_backend_epoch(g));
  EXPECT_FALSE(snap.peer_gen("p"));
}

TEST(TierSnapshot, ReadinessCountsOnlyForTheExactRun) {
  TierSnapshot snap;
  snap.peers["p"] = ready_view({"p", 2});
  snap.peers["q"] = TierPeerView{std::nullopt, true, true, 7, 7, std::nullopt, false};
  const PeerGen older{"p", 1};
  EXPECT_FALSE(snap.is_send_ready_intra(older));
  EXPECT_FALSE(snap.is_send_ready_direct(older));
  EXPECT_FALSE(snap.is_transfer_rpc_ready(older));
  EXPECT_FALSE(snap.transfer_backend_epoch(older));
  EXPECT_EQ(snap.peer_gen("p"), (PeerGen{"p", 2}));
  const PeerGen current{"p", 2};
  EXPECT_TRUE(snap.is_send_ready_intra(current));
  EXPECT_TRUE(snap.is_send_ready_direct(current));
  EXPECT_TRUE(snap.is_transfer_rpc_ready(current));
  EXPECT_EQ(snap.transfer_backend_epoch(current), 7u);
  // An entry without a recorded run is never ready.
  EXPECT_FALSE(snap.is_any_send_ready({"q", 0}));
  EXPECT_FALSE(snap.peer_gen("q"));
  // The entry's own run must carry the asked peer id as well.
  snap.peers["r"] = ready_view({"other", 3});
  EXPECT_FALSE(snap.is_send_ready_direct({"r", 3}));
}

TEST(TierSnapshot, TransferRpcReadyNeedsTheCurrentBackendEpoch) {
  struct Case {
    std::optional<std::uint64_t> epoch, ready_epoch;
    bool ready;
  };
  for (const auto& c : {Case{7, 6, false}, Case{7, 7, true}, Case{std::nullopt, 7, false}, Case{7, std::nullopt, false}}) {
    TierSnapshot snap;
    snap.peers["p"] = TierPeerView{PeerGen{"p", 1}, false, false, c.epoch, c.ready_epoch, std::nullopt, false};
    EXPECT_EQ(snap.is_transfer_rpc_ready({"p", 1}), c.ready);
  }
}

TEST(TierSnapshot, ShareGroupRuleOfTheIntraLane) {
  struct Case {
    const char* name;
    std::optional<ShareGroupOwnerRef> self_owner;
    bool self_listed;
    std::optional<ShareGroupOwnerRef> peer_owner;
    bool disable_crossowner_ipc;
    bool intra_effective;
  };
  const ShareGroupOwnerRef o1{"owner", 1};
  const std::vector<Case> cases{
      {"rule off", ShareGroupOwnerRef{"a", 1}, true, ShareGroupOwnerRef{"b", 1}, false, true},
      {"same owner and start time", o1, true, o1, true, true},
      {"same owner, other start time", o1, true, ShareGroupOwnerRef{"owner", 2}, true, false},
      {"other owner", o1, true, ShareGroupOwnerRef{"x", 1}, true, false},
      {"self not in peers", o1, false, ShareGroupOwnerRef{"x", 1}, true, true},
      {"self without a group", std::nullopt, true, o1, true, true},
      {"peer without a group", o1, true, std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TierSnapshot snap;
    snap.self_peer_gen = {"self", 5};
    snap.disable_crossowner_ipc = c.disable_crossowner_ipc;
    if (c.self_listed) snap.peers["self"] = TierPeerView{PeerGen{"self", 5}, false, false, {}, {}, c.self_owner, false};
    snap.peers["p"] = TierPeerView{PeerGen{"p", 1}, true, false, {}, {}, c.peer_owner, false};
    EXPECT_TRUE(snap.is_send_ready_intra({"p", 1}));
    EXPECT_EQ(snap.is_send_ready_intra_effective({"p", 1}), c.intra_effective);
    EXPECT_EQ(snap.is_any_send_ready({"p", 1}), c.intra_effective);
    // The direct lane still makes the peer reachable when the rule refuses intra.
    snap.peers["p"].direct_conn_ready = true;
    EXPECT_TRUE(snap.is_any_send_ready({"p", 1}));
  }
}

}  // namespace
}  // namespace varnok_davad_contract::p2p::surface
