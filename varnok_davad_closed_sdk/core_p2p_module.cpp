#include "varnok_davad_closed_sdk/core_p2p_module.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "communication_core/p2p/node/membership_bridge.h"
#include "communication_core/p2p/node/node_module_attach.h"
#include "communication_core/p2p/node/node_startup_services.h"
#include "communication_core/p2p/tier_snapshot/route_queries.h"
#include "communication_core/p2p/user_rpc/user_rpc_dispatch.h"
#include "varnok_davad_closed_sdk/boundary.h"
#include "varnok_davad_closed_sdk/closed_sdk.h"
#include "varnok_davad_closed_sdk/host_bridge.h"
#include "varnok_davad_closed_sdk/raw_rpc.h"

namespace varnok_davad_closed_sdk {

namespace cc = communication_core;
namespace vf = varnok_framework;
namespace wire = varnok_davad_contract::p2p::wire;
namespace pc = cr::p2p_call;
namespace pr = cr::p2p_response;
using varnok_davad_contract::p2p::P2pError;

// The framework as the node core sees it: tasks on the library's runtime, joined at shutdown.
class CoreNodeP2pModule::ModuleView final : public cc::P2pModuleViewTrait {
 public:
  ModuleView(std::shared_ptr<vf::Runtime> runtime, vf::ShutdownPoller poller,
             std::shared_ptr<cc::ClusterManager> cluster_manager)
      : runtime_(std::move(runtime)), poller_(std::move(poller)), cluster_manager_(std::move(cluster_manager)) {}

  std::shared_ptr<cc::ClusterManager> cluster_manager() override { return cluster_manager_; }
  void spawn(std::string, Task<void> task) override {
    auto handle = runtime_->spawn(std::move(task));
    std::lock_guard lock(mu_);
    // Per-message tasks come and go: finished handles are pruned, amortised over the spawns.
    if (tasks_.size() >= prune_at_) {
      std::erase_if(tasks_, [](const vf::JoinHandle<void>& h) { return h.is_finished(); });
      prune_at_ = std::max<size_t>(kMinPruneAt, 2 * tasks_.size());
    }
    tasks_.push_back(std::move(handle));
  }
  Task<void> wait_shutdown() override { co_await poller_.waiter().wait(); }

  std::vector<vf::JoinHandle<void>> take_tasks() {
    std::lock_guard lock(mu_);
    return std::exchange(tasks_, {});
  }

 private:
  std::shared_ptr<vf::Runtime> runtime_;
  vf::ShutdownPoller poller_;
  std::shared_ptr<cc::ClusterManager> cluster_manager_;
  static constexpr size_t kMinPruneAt = 64;
  std::mutex mu_;
  std::vector<vf::JoinHandle<void>> tasks_;
  size_t prune_at_ = kMinPruneAt;
};

namespace {

using namespace std::chrono_literals;

// How long shutdown waits for each background task to see the stop before aborting it.
constexpr auto kTaskStopWait = 5s;

Bytes bytes_of(const cr::ByteList& list) {
  return Bytes::copy_from(std::as_bytes(std::span(list)));
}

cr::ByteList byte_list_of(const Bytes& bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return cr::ByteList(p, p + bytes.size());
}

wire::WireMessageBody private_wire_body_from_contract(const cr::ClosedRuntimeWireMessageBodyOwned& body) {
  wire::WireMessageBody out{bytes_of(body.serialize_part), {}};
  out.raw_bytes.reserve(body.raw_parts.size());
  for (const auto& part : body.raw_parts) out.raw_bytes.push_back(bytes_of(part));
  return out;
}

wire::WireTransportLocalObserve contract_observe(const cc::InboundLocalObserve& o) {
  return {static_cast<std::int64_t>(o.frame_recv_done_ts_us), static_cast<std::int64_t>(o.dispatch_enqueued_ts_us),
          static_cast<std::int64_t>(o.dispatch_started_ts_us),
          static_cast<std::int64_t>(o.complete_pending_call_ts_us)};
}

cc::InboundLocalObserve private_observe(const wire::WireTransportLocalObserve& o) {
  cc::InboundLocalObserve out;
  out.frame_recv_done_ts_us = static_cast<std::uint64_t>(o.frame_recv_done_ts_us);
  out.dispatch_enqueued_ts_us = static_cast<std::uint64_t>(o.dispatch_enqueued_ts_us);
  out.dispatch_started_ts_us = static_cast<std::uint64_t>(o.dispatch_started_ts_us);
  out.complete_pending_call_ts_us = static_cast<std::uint64_t>(o.complete_pending_call_ts_us);
  return out;
}

RawCallResponse raw_call_response_from_private(cc::RpcCallRawObservedOutput out) {
  return RawCallResponse{
      .from_node = std::move(out.message.from_node),
      .head = std::move(out.message.head),
      .body = std::move(out.message.body),
      .local_observe = contract_observe(out.message.local_observe),
      .caller_submit_us = static_cast<std::int64_t>(out.request_send_elapsed_us),
      .caller_submit_ts_us = static_cast<std::int64_t>(out.caller_submit_ts_us),
      .request_path_kind = out.request_path_kind,
  };
}

cr::ClosedRuntimeCallRawObservedOutput contract_wire_incoming_from_private(const RawCallResponse& out) {
  return {.message = {.from_node = out.from_node,
                      .head = out.head,
                      .body = byte_list_of(out.body),
                      .local_observe = out.local_observe},
          .observe = {.caller_submit_us = out.caller_submit_us,
                      .caller_submit_ts_us = out.caller_submit_ts_us,
                      .request_path_kind = out.request_path_kind}};
}

cr::TransferLinkP2pState contract_link_state(cc::TransferLinkP2pState state) {
  switch (state) {
    case cc::TransferLinkP2pState::Connected: return cr::TransferLinkP2pState::Direct;
    case cc::TransferLinkP2pState::Relayed: return cr::TransferLinkP2pState::Relay;
    case cc::TransferLinkP2pState::Unreachable: break;
  }
  return cr::TransferLinkP2pState::Unknown;
}

std::optional<cc::p2p::tcp::TcpThreadTuning> private_tcp_tuning(const varnok_davad_contract::p2p::surface::P2pTcpThreadTransportTuning& t) {
  if (!t.reactor_shard_count && !t.reactor_wait_mode && !t.bulk_lane_count && !t.control_lane_count) {
    return std::nullopt;
  }
  cc::p2p::tcp::TcpThreadTuning out{t.reactor_shard_count, std::nullopt, t.bulk_lane_count, t.control_lane_count};
  if (t.reactor_wait_mode) {
    out.wait_mode = *t.reactor_wait_mode == varnok_davad_contract::p2p::surface::P2pTcpThreadReactorWaitMode::BusyPoll
                        ? cc::p2p::tcp::TcpReactorWaitMode::BusyPoll
                        : cc::p2p::tcp::TcpReactorWaitMode::EventDriven;
  }
  return out;
}

// The host's user-RPC handlers as the core sees them; each holds its host handle, which goes back
// to the host with the last holder (a replaced handler may still be running).
class ClosedSdkHostUserRpcBytesSyncHandler final : public cc::UserRpcBytesHandler {
 public:
  explicit ClosedSdkHostUserRpcBytesSyncHandler(std::uint64_t handle) : handle_(handle) {}
  cc::UserRpcBytesResult handle(std::string_view source, std::span<const std::byte> payload) override {
    return call_host_user_rpc_sync(handle_.value(), source, payload);
  }

 private:
  HostCallbackHandle handle_;
};

class ClosedSdkHostUserRpcBytesAsyncHandler final : public cc::UserRpcBytesAsyncHandler {
 public:
  explicit ClosedSdkHostUserRpcBytesAsyncHandler(std::uint64_t handle) : handle_(handle) {}
  Task<cc::UserRpcBytesResult> handle(std::string source, Bytes payload) override {
    return call_host_user_rpc_async(handle_.value(), std::move(source), std::move(payload));
  }

 private:
  HostCallbackHandle handle_;
};

const pr::Unit kUnit{};

}  // namespace

CoreNodeP2pModule::CoreNodeP2pModule(std::shared_ptr<vf::Runtime> runtime,
                                     std::shared_ptr<CoreMembershipClusterManager> cluster_manager,
                                     std::optional<cc::p2p::tcp::TcpThreadTuning> tcp_tuning, cr::P2pModuleNewArg arg)
    : runtime_(std::move(runtime)),
      cluster_manager_(std::move(cluster_manager)),
      tcp_tuning_(std::move(tcp_tuning)),
      arg_(std::move(arg)),
      view_(std::make_shared<ModuleView>(runtime_, poller_,
                                         std::make_shared<cc::node::MembershipClusterView>(cluster_manager_->membership()))),
      module_(cc::P2pModule::create({
          .p2p_listen_port = arg_.p2p_listen_port,
          .disable_crossowner_ipc = arg_.disable_crossowner_ipc,
          .shm_external_busy_poll = arg_.shm_external_busy_poll,
          .shm_owner_client_busy_poll = arg_.shm_owner_client_busy_poll,
          .user_rpc_sync_handler_thread_count = arg_.user_rpc_sync_handler_thread_count,
      })) {
  // Before the cluster manager's join, which starts the keepalive task that takes the peer helper.
  cc::node::attach_node_module_view(*module_, view_, cluster_manager_->membership());
}

std::shared_ptr<CoreNodeP2pModule> CoreNodeP2pModule::create(std::shared_ptr<vf::Runtime> runtime,
                                                             std::shared_ptr<CoreMembershipClusterManager> cluster_manager,
                                                             cr::P2pModuleNewArg arg) {
  auto tuning = private_tcp_tuning(arg.tcp_thread_tuning);
  return std::make_shared<CoreNodeP2pModule>(std::move(runtime), std::move(cluster_manager), std::move(tuning),
                                             std::move(arg));
}

std::shared_ptr<cc::P2pModule> CoreNodeP2pModule::started_node_module() const {
  return started_.load(std::memory_order_acquire) ? module_ : nullptr;
}

std::shared_ptr<cc::ClusterManager> CoreNodeP2pModule::node_cluster_view() const { return view_->cluster_manager(); }

std::shared_ptr<vf::Runtime> CoreNodeP2pModule::context_runtime() {
  return closed_.load(std::memory_order_acquire) ? nullptr : runtime_;
}

CallResult<std::shared_ptr<const cc::TierSnapshot>> CoreNodeP2pModule::started_snapshot() const {
  if (!started_.load(std::memory_order_acquire)) {
    return std::unexpected(p2p_error("P2P module is not started: Init2ForInitDag has not completed"));
  }
  return module_->tier_snapshot();
}

Task<CoreNodeP2pModule::Response> CoreNodeP2pModule::init2_for_init_dag() {
  if (init2_begun_.exchange(true)) co_return std::unexpected(p2p_error("Init2ForInitDag already ran for this P2P module"));
  auto services = std::make_shared<cc::node::NodeStartupServices>(cc::node::NodeStartupOptions{
      .module = module_,
      .membership = cluster_manager_->membership(),
      .runtime = runtime_,
      .shutdown = poller_,
      // Peers of one library build shake hands; its version stands for the build.
      .commit_id = varnok_davad_closed_sdk_version(),
      .tcp_tuning = tcp_tuning_,
      .shm_external_busy_poll = arg_.shm_external_busy_poll,
      .shm_owner_client_busy_poll = arg_.shm_owner_client_busy_poll,
  });
  auto started = co_await module_->init2_for_init_dag(std::move(services));
  if (!started) co_return std::unexpected(p2p_error(started.error()));
  started_.store(true, std::memory_order_release);
  co_return kUnit;
}

CoreNodeP2pModule::Response CoreNodeP2pModule::regist_dispatch_raw(std::uint32_t msg_id, std::uint64_t host_handler) {
  if (auto table = installed_host_callbacks(); !table) return std::unexpected(p2p_error(table.error()));
  // The handle goes back to the host when the closure holding it is replaced or the module ends.
  auto cell = std::make_shared<const HostCallbackHandle>(host_handler);
  module_->regist_dispatch_raw(
      msg_id, [cell = std::move(cell)](const std::string& from, cc::P2pModule&, const wire::MsgPackHeadMeta& head,
                                       const Bytes& body, cc::RpcTransportPolicy policy, cc::InboundLocalObserve observe) {
        return dispatch_to_host(cell->value(), from, head, body, policy, contract_observe(observe));
      });
  return kUnit;
}

Task<CoreNodeP2pModule::Response> CoreNodeP2pModule::call_raw(pc::CallRawObserved call) {
  RawCallRequest request{
      .node = std::move(call.target_peer_id),
      .body = private_wire_body_from_contract(call.body),
      .timeout = call.timeout_ms ? std::optional(std::chrono::milliseconds(*call.timeout_ms)) : std::nullopt,
      .msg_id = call.msg_id,
      .transport_policy = call.transport_policy,
  };
  auto out = co_await call_raw_observed(std::move(request));
  if (!out) co_return std::unexpected(p2p_error(out.error()));
  co_return pr::CallRawObservedValue{contract_wire_incoming_from_private(*out)};
}

Task<CoreNodeP2pModule::Response> CoreNodeP2pModule::send_resp_raw(pc::SendRespRaw call) {
  if (auto snap = started_snapshot(); !snap) co_return std::unexpected(std::move(snap.error()));
  std::string hop = normalize_user_rpc_response_reply_next_hop(*this, call.logical_target_peer_id,
                                                               call.reply_next_hop, call.msg_id);
  auto send = module_->send_resp_raw(std::move(call.logical_target_peer_id), std::move(hop), call.task_id,
                                     call.msg_id, call.transport_policy,
                                     cc::RpcResponseObserveContext::make(private_observe(call.request_observe)),
                                     private_wire_body_from_contract(call.body));
  auto sent = co_await std::move(send);
  if (!sent) co_return std::unexpected(p2p_error(sent.error()));
  co_return kUnit;
}

CoreNodeP2pModule::Response CoreNodeP2pModule::check_peer_reachable(const std::string& peer_id) {
  VARNOK_TRY(auto snap, started_snapshot());
  if (peer_id == cluster_manager_->membership()->node_id()) return kUnit;
  const auto gen = snap->peer_gen(peer_id);
  if (!gen) return std::unexpected(p2p_error(P2pError(P2pError::NodeNotFound{peer_id})));
  if (snap->is_any_send_ready(*gen)) return kUnit;
  if (cc::pick_relay_route(*snap, *gen, cc::kMaxRelayHops)) return kUnit;
  return std::unexpected(p2p_error(P2pError(P2pError::NoConnectionReady{peer_id})));
}

// One handler per call; `call` visits the call onto them, so a new call is one more overload.
struct CoreNodeP2pModule::CallHandler {
  CoreNodeP2pModule& self;
  cc::P2pModule& module;

  Task<Response> operator()(pc::Init2ForInitDag) { return self.init2_for_init_dag(); }
  // Nothing to do in the library.
  Task<Response> operator()(pc::Init3ForInitDag) { co_return kUnit; }
  // The engine's own start call attaches it.
  Task<Response> operator()(pc::AttachTransferEngine) { co_return kUnit; }
  Task<Response> operator()(pc::TryRecordLocalIpcBytesForOwnerTopology c) {
    VARNOK_CO_TRY_VOID(self.started_snapshot());
    const bool recorded = module.observation().try_record_local_ipc_bytes_for_owner_topology(
        c.peer_id,
        c.direction == cr::ClosedRuntimeP2pLocalIpcDirection::Rx ? cc::TrafficDirection::Received
                                                                  : cc::TrafficDirection::Sent,
        c.bytes);
    co_return pr::BoolValue{recorded};
  }
  Task<Response> operator()(pc::GetTierSnapshot) {
    VARNOK_CO_TRY(auto snap, self.started_snapshot());
    co_return pr::TierSnapshotValue{*snap};
  }
  Task<Response> operator()(pc::PeekP2pLinkState c) {
    VARNOK_CO_TRY_VOID(self.started_snapshot());
    co_return pr::TransferLinkP2pStateValue{contract_link_state(module.peek_p2p_link_state(c.peer_id))};
  }
  Task<Response> operator()(pc::PeekP2pTransportKind c) {
    VARNOK_CO_TRY_VOID(self.started_snapshot());
    const auto kind = module.peek_p2p_transport_kind(c.peer_id);
    if (!kind) co_return pr::OptionalP2pTransportKindValue{std::nullopt};
    if (*kind == cc::P2pTransportKind::Tcp) co_return pr::OptionalP2pTransportKindValue{cr::P2pTransportKind::Tcp};
    co_return std::unexpected(p2p_error("transport kind Shm has no interface counterpart"));
  }
  Task<Response> operator()(pc::VerifyPeerId c) { co_return pr::BoolValue{module.verify_peer_id(c.peer_id)}; }
  // This node's same-host links are shared memory; the host's "ICE" notices are about them.
  Task<Response> operator()(pc::NotifyPeerConnectedIncomingIce c) {
    VARNOK_CO_TRY_VOID(self.started_snapshot());
    module.notify_peer_connected_incoming_shm(c.peer_id);
    co_return kUnit;
  }
  Task<Response> operator()(pc::NotifyPeerDisconnectedAll c) {
    VARNOK_CO_TRY_VOID(self.started_snapshot());
    module.notify_peer_disconnected_all(c.peer_id);
    co_return kUnit;
  }
  Task<Response> operator()(pc::NotifyPeerDisconnectedIce c) {
    VARNOK_CO_TRY_VOID(self.started_snapshot());
    module.notify_peer_disconnected_shm(c.peer_id);
    co_return kUnit;
  }
  // The three events a transfer engine client reports: backend ready, backend lost (the text is
  // the reason) and a peer run's fast path ready at a backend epoch.
  Task<Response> operator()(pc::EmitTierEventPlain) { return emit(cc::tier_event::TransferBackendReady{}); }
  Task<Response> operator()(pc::EmitTierEventForPeer c) {
    return emit(cc::tier_event::TransferBackendLost{std::move(c.peer_id)});
  }
  Task<Response> operator()(pc::EmitTierEventForPeerGen c) {
    return emit(cc::tier_event::TransferRpcPeerReady{
        .peer = {std::move(c.peer_gen.peer_id), c.peer_gen.node_start_time}, .backend_epoch = c.value});
  }
  Task<Response> operator()(pc::RegisterUserRpcBytesHandler c) {
    if (auto table = installed_host_callbacks(); !table) co_return std::unexpected(p2p_error(table.error()));
    if (c.is_async) {
      cc::register_user_rpc_bytes_handler_async(
          module, std::move(c.path), std::make_shared<ClosedSdkHostUserRpcBytesAsyncHandler>(c.host_handler));
    } else {
      cc::register_user_rpc_bytes_handler(module, std::move(c.path),
                                          std::make_shared<ClosedSdkHostUserRpcBytesSyncHandler>(c.host_handler));
    }
    co_return kUnit;
  }
  Task<Response> operator()(pc::RegistDispatchRaw c) { co_return self.regist_dispatch_raw(c.msg_id, c.host_handler); }
  Task<Response> operator()(pc::RegisterRpcResponseMsgId c) {
    module.register_rpc_response_msg_id(c.msg_id);
    co_return kUnit;
  }
  Task<Response> operator()(pc::CallRawObserved c) { return self.call_raw(std::move(c)); }
  Task<Response> operator()(pc::SendRespRaw c) { return self.send_resp_raw(std::move(c)); }
  Task<Response> operator()(pc::CheckPeerReachable c) { co_return self.check_peer_reachable(c.peer_id); }

 private:
  Task<Response> emit(cc::TierEvent event) {
    VARNOK_CO_TRY_VOID(self.started_snapshot());
    module.emit_tier_event_best_effort(std::move(event));
    co_return kUnit;
  }
};

Task<CoreNodeP2pModule::Response> CoreNodeP2pModule::call(cr::ClosedRuntimeP2pCall call) {
  CallHandler handler{*this, *module_};
  auto handled = std::visit(handler, std::move(call));
  co_return co_await std::move(handled);
}

Task<std::expected<RawCallResponse, P2pError>> CoreNodeP2pModule::call_raw_observed(RawCallRequest request) {
  if (!started_.load(std::memory_order_acquire)) {
    co_return std::unexpected(P2pError::other("P2P module is not started: Init2ForInitDag has not completed"));
  }
  std::optional<std::chrono::nanoseconds> timeout;
  if (request.timeout) timeout = *request.timeout;
  auto pending = module_->call_raw_observed(std::move(request.node), request.msg_id, std::move(request.body), timeout,
                                            request.transport_policy);
  auto out = co_await std::move(pending);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return raw_call_response_from_private(std::move(*out));
}

bool CoreNodeP2pModule::try_call_raw_observed_direct(const RawCallRequest& request, RawCallDone& done) {
  if (!started_.load(std::memory_order_acquire)) return false;
  std::optional<std::chrono::nanoseconds> timeout;
  if (request.timeout) timeout = *request.timeout;
  // Held here until the node core commits; a refusal gives it back untouched.
  auto held = std::make_shared<RawCallDone>(std::move(done));
  cc::P2pModule::RawCallDone inner = [held](std::expected<cc::RpcCallRawObservedOutput, cc::P2pError> out) {
    if (!out) {
      (*held)(std::unexpected(std::move(out.error())));
    } else {
      (*held)(raw_call_response_from_private(std::move(*out)));
    }
  };
  if (module_->try_call_raw_direct(request.node, request.msg_id, request.body, timeout, request.transport_policy,
                                   inner)) {
    return true;
  }
  done = std::move(*held);
  return false;
}

namespace {
cc::RpcResponseObserveContext response_observe(const RawResponseRequest& request) {
  std::array<std::uint64_t, 9> words{};
  for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint64_t>(request.request_observe[i]);
  return cc::RpcResponseObserveContext::make(cc::InboundLocalObserve::from_words(words));
}
}  // namespace

Task<std::expected<void, P2pError>> CoreNodeP2pModule::send_response_raw(RawResponseRequest request) {
  if (!started_.load(std::memory_order_acquire)) {
    co_return std::unexpected(P2pError::other("P2P module is not started: Init2ForInitDag has not completed"));
  }
  auto send = module_->send_resp_raw(std::move(request.logical_target), std::move(request.next_hop), request.task_id,
                                     request.msg_id, request.transport_policy, response_observe(request),
                                     std::move(request.body));
  co_return co_await std::move(send);
}

std::optional<std::expected<void, P2pError>> CoreNodeP2pModule::try_send_response_raw_direct(
    const RawResponseRequest& request) {
  if (!started_.load(std::memory_order_acquire)) return std::nullopt;
  return module_->try_send_resp_raw_direct(request.logical_target, request.next_hop, request.task_id, request.msg_id,
                                           request.transport_policy, response_observe(request), request.body);
}

bool CoreNodeP2pModule::same_share_group_as_self(std::string_view peer) {
  auto snap = started_snapshot();
  return snap && cc::same_share_group(**snap, cluster_manager_->membership()->node_id(), peer);
}

Task<std::expected<void, std::string>> CoreNodeP2pModule::shutdown() {
  closed_.store(true, std::memory_order_release);
  poller_.shutdown();
  std::expected<void, std::string> result;
  if (started_.load(std::memory_order_acquire)) {
    auto stopping = module_->shutdown();
    auto stopped = co_await std::move(stopping);
    if (!stopped) result = std::unexpected(stopped.error().display());
  }
  auto tasks = view_->take_tasks();
  for (auto& task : tasks) {
    auto joining = vf::timeout(kTaskStopWait, task.async_join());
    auto joined = co_await std::move(joining);
    if (!joined) task.abort();
  }
  co_return result;
}

}  // namespace varnok_davad_closed_sdk
