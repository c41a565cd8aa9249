// An owner client as the master sees it, for the master's process tests: a node that joins as a
// relay-capable client and answers the master's segment registration with one CPU segment
// ("cpu:0") of the given size, refusing a request for another generation. Prints "ready <start
// time>" once the receiver is registered. Given the master's id, it then asks the master for a
// client lease and for the count of keys under "k", printing "lease <id> <code>" and "count <n>
// <code>"; given "kv" after it, it runs the value road instead (no bytes move: the master never
// touches them): put and get of "v", a get of a missing key, a revoked put, get meta and the delete
// of "v", answering the master's invalidation with the delete acknowledgement of its holding, one
// line per step. Then it waits for SIGTERM, leaves and exits 0.
// Usage: master_owner_peer <etcd endpoint> <cluster> <node id> <segment bytes> [<master id> [kv]]
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "varnok_davad/rpc_handler.h"
#include "varnok_davad/tests/davad_node.h"
#include "varnok_kv/error/kv_error.h"
#include "varnok_kv/master/calls.h"
#include "varnok_kv/master/lease.h"
#include "varnok_kv/master/messages.h"
#include "varnok_kv/master/seg_manager.h"

namespace rpc = varnok_davad::p2p::rpc;
namespace seg = varnok_kv::master_seg_manager::msg_pack;
using varnok_framework::Task;

namespace {

constexpr std::uint64_t kSegmentBase = 0x7f0000000000;

Task<void> answer(rpc::RPCResponsor<seg::RequestSegmentRegistrationReq> responder, std::uint64_t wanted,
                  std::int64_t own_start, std::uint64_t size) {
  seg::RequestSegmentRegistrationResp resp;
  if (wanted != static_cast<std::uint64_t>(own_start)) {
    resp = varnok_kv::from_error<seg::RequestSegmentRegistrationResp>(
        varnok_kv::ApiError::OwnerStartTimeMismatch{static_cast<std::int64_t>(wanted), own_start});
  } else {
    resp.segments["cpu:0"] = seg::SegmentDevice{seg::SegmentDeviceDescription::Cpu, {kSegmentBase, size}};
  }
  rpc::MsgPack<seg::RequestSegmentRegistrationResp> pack{std::move(resp), {}};
  auto sent = co_await responder.send_resp(std::move(pack));
  if (!sent) fmt::print(stderr, "registration answer not sent: {}\n", sent.error().debug());
  std::fflush(stderr);
}

namespace calls = varnok_kv::master_calls;
namespace router = varnok_kv::master_kv_router::msg_pack;

constexpr calls::CallShape kBatchDeleteAck{1, std::chrono::seconds(60)};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The master's invalidation of the keys this owner holds: each held value is acknowledged.
struct Invalidations {
  varnok_framework::Runtime* rt;
  std::shared_ptr<varnok_davad::p2p::P2pModule> module;
  std::string self;
  std::string master;
  std::shared_ptr<std::atomic<std::uint64_t>> holder;

  void operator()(rpc::RPCResponsor<router::BatchDeleteClientKvMetaCacheReq> responder,
                  rpc::MsgPack<router::BatchDeleteClientKvMetaCacheReq> pack) const {
    rt->spawn(acknowledge(*this, std::move(responder), std::move(pack.serialize_part)));
  }
  static Task<void> acknowledge(Invalidations ctx, rpc::RPCResponsor<router::BatchDeleteClientKvMetaCacheReq> responder,
                                router::BatchDeleteClientKvMetaCacheReq req) {
    router::BatchDeleteClientKvMetaCacheResp resp;
    resp.count = static_cast<std::uint32_t>(req.items.size());
    rpc::MsgPack<router::BatchDeleteClientKvMetaCacheResp> pack{std::move(resp), {}};
    auto sent = co_await responder.send_resp(std::move(pack));
    if (!sent) say("invalidation answer not sent");
    router::BatchDeleteAckReq acks;
    for (const auto& item : req.items) {
      say("invalidated " + item.key);
      acks.items.push_back(router::DeleteAckItem{item.key, ctx.self, ctx.holder->load()});
    }
    auto acked = co_await calls::call(*ctx.module, ctx.master, std::move(acks), kBatchDeleteAck);
    say(acked ? fmt::format("ack {} {}", acked->serialize_part.code, acked->serialize_part.count) : "ack failed");
  }
};

// The value road against the master, one line per step.
int run_kv(varnok_framework::Runtime& rt, varnok_davad_testing::DavadNode& node, const std::string& self,
           const std::string& master) {
  using namespace std::chrono_literals;
  auto& module = *node.module();
  const auto ask = [&](auto req, calls::CallShape shape) {
    auto answer = rt.block_on(calls::call(module, master, std::move(req), shape));
    if (!answer || !*answer) throw std::runtime_error("call to the master failed");
    return (**answer).serialize_part;
  };
  auto holder = std::make_shared<std::atomic<std::uint64_t>>(0);
  Invalidations invalidations{&rt, node.module(), self, master, holder};
  auto registered = rt.block_on(rpc::regist_rpc_recv<router::BatchDeleteClientKvMetaCacheReq>(module, invalidations));
  if (!registered || !*registered) throw std::runtime_error("invalidation receiver refused");

  // The master may not have registered this owner's segment yet.
  router::PutStartResp started;
  for (int i = 0; i < 300; ++i) {
    started = ask(router::PutStartReq{"v", 4096, false, false, std::nullopt, std::nullopt}, calls::kPutStart);
    if (started.code != 106) break;
    std::this_thread::sleep_for(100ms);
  }
  say(fmt::format("put_start {} {}", started.code, started.target_node_id));
  say(fmt::format("put_done {}", ask(router::PutDoneReq{"v", started.put_id, std::nullopt}, calls::kPutDone).code));

  const auto get = ask(router::GetStartReq{"v"}, calls::kGetStart);
  say(fmt::format("get_start {} {} {} {}", get.code, get.source_node_id, get.len,
                  get.src_addr == get.target_addr ? "local" : "remote"));
  const auto done = ask(router::GetDoneReq{get.get_id}, calls::kGetDone);
  holder->store(done.holder_id);
  say(fmt::format("get_done {}", done.code));
  say(fmt::format("get_missing {}", ask(router::GetStartReq{"missing"}, calls::kGetStart).code));

  const auto revoked = ask(router::PutStartReq{"r", 4096, false, false, std::nullopt, std::nullopt}, calls::kPutStart);
  say(fmt::format("put_revoke {}", ask(router::PutRevokeReq{"r", revoked.put_id}, calls::kPutRevoke).code));
  say(fmt::format("put_done_revoked {}", ask(router::PutDoneReq{"r", revoked.put_id, std::nullopt}, calls::kPutDone).code));

  const auto meta = ask(router::GetMetaReq{"v"}, calls::kGetMeta);
  say(fmt::format("meta {} {}", meta.exists, meta.len));
  say(fmt::format("delete {}", ask(router::DeleteReq{"v"}, calls::kDelete).code));
  return 0;
}

int fail(const std::string& what) {
  fmt::print(stderr, "master_owner_peer: {}\n", what);
  std::fflush(stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 7) {
    return fail("usage: master_owner_peer <etcd> <cluster> <node id> <segment bytes> [<master id> [kv]]");
  }
  // Blocked before any thread starts, so that only sigwait sees it.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  const std::uint64_t size = std::stoull(argv[4]);

  auto rt = varnok_framework::Runtime::create({.name = "owner-peer", .worker_threads = 2});
  varnok_davad_testing::DavadNodeOptions options;
  options.role = "client";
  options.metadata = {{"client", "true"}, {"p2p_relay", "true"}};
  auto started = varnok_davad_testing::DavadNode::start(rt, argv[1], argv[2], argv[3], options);
  if (!started) return fail(started.error());
  auto& node = **started;
  const std::int64_t start = node.start_time();
  auto handler = [rt = rt.get(), start, size](rpc::RPCResponsor<seg::RequestSegmentRegistrationReq> responder,
                                              rpc::MsgPack<seg::RequestSegmentRegistrationReq> pack) {
    rt->spawn(answer(std::move(responder), pack.serialize_part.owner_start_time, start, size));
  };
  auto registered = rt->block_on(rpc::regist_rpc_recv<seg::RequestSegmentRegistrationReq>(*node.module(), handler));
  if (!registered || !*registered) return fail("registration receiver refused");

  std::printf("ready %lld\n", static_cast<long long>(start));
  std::fflush(stdout);
  if (argc == 7 && std::string_view(argv[6]) == "kv") {
    try {
      run_kv(*rt, node, argv[3], argv[5]);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  } else if (argc == 6) {
    using namespace std::chrono_literals;
    namespace lease = varnok_kv::master_lease_manager::msg_pack;
    {
      auto guard = rt->enter();
      varnok_kv::kvlease::init_for_p2p_owner(*node.module());
      varnok_kv::key_prefix::init_for_p2p_owner(*node.module());
    }
    auto granted = rt->block_on(calls::call(*node.module(), argv[5], lease::AllocateClientLeaseReq{90}, {2, 10s}));
    if (!granted || !*granted) return fail("lease call failed");
    std::printf("lease %llu %u\n", static_cast<unsigned long long>((*granted)->serialize_part.lease_id),
                (*granted)->serialize_part.code);
    auto counted = rt->block_on(calls::call(*node.module(), argv[5], router::CountPrefixReq{"k"}, {2, 10s}));
    if (!counted || !*counted) return fail("count call failed");
    std::printf("count %llu %u\n", static_cast<unsigned long long>((*counted)->serialize_part.count),
                (*counted)->serialize_part.code);
    std::fflush(stdout);
  }
  int sig = 0;
  sigwait(&term, &sig);
  if (auto stopped = node.stop(); !stopped) return fail(stopped.error());
  return 0;
}
