// Two processes through the whole stack (each a node on a real etcd over libvarnok_davad_core):
// this test calls the typed user RPCs that the user_api_peer program serves through the user API,
// and watches the membership view as the peer comes and goes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "testing/etcd_server.h"
#include "testing/poll.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "varnok_davad/tests/davad_node.h"
#include "varnok_kv/user_api/tests/node_framework.h"
#include "varnok_kv/user_api/user_rpc.h"
#include "varnok_kv/user_api/varnok_backend.h"
#include "varnok_util/run_async_from_sync.h"

namespace varnok_kv::user_api {
namespace {

using namespace std::chrono_literals;
using flat_dict::FlatDict;
using varnok_davad_contract::ClusterEvent;
using varnok_davad_contract::MemberLeft;
using varnok_framework::Bytes;
using varnok_framework::Task;
using varnok_testing::eventually;
using varnok_testing::read_file;

std::vector<std::string> ids(const std::vector<varnok_davad_contract::ClusterMember>& members) {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.id);
  return out;
}

TEST(UserApiTwoProcess, TypedCallsByPathAndTheMembershipView) {
  auto& etcd = varnok_testing::shared_etcd();
  const std::string cluster =
      fmt::format("user-api-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
  varnok_testing::TempDir dir("varnok-user-api");
  const std::string peer_log = (dir.path() / "peer.log").string();
  // Ids that sort with this node between two others: "node-a" < "node-b".
  auto peer = varnok_testing::ChildProcess::spawn({USER_API_PEER_BIN, etcd.endpoint(), cluster, "node-b"}, {}, peer_log);

  auto rt = varnok_framework::Runtime::create({.name = "user-api-test", .worker_threads = 2});
  auto started = varnok_davad_testing::DavadNode::start(rt, etcd.endpoint(), cluster, "node-a");
  ASSERT_TRUE(started) << started.error();
  auto& node = **started;
  auto api = testing::user_api_of(node, rt);
  auto& rpc = api.rpc();

  ASSERT_TRUE(eventually([&] { return read_file(peer_log).find("ready") != std::string::npos || !peer.running(); },
                         60s));
  ASSERT_NE(read_file(peer_log).find("ready"), std::string::npos) << read_file(peer_log);

  // Membership: both nodes, in id order; a second look without changes is the same.
  ASSERT_TRUE(eventually([&] { return api.membership_snapshot().size() == 2; }, 60s));
  EXPECT_EQ(ids(api.membership_snapshot()), (std::vector<std::string>{"node-a", "node-b"}));
  EXPECT_EQ(api.membership_snapshot(), api.membership_snapshot());
  auto events = api.membership_listen();

  // The handlers land shortly after the peer handed them over; until then the path is unknown.
  const FlatDict request{{"n", std::int64_t{7}}, {"s", std::string("hi")}, {"b", flat_dict::FlatBytes{std::byte{0}}}};
  std::expected<FlatDict, KvError> echoed = std::unexpected(KvError(ApiError::NotImplemented{}));
  ASSERT_TRUE(eventually([&] { return (echoed = rpc.call("node-b", "/echo", request, std::nullopt)).has_value(); },
                         60s, 200ms))
      << echoed.error().display();
  FlatDict expected = request;
  expected["from"] = std::string("node-a");
  EXPECT_EQ(*echoed, expected);
  EXPECT_EQ(rpc.call("node-b", "/echo", {}, 10000).value(), (FlatDict{{"from", std::string("node-a")}}));
  EXPECT_EQ(rpc.call("node-b", "/empty", request, 30000).value(), FlatDict{});

  // The handler's error arrives as it was raised; a path nobody serves is the peer error Other.
  const auto failed = rpc.call("node-b", "/fail", {}, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), KvError(ApiError::KeyNotFound{"k"}));
  const auto unknown = rpc.call("node-b", "/nobody", {}, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), 610);
  EXPECT_NE(unknown.error().display().find(R"(user rpc handler not found: path=\"/nobody\")"), std::string::npos)
      << unknown.error().display();

  // A timeout below 10 s is refused before anything is sent.
  const auto too_short = rpc.call("node-b", "/echo", {}, 9999);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error(), KvError(ApiError::InvalidArgument{"timeout_ms must be >= 10000 (got 9999)"}));

  // Registering a path again replaces its handler.
  EXPECT_EQ(rpc.call("node-b", "/replace", {}, std::nullopt).value(), (FlatDict{{"which", std::string("first")}}));
  ASSERT_TRUE(rpc.call("node-b", "/replace-now", {}, std::nullopt));
  EXPECT_TRUE(eventually(
      [&] { return rpc.call("node-b", "/replace", {}, std::nullopt) == FlatDict{{"which", std::string("second")}}; },
      30s, 100ms));

  // The untyped call with its observation: the payload crosses unchanged.
  const Bytes payload = Bytes::from_vector(codec_flat_dict::encode_flat_dict_bytes(request).value());
  auto observed = rt->block_on(user_rpc::user_rpc_call_observed(varnok_davad::p2p::P2pModuleView::create(node.framework()), "node-b", "/echo", payload, 10000)).value();
  ASSERT_TRUE(observed) << observed.error().display();
  EXPECT_EQ(codec_flat_dict::decode_flat_dict_bytes(observed->payload.span()).value(), expected);
  EXPECT_GT(observed->send_stamp_us, 0);
  EXPECT_GE(observed->receive_stamp_us, observed->send_stamp_us);
  EXPECT_GE(observed->total_us, observed->call_us);

  // A call on a runtime worker is refused at once instead of blocking the worker.
  const auto on_worker = rt->block_on([](rpc::VarnokUserRpcImpl& client) -> Task<std::string> {
                            auto answer = client.call("node-b", "/echo", {}, std::nullopt);
                            co_return answer ? std::string("answered") : answer.error().display();
                          }(rpc))
                             .value();
  const std::string misuse = varnok_util::SyncAsyncError(varnok_util::SyncAsyncError::Misuse{}).to_string();
  EXPECT_EQ(on_worker, KvError(ApiError::Unknown{"runtime bridge failed: " + misuse}).display());

  // The peer leaves: the subscription taken before sees it go, and the snapshot shrinks to this node.
  peer.signal(SIGTERM);
  const auto status = peer.wait_for(60s);
  ASSERT_TRUE(status) << "the peer did not exit: " << read_file(peer_log);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(peer_log);
  bool left = false;
  for (int i = 0; i < 10 && !left; ++i) {
    auto event = rt->block_on(varnok_framework::timeout(60s, events.recv())).value();
    ASSERT_TRUE(event && *event) << "no membership event";
    const auto* gone = std::get_if<MemberLeft>(&**event);
    left = gone != nullptr && gone->id == "node-b";
  }
  EXPECT_TRUE(left);
  EXPECT_EQ(ids(api.membership_snapshot()), std::vector<std::string>{"node-a"});

  auto stopped = node.stop();
  EXPECT_TRUE(stopped) << stopped.error();
}

}  // namespace
}  // namespace varnok_kv::user_api
