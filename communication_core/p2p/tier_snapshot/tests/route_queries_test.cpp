#include "communication_core/p2p/tier_snapshot/route_queries.h"
#include "communication_core/p2p/tier_snapshot/tier_snapshot_store.h"
#include "testing/poll.h"

#include <gtest/gtest.h>

#include <thread>

namespace communication_core {
namespace {

using namespace std::chrono_literals;
using Graph = std::map<std::string, std::vector<std::string>, std::less<>>;

struct Peer {
  Peer(std::string id, bool intra = false, bool direct = false, bool relay = false,
       std::optional<ShareGroupOwnerRef> owner = std::nullopt)
      : id(std::move(id)), intra(intra), direct(direct), relay(relay), owner(std::move(owner)) {}
  std::string id;
  bool intra, direct, relay;
  std::optional<ShareGroupOwnerRef> owner;
};

PeerGen gen(const std::string& id, int64_t start = 1) { return PeerGen{id, start}; }
ShareGroupOwnerRef owner(const std::string& id, int64_t start = 1) { return {id, start}; }

// A snapshot seen from "self" (start 1), listed among the peers as the tier manager lists it;
// `graph` holds the other nodes' published direct links.
TierSnapshot make(std::vector<Peer> peers, Graph graph = {},
                  std::optional<ShareGroupOwnerRef> self_owner = std::nullopt) {
  TierSnapshot s;
  s.self_peer_gen = gen("self");
  s.peers["self"] = TierPeerView{gen("self"), false, false, {}, {}, self_owner, false};
  for (auto& p : peers)
    s.peers[p.id] = TierPeerView{gen(p.id), p.intra, p.direct, {}, {}, p.owner, p.relay};
  s.direct_graph = std::move(graph);
  for (auto& [id, v] : s.peers)
    if (v.is_p2p_relay) s.relay_set_snapshot.push_back(*v.peer_gen);
  return s;
}

TEST(TierSnapshotQueries, IdentityLaneAndShareGroupRules) {
  auto s = make({{"both", true, true},
                 {"tcp", false, true, true, owner("o")},
                 {"shm", true, false, false, owner("o")},
                 {"none", false, false, true}});
  struct Case {
    PeerGen g;
    std::optional<P2pLane> lane;
    bool current, relay;
  };
  const Case cases[] = {
      {gen("both"), P2pLane::IntraMachine, true, false},  // shared memory wins
      {gen("tcp"), P2pLane::Direct, true, true},
      {gen("shm"), P2pLane::IntraMachine, true, false},
      {gen("none"), std::nullopt, true, true},
      {gen("both", 2), std::nullopt, false, false},  // another run of a known member
      {gen("tcp", 0), std::nullopt, false, false},
      {gen("ghost"), std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", c.g));
    auto lane = lane_for_hop_send(s, c.g);
    if (c.lane) {
      ASSERT_TRUE(lane);
      EXPECT_EQ(*lane, *c.lane);
    } else {
      ASSERT_FALSE(lane);
      EXPECT_EQ(lane.error(), (P2pError{P2pError::NoConnectionReady{c.g.peer_id}}));
    }
    EXPECT_EQ(verify_peer_gen_is_current(s, c.g), c.current);
    EXPECT_EQ(is_current_relay_member(s, c.g), c.relay);
  }
  EXPECT_TRUE(same_share_group(s, "tcp", "shm"));
  EXPECT_FALSE(same_share_group(s, "tcp", "both"));   // one side without a group
  EXPECT_FALSE(same_share_group(s, "tcp", "ghost"));  // unknown
  EXPECT_EQ(share_group_owner_id(s, "shm"), "o");
  EXPECT_EQ(share_group_owner_id(s, "both"), std::nullopt);

  // Cross-owner rule: the shared-memory lane to another owner's member falls back to TCP.
  s.disable_crossowner_ipc = true;
  s.peers["self"].share_group_owner = owner("other");
  s.peers["shm"].direct_conn_ready = true;
  EXPECT_EQ(lane_for_hop_send(s, gen("shm")), P2pLane::Direct);
  EXPECT_EQ(lane_for_hop_send(s, gen("both")), P2pLane::IntraMachine);  // peer has no owner

  TierSnapshot empty;
  EXPECT_FALSE(lane_for_hop_send(empty, gen("x")));
  EXPECT_FALSE(pick_relay_route(empty, gen("x"), kMaxRelayHops));
}

TEST(TierSnapshotQueries, RelayRouteTable) {
  struct Case {
    std::string name;
    TierSnapshot snap;
    PeerGen target;
    uint8_t budget;
    std::optional<RelayRoute> want;
  };
  const Peer target{"t"};
  std::vector<Case> cases;
  cases.push_back({"one relay", make({{"r1", false, true, true}, target}, {{"r1", {"t"}}}),
                   gen("t"), 6, RelayRoute{gen("r1"), 1}});
  cases.push_back({"zero budget", make({{"r1", false, true, true}, target}, {{"r1", {"t"}}}),
                   gen("t"), 0, std::nullopt});
  cases.push_back({"target run not current",
                   make({{"r1", false, true, true}, target}, {{"r1", {"t"}}}), gen("t", 9), 6,
                   std::nullopt});
  cases.push_back({"unknown target", make({{"r1", false, true, true}}, {{"r1", {"t"}}}),
                   gen("t"), 6, std::nullopt});
  cases.push_back({"same share group never relays",
                   make({{"r1", false, true, true}, {"t", false, false, false, owner("self")}},
                        {{"r1", {"t"}}}, owner("self")),
                   gen("t"), 6, std::nullopt});
  cases.push_back({"relay not ready from here",
                   make({{"r1", false, false, true}, target}, {{"r1", {"t"}}}), gen("t"), 6,
                   std::nullopt});
  cases.push_back({"neighbour that is no relay",
                   make({{"r1", false, true, false}, target}, {{"r1", {"t"}}}), gen("t"), 6,
                   std::nullopt});
  cases.push_back({"relay without published links ends nothing",
                   make({{"r1", false, true, true}, target}), gen("t"), 6, std::nullopt});
  Graph chain{{"r1", {"r2"}}, {"r2", {"r3"}}, {"r3", {"t"}}};
  std::vector<Peer> chain_peers{
      {"r1", false, true, true}, {"r2", false, false, true}, {"r3", false, false, true}, target};
  cases.push_back({"chain of three", make(chain_peers, chain), gen("t"), 6,
                   RelayRoute{gen("r1"), 3}});
  cases.push_back({"chain longer than budget", make(chain_peers, chain), gen("t"), 2,
                   std::nullopt});
  cases.push_back({"relay cycle without exit",
                   make({{"r1", false, true, true}, {"r2", false, false, true}, target},
                        {{"r1", {"r2"}}, {"r2", {"r1"}}}),
                   gen("t"), 6, std::nullopt});
  cases.push_back({"shortest chain wins",
                   make({{"a1", false, true, true}, {"a2", false, false, true},
                         {"z1", false, true, true}, target},
                        {{"a1", {"a2"}}, {"a2", {"t"}}, {"z1", {"t"}}}),
                   gen("t"), 6, RelayRoute{gen("z1"), 1}});
  cases.push_back({"equal groups: smaller id",
                   make({{"r2", false, true, true}, {"r1", true, false, true}, target},
                        {{"r1", {"t"}}, {"r2", {"t"}}}),
                   gen("t"), 6, RelayRoute{gen("r1"), 1}});
  // self is a non-owner member of o's group: every path starts at o.
  cases.push_back({"non-owner starts at its owner",
                   make({{"o", false, true, true, owner("o")}, {"r1", false, true, true}, target},
                        {{"o", {"t"}}, {"r1", {"t"}}}, owner("o")),
                   gen("t"), 6, RelayRoute{gen("o"), 1}});
  cases.push_back({"non-owner whose owner is no relay",
                   make({{"o", false, true, false, owner("o")}, {"r1", false, true, true}, target},
                        {{"o", {"t"}}, {"r1", {"t"}}}, owner("o")),
                   gen("t"), 6, std::nullopt});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pick_relay_route(c.snap, c.target, c.budget), c.want);
  }
}

TEST(TierSnapshotQueries, FirstHopPrefersOwnGroupNextHopPrefersTargetGroup) {
  // Three relays reach the target: one in no group, one in the target's, one in this node's; the
  // ids are ordered against the preference so that only the group key can pick.
  auto s = make({{"a_none", false, true, true},
                 {"m_tgt", false, true, true, owner("tgt_owner")},
                 {"z_own", false, true, true, owner("self")},
                 {"x"},
                 {"t", false, false, false, owner("tgt_owner")}},
                {{"a_none", {"t"}}, {"m_tgt", {"t"}}, {"z_own", {"t"}},
                 {"x", {"a_none", "m_tgt", "z_own"}}},
                owner("self"));
  EXPECT_EQ(pick_relay_route(s, gen("t"), 6), (RelayRoute{gen("z_own"), 1}));
  EXPECT_EQ(pick_next_relay_hop(s, gen("x"), gen("t"), 6), gen("m_tgt"));
  // A node other than self has only its published links.
  EXPECT_EQ(direct_neighbor_ids(s, gen("x")), (std::vector<std::string>{"a_none", "m_tgt", "z_own"}));
  EXPECT_EQ(direct_neighbor_ids(s, gen("t")), std::vector<std::string>{});
  EXPECT_EQ(direct_neighbor_ids(s, gen("self")),
            (std::vector<std::string>{"a_none", "m_tgt", "z_own"}));
  EXPECT_EQ(pick_next_relay_hop(s, gen("x"), gen("t"), 0), std::nullopt);
}

TEST(TierSnapshotQueries, RelayCapsAnswer) {
  auto s = make({{"p1", false, true}, {"p2", true, false}, {"down", false, false},
                 {"r_ok", false, true, true}, {"r_down", false, false, true}});
  auto caps = [](uint64_t as_of, std::vector<PeerGen> deliverable) {
    return RelayCapsSnapshot{as_of, {}, std::move(deliverable)};
  };
  const std::vector<PeerGen> direct{gen("p1"), gen("p2"), gen("r_ok")};

  auto plain = build_relay_caps_response_from_snapshot(s, 120s);
  EXPECT_EQ(plain.deliverable_targets, direct);  // never self, never a peer without a lane
  EXPECT_EQ(plain.reachable_targets, direct);

  // The clock counts from its first reading; a stamp of 0 is older than 10 ms once it passed 20.
  (void)now_ms();
  ASSERT_TRUE(varnok_testing::eventually([] { return now_ms() > 20; }, 10s, 5ms));
  const uint64_t now = now_ms();
  struct Case {
    std::string name;
    PeerGen hop;
    uint64_t as_of;
    std::chrono::nanoseconds max_age;
    bool used;
  };
  const Case cases[] = {
      {"fresh from a ready relay", gen("r_ok"), now, 60s, true},
      {"older than max age", gen("r_ok"), 0, 10ms, false},
      {"stamp in the future counts as age 0", gen("r_ok"), now + 1'000'000, 0ms, true},
      {"relay without a ready lane", gen("r_down"), now, 120s, false},
      {"report of an earlier run of the relay", gen("r_ok", 0), now, 120s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto with = s;
    with.relay_caps_by_hop[c.hop] = caps(c.as_of, {gen("far"), gen("p1")});
    auto resp = build_relay_caps_response_from_snapshot(with, c.max_age);
    EXPECT_EQ(resp.deliverable_targets, direct);
    auto want = direct;
    if (c.used) want = {gen("far"), gen("p1"), gen("p2"), gen("r_ok")};
    EXPECT_EQ(resp.reachable_targets, want);
  }
}

TEST(TierSnapshotStore, ReadersKeepTheSnapshotTheyLoaded) {
  TierSnapshot first;
  first.self_peer_gen = gen("a");
  TierSnapshotStore store(std::make_shared<const TierSnapshot>(first));
  auto held = store.load();
  TierSnapshot second = first;
  second.self_peer_gen = gen("a", 2);
  store.store(std::make_shared<const TierSnapshot>(second));
  EXPECT_EQ(held->self_peer_gen, gen("a"));
  EXPECT_EQ(store.load()->self_peer_gen, gen("a", 2));
}

}  // namespace
}  // namespace communication_core
