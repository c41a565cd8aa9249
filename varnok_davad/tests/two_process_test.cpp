// Two processes through the whole stack: this test and the davad_peer program each run a node
// (cluster manager joined on a real etcd, P2pModule over libvarnok_davad_core). A raw ping from
// here reaches the peer's dispatch handler, whose responder answers; a user RPC by path is served
// by the peer's raw-bytes handler; both sides then shut down with no handle left in the library, and
// the survivor's cached link state follows the peer from linked to unreachable. Two clients of one
// share group on this host (under a third, master process) call each other over shared memory.
// Typed calls reach the peer's typed handler, directly and through a relay, and a handler that never
// answers makes the caller retry after its pause.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "testing/etcd_server.h"
#include "testing/log_capture.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "varnok_davad/rpc_call.h"
#include "varnok_davad/tests/davad_node.h"
#include "varnok_davad/tests/probe_messages.h"
#include "varnok_davad_contract/msg_ids.h"
#include "varnok_davad_contract/msg_pack.h"
#include "varnok_davad_contract/surface.h"
#include "testing/poll.h"

namespace cr = varnok_davad_contract::closed_runtime;
namespace p2p = varnok_davad::p2p;
namespace msg_id = varnok_davad_contract::msg_id;
using varnok_davad_contract::p2p::rpc::MsgPack;
using varnok_davad_contract::p2p::surface::UserRpcReq;
using varnok_davad_contract::p2p::surface::UserRpcResp;
using varnok_davad_testing::ProbeReq;
using varnok_davad_testing::ProbeResp;
using varnok_framework::Bytes;
using namespace std::chrono_literals;

using varnok_testing::eventually;
using varnok_testing::read_file;

namespace {

constexpr std::uint32_t kPing = 3401;
constexpr std::uint32_t kPong = 3402;

std::string text_of(const p2p::P2pError& e) { return fmt::format("{}", e); }

// A cluster name no other run shares on the shared etcd.
std::string unique_cluster(std::string_view prefix) {
  return fmt::format("{}-{}-{}", prefix, ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(DavadTwoProcess, RawCallAndUserRpcCrossTheLibraryAndBothSidesShutDownClean) {
  auto& etcd = varnok_testing::shared_etcd();
  const std::string cluster = unique_cluster("davad-two");
  varnok_testing::TempDir dir("varnok-davad-two");
  const std::string peer_log = (dir.path() / "peer.log").string();
  auto peer = varnok_testing::ChildProcess::spawn(
      {DAVAD_PEER_BIN, etcd.endpoint(), cluster, "node-b", std::to_string(kPing), std::to_string(kPong)}, {},
      peer_log);

  auto rt = varnok_framework::Runtime::create({.name = "davad-two", .worker_threads = 2});
  auto started = varnok_davad_testing::DavadNode::start(rt, etcd.endpoint(), cluster, "node-a");
  ASSERT_TRUE(started) << started.error();
  auto& node = **started;
  auto module = node.module();

  ASSERT_TRUE(eventually([&] { return read_file(peer_log).find("ready") != std::string::npos || !peer.running(); },
                         60s));
  ASSERT_NE(read_file(peer_log).find("ready"), std::string::npos) << read_file(peer_log);
  ASSERT_TRUE(eventually(
      [&] { return module->peek_p2p_link_state("node-b") == cr::TransferLinkP2pState::Direct; }, 60s))
      << "node-b never became a direct peer";

  auto call = [&](std::uint32_t id, p2p::WireMessageBody body, cr::RpcTransportPolicy policy) {
    auto out = rt->block_on(varnok_framework::timeout(
        30s, module->call_raw_observed("node-b", id, std::move(body), 15s, policy)));
    EXPECT_TRUE(out && *out) << "raw call did not complete";
    return out && *out ? std::move(**out) : p2p::P2pResult<p2p::RpcCallRawObservedOutput>(
                                                   std::unexpected(p2p::P2pError::other("no completion")));
  };

  // Raw ping to the peer's dispatch handler, answered through its responder.
  ASSERT_TRUE(rt->block_on(module->ensure_rpc_response_msg_id_registered_runtime(kPong)).value());
  auto pong = call(kPing, {Bytes::copy_from("ping"), {}}, cr::RpcTransportPolicy::ForceTransport);
  ASSERT_TRUE(pong) << text_of(pong.error());
  EXPECT_EQ(pong->from_node, "node-b");
  EXPECT_EQ(pong->head.msg_id, kPong);
  EXPECT_EQ(pong->body.as_string_view(), "pong:ping");

  // User RPC by path: the peer's handler sees who asked and the payload; an unknown path is refused.
  ASSERT_TRUE(rt->block_on(module->ensure_rpc_response_msg_id_registered_runtime(msg_id::UserRpcResp)).value());
  auto user_call = [&](std::string path) {
    MsgPack<UserRpcReq> req{UserRpcReq{std::move(path)}, {Bytes::copy_from("hello")}};
    auto out = call(msg_id::UserRpcReq, std::move(req).into_wire_body(), cr::RpcTransportPolicy::AllowTransferRpcFastPath);
    EXPECT_TRUE(out) << text_of(out.error());
    EXPECT_EQ(out->head.msg_id, msg_id::UserRpcResp);
    auto pack = MsgPack<UserRpcResp>::decode_from_body(out->head, out->body);
    EXPECT_TRUE(pack) << text_of(pack.error());
    return std::move(*pack);
  };
  const auto answered = user_call("/whoami");
  EXPECT_EQ(answered.serialize_part.code, 0u) << answered.serialize_part.error_json;
  ASSERT_FALSE(answered.raw_bytes.empty());
  EXPECT_EQ(answered.raw_bytes[0].as_string_view(), "node-a:hello");
  const auto unknown = user_call("/nobody");
  EXPECT_EQ(unknown.serialize_part.code, 610u);
  EXPECT_TRUE(unknown.raw_bytes.empty());

  // Both sides shut down; each checks that the library forgot its handles.
  peer.signal(SIGTERM);
  const auto status = peer.wait_for(60s);
  ASSERT_TRUE(status) << "the peer did not exit: " << read_file(peer_log);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(peer_log);
  EXPECT_NE(read_file(peer_log).find("clean"), std::string::npos) << read_file(peer_log);
  // The cached tier snapshot must drop the gone peer rather than keep reporting a live link.
  EXPECT_TRUE(eventually(
      [&] { return module->peek_p2p_link_state("node-b") == cr::TransferLinkP2pState::Unknown; }, 60s))
      << "node-b still shows a link after it stopped";
  auto stopped = node.stop();
  EXPECT_TRUE(stopped) << stopped.error();
}

TEST(DavadTwoProcess, RawCallCrossesSharedMemoryBetweenClientsOfOneShareGroup) {
  auto& etcd = varnok_testing::shared_etcd();
  const std::string cluster = unique_cluster("davad-shm");
  varnok_testing::TempDir dir("varnok-davad-shm");
  const std::string ipc_root = (dir.path() / "ipc").string();
  const auto spawn = [&](const std::string& id, std::vector<std::string> extra) {
    std::vector<std::string> args{DAVAD_PEER_BIN, etcd.endpoint(), cluster, id, std::to_string(kPing), std::to_string(kPong)};
    args.insert(args.end(), extra.begin(), extra.end());
    return varnok_testing::ChildProcess::spawn(args, {}, (dir.path() / (id + ".log")).string());
  };
  const auto ready = [&](varnok_testing::ChildProcess& child, const std::string& id) {
    const std::string log = (dir.path() / (id + ".log")).string();
    return eventually([&] { return read_file(log).find("ready") != std::string::npos || !child.running(); }, 60s) &&
           read_file(log).find("ready") != std::string::npos;
  };
  // Clients join only once a master is there.
  auto master = spawn("node-m", {});
  ASSERT_TRUE(ready(master, "node-m"));

  auto rt = varnok_framework::Runtime::create({.name = "davad-shm", .worker_threads = 2});
  varnok_davad_testing::DavadNodeOptions owner;
  owner.role = "client";
  owner.local_ipc_root = ipc_root;
  owner.owns_share_group = true;
  auto started = varnok_davad_testing::DavadNode::start(rt, etcd.endpoint(), cluster, "node-a", owner);
  ASSERT_TRUE(started) << started.error();
  auto& node = **started;
  auto peer = spawn("node-b", {ipc_root, "node-a", std::to_string(node.start_time())});
  ASSERT_TRUE(ready(peer, "node-b"));
  ASSERT_TRUE(eventually([&] { return node.send_lane("node-b") == "shm"; }, 60s)) << "no shared-memory lane to node-b";

  ASSERT_TRUE(rt->block_on(node.module()->ensure_rpc_response_msg_id_registered_runtime(kPong)).value());
  const auto ping = [&] {
    auto out = rt->block_on(varnok_framework::timeout(
        30s, node.module()->call_raw_observed("node-b", kPing, {Bytes::copy_from("ping"), {}}, 2s,
                                              cr::RpcTransportPolicy::ForceTransport)));
    return out && *out ? std::move(**out) : p2p::P2pResult<p2p::RpcCallRawObservedOutput>(
                                                std::unexpected(p2p::P2pError::other("no completion")));
  };
  // The first call on the new lane is answered too: node-b may not have node-a's run in its routing
  // snapshot yet, and must not drop the request for that.
  for (int i = 0; i < 2; ++i) {
    auto pong = ping();
    ASSERT_TRUE(pong) << "call " << i << ": " << text_of(pong.error()) << read_file((dir.path() / "node-b.log").string());
    EXPECT_EQ(pong->from_node, "node-b");
    EXPECT_EQ(pong->body.as_string_view(), "pong:ping");
  }

  peer.signal(SIGTERM);
  const auto status = peer.wait_for(60s);
  ASSERT_TRUE(status) << "the peer did not exit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file((dir.path() / "node-b.log").string());
  auto stopped = node.stop();
  EXPECT_TRUE(stopped) << stopped.error();
  // Its leave goes through etcd: under a sanitizer and load that can take longer than stop()'s grace.
  master.signal(SIGTERM);
  const auto master_status = master.wait_for(60s);
  ASSERT_TRUE(master_status) << "the master did not exit";
  EXPECT_TRUE(WIFEXITED(*master_status) && WEXITSTATUS(*master_status) == 0)
      << read_file((dir.path() / "node-m.log").string());
}

// A davad_peer child of this test, logging into its own file.
struct PeerProcess {
  varnok_testing::ChildProcess child;
  std::string log;
  // Whether it has registered its handlers; false once it died without.
  bool ready() {
    return eventually([&] { return read_file(log).find("ready") != std::string::npos || !child.running(); }, 60s) &&
           read_file(log).find("ready") != std::string::npos;
  }
};

PeerProcess spawn_peer(const varnok_testing::TempDir& dir, const std::string& cluster, const std::string& id,
                       std::vector<std::string> flags = {}) {
  std::vector<std::string> args{DAVAD_PEER_BIN};
  args.insert(args.end(), flags.begin(), flags.end());
  for (const auto& arg : {varnok_testing::shared_etcd().endpoint(), cluster, id, std::to_string(kPing),
                          std::to_string(kPong)}) {
    args.push_back(arg);
  }
  std::string log = (dir.path() / (id + ".log")).string();
  return {varnok_testing::ChildProcess::spawn(args, {}, log), log};
}

// Whether member `from` has reported a direct link to `to`: its tier manager writes the link once
// its routing snapshot has it, and that is what a relay answers when asked what it can reach.
bool reports_direct_link(const varnok_testing::TempDir& dir, const std::string& cluster, const std::string& from,
                         const std::string& to) {
  const std::string out = (dir.path() / "etcdctl.out").string();
  auto etcdctl = varnok_testing::ChildProcess::spawn(
      {"/usr/bin/etcdctl", "--endpoints=" + varnok_testing::shared_etcd().endpoint(), "get", "--print-value-only",
       fmt::format("/{}/transfer_link/p2p/{}/{}", cluster, from, to)},
      {"ETCDCTL_API=3"}, out);
  const auto status = etcdctl.wait_for(20s);
  const std::string value = read_file(out);
  return status && *status == 0 && value.starts_with("p2p") && !value.starts_with("p2p+relay");
}

// A typed probe from this node; the call's own attempts, timeout and pause apply.
p2p::P2pResult<MsgPack<ProbeResp>> probe(varnok_framework::Runtime& rt, p2p::P2pModule& module, const std::string& to,
                                         MsgPack<ProbeReq> request, std::size_t attempts) {
  auto out = rt.block_on(p2p::rpc::RPCCaller<ProbeReq>::call(module, to, std::move(request), attempts, 10s));
  if (!out) return std::unexpected(p2p::P2pError::other(fmt::format("call ended abnormally: {}", out.error())));
  return std::move(*out);
}

TEST(DavadTwoProcess, TypedCallIsAnsweredByTheTypedHandlerAndASilentHandlerMakesTheCallerRetry) {
  const std::string cluster = unique_cluster("davad-typed");
  varnok_testing::TempDir dir("varnok-davad-typed");
  auto peer = spawn_peer(dir, cluster, "node-b");
  auto rt = varnok_framework::Runtime::create({.name = "davad-typed", .worker_threads = 2});
  auto started = varnok_davad_testing::DavadNode::start(rt, varnok_testing::shared_etcd().endpoint(), cluster, "node-a");
  ASSERT_TRUE(started) << started.error();
  auto& node = **started;
  auto& module = *node.module();
  ASSERT_TRUE(peer.ready()) << read_file(peer.log);
  ASSERT_TRUE(eventually([&] { return module.peek_p2p_link_state("node-b") == cr::TransferLinkP2pState::Direct; }, 60s));

  auto answered = probe(*rt, module, "node-b", {ProbeReq{"hello"}, {Bytes::copy_from("raw part")}}, 2);
  ASSERT_TRUE(answered) << text_of(answered.error()) << read_file(peer.log);
  EXPECT_EQ(answered->serialize_part, (ProbeResp{"node-a|node-a|hello", 0}));
  ASSERT_EQ(answered->raw_bytes.size(), 1u);
  EXPECT_EQ(answered->raw_bytes[0].as_string_view(), "raw part");

  // Two attempts of 10 s each, 5 s apart, both unanswered: the last error comes back.
  auto& log = varnok_testing::LogCapture::instance();
  log.start("varnok_davad::p2p::rpc");
  const auto before = std::chrono::steady_clock::now();
  auto silent = probe(*rt, module, "node-b", {ProbeReq{"silent"}, {}}, 2);
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(silent);
  EXPECT_TRUE(std::holds_alternative<p2p::P2pError::SendFailed>(silent.error().value)) << text_of(silent.error());
  EXPECT_NE(text_of(silent.error()).find("deadline has elapsed"), std::string::npos) << text_of(silent.error());
  EXPECT_GE(took, 2 * 10s + p2p::rpc::kRpcRetryPause);
  const auto lines = log.lines();
  log.stop();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].message.starts_with("RPC call failed with error=SendFailed {")) << lines[0].message;
  EXPECT_TRUE(lines[0].message.ends_with(", retrying in 5s, msg_id=3411")) << lines[0].message;
  EXPECT_EQ(lines[1].message, "RPC call retrying, msg_id=3411");
  // The peer received the request once per attempt.
  auto count = probe(*rt, module, "node-b", {ProbeReq{"count"}, {}}, 1);
  ASSERT_TRUE(count) << text_of(count.error());
  EXPECT_EQ(count->serialize_part.text, "2");

  peer.child.signal(SIGTERM);
  ASSERT_TRUE(peer.child.wait_for(60s)) << read_file(peer.log);
  auto stopped = node.stop();
  EXPECT_TRUE(stopped) << stopped.error();
}

// Two external clients never plan a lane to each other; the master B is a relay and plans lanes to
// both, so A's typed call reaches C through B and C's answer returns through B.
TEST(DavadThreeProcess, TypedCallIsAnsweredThroughTheRelay) {
  const std::string cluster = unique_cluster("davad-relay");
  varnok_testing::TempDir dir("varnok-davad-relay");
  auto relay = spawn_peer(dir, cluster, "node-b", {"--role=master", "--meta=p2p_relay=true"});
  auto far = spawn_peer(dir, cluster, "node-c", {"--role=external_client"});
  const auto logs = [&] { return fmt::format("--- node-b\n{}--- node-c\n{}", read_file(relay.log), read_file(far.log)); };

  auto rt = varnok_framework::Runtime::create({.name = "davad-relay", .worker_threads = 2});
  // A asks B what it can reach as soon as it has a lane to B, and asks again only a minute later:
  // B must have its lane to C by then.
  ASSERT_TRUE(relay.ready() && far.ready()) << logs();
  ASSERT_TRUE(eventually([&] { return reports_direct_link(dir, cluster, "node-b", "node-c"); }, 60s)) << logs();
  varnok_davad_testing::DavadNodeOptions options;
  options.role = "external_client";
  auto started =
      varnok_davad_testing::DavadNode::start(rt, varnok_testing::shared_etcd().endpoint(), cluster, "node-a", options);
  ASSERT_TRUE(started) << started.error() << logs();
  auto& node = **started;
  auto& module = *node.module();
  ASSERT_TRUE(eventually([&] { return module.peek_p2p_link_state("node-c") == cr::TransferLinkP2pState::Relay; }, 60s))
      << logs();
  EXPECT_EQ(module.peek_p2p_link_state("node-b"), cr::TransferLinkP2pState::Direct);

  // Frames sent while this node's own dial of B settles may be lost; the call's retries cover that.
  auto answered = probe(*rt, module, "node-c", {ProbeReq{"via-b"}, {Bytes::copy_from("payload")}}, 3);
  ASSERT_TRUE(answered) << text_of(answered.error()) << logs();
  EXPECT_EQ(answered->serialize_part, (ProbeResp{"node-a|node-b|via-b", 0}));
  ASSERT_EQ(answered->raw_bytes.size(), 1u);
  EXPECT_EQ(answered->raw_bytes[0].as_string_view(), "payload");
  EXPECT_EQ(module.peek_p2p_link_state("node-c"), cr::TransferLinkP2pState::Relay);  // never a direct lane

  for (auto* peer : {&far, &relay}) {
    peer->child.signal(SIGTERM);
    EXPECT_TRUE(peer->child.wait_for(60s)) << logs();
  }
  auto stopped = node.stop();
  EXPECT_TRUE(stopped) << stopped.error();
}

}  // namespace
