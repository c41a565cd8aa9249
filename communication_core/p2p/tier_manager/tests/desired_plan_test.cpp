#include "communication_core/p2p/tier_manager/desired_plan.h"
#include "communication_core/p2p/tier_manager/tests/test_members.h"

#include <gtest/gtest.h>

namespace communication_core::tier_manager {
namespace {

using namespace testing;

// The plan of `self` over `peers`, as (peer id, lane) pairs.
std::vector<std::pair<std::string, P2pLane>> plan_of(const Member& self,
                                                     const std::vector<Member>& peers) {
  TierManagerActorOwned st(gen(self.id, self.node_start_time), false);
  on_member_upsert(st, self);
  for (const auto& p : peers) on_member_upsert(st, p);
  std::vector<std::pair<std::string, P2pLane>> out;
  for (const auto& t : build_desired_conn_plan(st)) out.emplace_back(t.node.id, t.lane);
  return out;
}

TEST(DesiredPlan, RoleTable) {
  const auto master = member("m", 1, "master");
  const auto client = member("c", 1, "client");
  const auto ext_of_self = member("e1", 1, "external_client", {owner_id("self"), owner_start(1)});
  const auto ext_other = member("e2", 1, "external_client", {owner_id("c"), owner_start(1)});
  const auto unknown = member("u", 1, "");
  const std::vector<Member> all = {master, client, ext_of_self, ext_other, unknown};
  using L = std::vector<std::pair<std::string, P2pLane>>;
  const auto D = P2pLane::Direct;

  EXPECT_EQ(plan_of(member("self", 1, "master"), all),
            (L{{"c", D}, {"e1", D}, {"e2", D}, {"m", D}, {"u", D}}));
  // A client: masters, clients and its own externals; never unknown roles.
  EXPECT_EQ(plan_of(member("self", 1, "client"), all), (L{{"c", D}, {"e1", D}, {"m", D}}));
  // An external client: masters, clients and externals of its own share group.
  EXPECT_EQ(plan_of(member("self", 1, "external_client", {owner_id("c"), owner_start(1)}), all),
            (L{{"c", D}, {"e2", D}, {"m", D}}));
  EXPECT_EQ(plan_of(member("self", 1, ""), all), L{});
  // Without a port a peer is left out of a TCP plan.
  EXPECT_EQ(plan_of(member("self", 1, "master"), {member("m2", 1, "master", {}, std::nullopt)}),
            L{});
}

TEST(DesiredPlan, NoOwnRecordNoPlan) {
  TierManagerActorOwned st(gen("self"), false);
  on_member_upsert(st, member("m", 1, "master"));
  EXPECT_TRUE(build_desired_conn_plan(st).empty());
}

TEST(DesiredPlan, IntraMachineEligibility) {
  const auto root = std::pair<const std::string, std::string>{"local_ipc_root", "/dev/shm/a"};
  const auto other_root = std::pair<const std::string, std::string>{"local_ipc_root", "/x"};
  const auto uuid = std::pair<const std::string, std::string>{"product_uuid", "U"};
  const auto uuid2 = std::pair<const std::string, std::string>{"product_uuid", "V"};
  const auto host = std::pair<const std::string, std::string>{"hostname", "h"};
  const auto ext = member("e", 1, "external_client", {uuid, root, owner_id("o"), owner_start(1)});
  struct Case {
    const char* name;
    Member self, peer;
    bool eligible;
  };
  const Case cases[] = {
      {"owner without root", ext, member("o", 1, "client", {uuid}), true},
      {"owner with same root", ext, member("o", 1, "client", {uuid, root}), true},
      {"owner with other root", ext, member("o", 1, "client", {uuid, other_root}), false},
      {"owner of another run", ext, member("o", 2, "client", {uuid}), false},
      {"fellow member", ext, member("f", 1, "external_client", {uuid, root, owner_id("o"), owner_start(1)}), true},
      {"fellow without root", ext, member("f", 1, "external_client", {uuid, owner_id("o"), owner_start(1)}), false},
      {"other machine", ext, member("o", 1, "client", {uuid2}), false},
      {"same host name", member("e", 1, "external_client", {uuid, host, root, owner_id("o"), owner_start(1)}),
       member("o", 1, "client", {uuid2, host}), true},
      {"side worker", ext, member("o", 1, "client", {uuid, {"side_transfer_worker", "true"}}), false},
      {"master never", member("e", 1, "master", {uuid, root, owner_id("o"), owner_start(1)}),
       member("o", 1, "client", {uuid}), false},
      {"no group", member("e", 1, "client", {uuid, root}), member("o", 1, "client", {uuid}), false},
      {"empty peer metadata", ext, Member{"o", {}, 1, 1, {}, {}, {}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(intra_machine_eligible(c.self, c.peer), c.eligible) << c.name;

  // The plan takes the shared-memory lane instead of TCP, even without a port.
  auto owner = member("o", 1, "client", {uuid}, std::nullopt);
  auto plan = [&] {
    TierManagerActorOwned st(gen("e"), false);
    on_member_upsert(st, ext);
    on_member_upsert(st, owner);
    return build_desired_conn_plan(st);
  }();
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].lane, P2pLane::IntraMachine);
  EXPECT_EQ(plan[0].node.port, 0);
}

}  // namespace
}  // namespace communication_core::tier_manager
