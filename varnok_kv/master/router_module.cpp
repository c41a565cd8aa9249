// The router as a module: its init step, the receivers of the master's requests and the tasks it
// starts.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "varnok_davad/rpc_handler.h"
#include "varnok_kv/master/answer.h"
#include "varnok_kv/master/delete.h"
#include "varnok_kv/master/get.h"
#include "varnok_kv/master/member_lifecycle.h"
#include "varnok_kv/master/metric_part.h"
#include "varnok_kv/master/put.h"
#include "varnok_kv/master/router.h"
#include "varnok_kv/master/ssd_replica.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::master_kv_router {

namespace {

constexpr std::string_view kLog = "varnok_kv::master_kv_router";
namespace rpc = varnok_davad::p2p::rpc;

constexpr auto kPlacementReportPeriod = std::chrono::seconds(10);
constexpr auto kExpiryPeriod = std::chrono::seconds(5);

// A request handler: runs in a task of its own with the view, the request and its responder.
template <class R>
using Handler = Task<void> (*)(MasterKvRouterView, R, rpc::Responser);

// Registers R's receiver; each request becomes the task `name` spawned through the router's view.
template <class R>
Task<void> receive(varnok_davad::p2p::P2pModule& p2p, const MasterKvRouterView& view, std::string_view name,
                   Handler<R> handler) {
  auto on_request = [view, name, handler](rpc::RPCResponsor<R> responder, rpc::MsgPack<R> pack) {
    view.spawn(name, handler(view, std::move(pack.serialize_part), responder.responser()));
  };
  // A failed registration is logged where it fails; the master goes on without that receiver.
  auto registered = co_await rpc::regist_rpc_recv<R>(p2p, std::move(on_request));
  (void)registered;
}

Task<void> handle_count_prefix(MasterKvRouterView view, msg_pack::CountPrefixReq req, rpc::Responser responder) {
  msg_pack::CountPrefixResp resp;
  resp.count = co_await view.master_kv_router()->count_prefix(std::move(req.prefix));
  co_await master::send_answer(responder, std::move(resp), "CountPrefixResp", kLog);
}

Task<void> put_placement_reporter(MasterKvRouterView view) {
  using namespace boost::asio::experimental::awaitable_operators;
  const varnok_framework::ShutdownWaiter waiter = view.register_shutdown_waiter();
  for (;;) {
    VARNOK_INFO(kLog, "{}", view.master_kv_router()->put_placement_report_line());
    auto stopped = waiter.wait();
    auto tick = varnok_framework::sleep_for(kPlacementReportPeriod);
    auto first = co_await (std::move(stopped) || std::move(tick));
    if (first.index() == 0) co_return;
  }
}

// Expires what nobody ends: PUTs past their lifetime, old completed GETs, abandoned GETs and
// holdings.
Task<void> state_expiry(MasterKvRouterView view) {
  using namespace boost::asio::experimental::awaitable_operators;
  const varnok_framework::ShutdownWaiter waiter = view.register_shutdown_waiter();
  for (;;) {
    auto stopped = waiter.wait();
    auto tick = varnok_framework::sleep_for(kExpiryPeriod);
    auto first = co_await (std::move(stopped) || std::move(tick));
    if (first.index() == 0) co_return;
    co_await view.master_kv_router()->run_expiry();
  }
}

}  // namespace

Task<void> MasterKvRouter::register_rpc_handlers() {
  const MasterKvRouterView v = view();
  auto p2p = v.p2p_module();
  co_await receive<msg_pack::GetStartReq>(*p2p, v, "rpc_get_start", &receive_get_start);
  co_await receive<msg_pack::GetRevokeReq>(*p2p, v, "rpc_get_revoke", &receive_get_revoke);
  co_await receive<msg_pack::GetDoneReq>(*p2p, v, "rpc_get_done", &receive_get_done);
  co_await receive<msg_pack::SsdStageBeginReq>(*p2p, v, "rpc_ssd_stage_begin", &receive_ssd_stage_begin);
  co_await receive<msg_pack::CountPrefixReq>(*p2p, v, "rpc_count_prefix", &handle_count_prefix);
  co_await metrics::register_master_only_metric_handler(v);
  co_await receive<msg_pack::PutStartReq>(*p2p, v, "rpc_put_start", &receive_put_start);
  co_await receive<msg_pack::PutRevokeReq>(*p2p, v, "rpc_put_revoke", &receive_put_revoke);
  co_await receive<msg_pack::PutDoneReq>(*p2p, v, "rpc_put_done", &receive_put_done);
  co_await receive<msg_pack::SsdReplicaCommitReq>(*p2p, v, "rpc_ssd_replica_commit", &receive_ssd_replica_commit);
  co_await receive<msg_pack::BatchSsdReplicaEvictReq>(*p2p, v, "rpc_batch_ssd_replica_evict",
                                                      &receive_batch_ssd_replica_evict);
  co_await receive<msg_pack::DeleteReq>(*p2p, v, "rpc_delete", &handle_delete);
  co_await receive<msg_pack::DeleteAckReq>(*p2p, v, "rpc_delete_ack", &handle_delete_ack);
  co_await receive<msg_pack::BatchDeleteAckReq>(*p2p, v, "rpc_batch_delete_ack", &handle_batch_delete_ack);
  co_await receive<msg_pack::GetMetaReq>(*p2p, v, "rpc_get_meta", &receive_get_meta);
}

void MasterKvRouter::register_rpc_callers() {
  auto p2p = view().p2p_module();
  p2p->register_rpc_response_msg_id(msg_pack::BatchDeleteClientKvMetaCacheResp::kMsgId);
  p2p->register_rpc_response_msg_id(varnok_davad_contract::msg_id::SsdReplicaPersistResp);
}

void MasterKvRouter::spawn_put_placement_reporter(const MasterKvRouterView& view) {
  view.spawn("put_placement_reporter", put_placement_reporter(view));
}

Task<std::expected<void, KvError>> MasterKvRouter::init2_for_init_dag() {
  VARNOK_INFO(kLog, "MasterKvRouter init2_for_init_dag");
  co_await register_rpc_handlers();
  register_rpc_callers();
  const MasterKvRouterView v = view();
  member_lifecycle::spawn(v);
  spawn_put_placement_reporter(v);
  spawn_delete_broadcast(v, take_delete_receiver());
  v.spawn("master_state_expiry", state_expiry(v));
  co_return std::expected<void, KvError>{};
}

}  // namespace varnok_kv::master_kv_router
