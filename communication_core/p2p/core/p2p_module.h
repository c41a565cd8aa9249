// The node's peer RPC module: outgoing calls through the pending-call table, route resolution with
// the first-route gate, inbound dispatch and response matching, response sending with the
// reply-next-hop fallback, relay forwarding, the transfer-RPC fast path, relay capability handlers
// and observation records. Held by std::shared_ptr; driven in the order create, attach_view,
// init2_for_init_dag, (attach_transfer_engine), shutdown.
#pragma once

#include "communication_core/p2p/core/core_error.h"
#include "communication_core/p2p/core/pending_call_table.h"
#include "communication_core/p2p/core/seams.h"
#include "communication_core/p2p/core/wire.h"
#include "varnok_davad_contract/observe_trace.h"
#include "varnok_davad_contract/surface.h"
#include "varnok_framework/channel.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace communication_core {

inline constexpr size_t kRelayForwardShards = 8;
inline constexpr size_t kNeighbourChannelCapacity = 4096;

using RpcTransportPolicy = varnok_davad_contract::p2p::surface::RpcTransportPolicy;
using RpcCallRequestPathKind = varnok_davad_contract::p2p::surface::RpcCallRequestPathKind;
const char* policy_name(RpcTransportPolicy p);

using varnok_davad_contract::p2p::rpc::UserRpcPathKind;

enum class TransferLinkP2pState : uint8_t { Unreachable = 0, Connected = 1, Relayed = 2 };

enum class UserRpcFastPathMetricKind : uint8_t {
  BypassTransportPolicy = 0,
  BypassLaneNotDirect = 1,
  BypassRemainingHops = 2,
  BypassPeerNotReady = 3,
  BypassBackendEpochMissing = 4,
  FallbackSendNotReady = 5,
  FallbackSendError = 6,
};

using SteadyTime = std::chrono::steady_clock::time_point;

// Context of a response handed to the core: the answered request's observation and when the
// response was handed over.
struct RpcResponseObserveContext {
  InboundLocalObserve observe;
  SteadyTime created_at;
  static RpcResponseObserveContext make(InboundLocalObserve observe) {
    return {observe, std::chrono::steady_clock::now()};
  }
};

struct RpcCallRawObservedOutput {
  WireIncomingMessage message;
  uint64_t request_send_elapsed_us = 0;
  uint64_t caller_submit_ts_us = 0;
  RpcCallRequestPathKind request_path_kind = RpcCallRequestPathKind::Unknown;  // Unknown: a call to self
};

struct OutgoingRoute {
  PeerGen target;
  std::string next_hop;
  std::shared_ptr<const TierSnapshot> snapshot;
  P2pLane lane = P2pLane::Direct;
  uint8_t relay_hops = 0;
};

class P2pModule;
// Per-module state of the user-RPC layer (communication_core/p2p/user_rpc/user_rpc_dispatch.cpp).
struct UserRpcModuleState;

// A dispatch-table handler; runs on the thread that delivers the frame and must not block.
using DispatchHandler = std::function<std::expected<void, P2pError>(
    const std::string& from, P2pModule& module, const MsgPackHeadMeta& head, const Bytes& body,
    RpcTransportPolicy policy, InboundLocalObserve observe)>;

struct P2pModuleNewArg {
  std::optional<uint16_t> p2p_listen_port;
  bool disable_crossowner_ipc = false;
  bool shm_external_busy_poll = false;
  bool shm_owner_client_busy_poll = false;
  std::optional<uint16_t> user_rpc_sync_handler_thread_count;
};

// Moves `ev` into the channel, waiting for room; false (with a warning naming `context`) when the
// tier manager is gone. The event is taken by reference: g++ 12 mishandles a by-value argument
// of a coroutine awaited in the same expression.
Task<bool> send_tier_event_or_warn(varnok_framework::Sender<TierEvent>& tx, TierEvent& ev,
                                   std::string_view context);
// Sends MemberUpsert for every current member, in list order; false at the first refused send.
Task<bool> seed_tier_membership_snapshot_or_warn(varnok_framework::Sender<TierEvent>& tx,
                                                 ClusterManager& cm, std::string_view context);
// The two listeners init2 starts: membership changes and this node's RDMA configuration become
// tier events until shutdown, the end of their input, or the tier manager's end.
Task<void> tier_membership_listener(varnok_framework::Sender<TierEvent> tx,
                                    std::weak_ptr<P2pModuleViewTrait> view);
Task<void> tier_self_rdma_listener(varnok_framework::Sender<TierEvent> tx,
                                   std::weak_ptr<P2pModuleViewTrait> view);

// Neighbours that init2 starts: tier manager, transports and the relay capability worker.
class P2pStartupServices {
 public:
  virtual ~P2pStartupServices() = default;
  virtual std::shared_ptr<TierSnapshotStore> start_tier_manager(TierManagerStartArgs args) = 0;
  // Starts the TCP accept loop on `port`; the error is the bind error's detailed text.
  virtual Task<std::expected<void, std::string>> try_start_tcp_listen(uint16_t port) = 0;
  // Starts the shared-memory listen loop, the send loop and transport control on the bound port.
  virtual Task<std::expected<std::shared_ptr<TransportHandle>, P2pError>> start_transports(
      uint16_t bound_port, varnok_framework::Sender<TierEvent> events_tx) = 0;
  virtual void spawn_relay_caps_worker(PeerGen self, std::shared_ptr<TransportHandle> transport,
                                       varnok_framework::Sender<TierEvent> events_tx,
                                       varnok_framework::Receiver<RelayCapsWorkerMsg> rx) = 0;
};

class P2pModule : public std::enable_shared_from_this<P2pModule> {
 public:
  static std::shared_ptr<P2pModule> create(P2pModuleNewArg arg);
  ~P2pModule();

  // ---- life cycle ----
  void attach_view(std::weak_ptr<P2pModuleViewTrait> view);
  std::shared_ptr<P2pModuleViewTrait> view() const;
  Task<std::expected<void, P2pError>> init2_for_init_dag(
      std::shared_ptr<P2pStartupServices> services);
  // Takes the engine's fast path, starts its inbound dispatch and waits until the tier manager
  // has applied this node's RDMA devices to the engine.
  Task<std::expected<void, P2pError>> attach_transfer_engine(
      std::shared_ptr<TransferEngineControl> engine);
  Task<std::expected<void, P2pError>> shutdown();

  // ---- tier events and link state ----
  varnok_framework::Sender<TierEvent> tier_event_tx() const;
  void emit_tier_event_best_effort(TierEvent ev);
  std::shared_ptr<const TierSnapshot> tier_snapshot() const;
  std::expected<std::shared_ptr<TransportHandle>, P2pError> try_transport_handle() const;
  std::optional<PeerGen> peer_gen_from_members(std::string_view node_id) const;
  TransferLinkP2pState peek_p2p_link_state(std::string_view peer) const;
  std::optional<P2pTransportKind> peek_p2p_transport_kind(std::string_view peer) const;
  void notify_peer_connected_network_gen(PeerGen peer);
  void notify_peer_connected_incoming_network_gen(PeerGen peer);
  void notify_peer_connected_incoming_shm(std::string_view node_id);
  void notify_peer_disconnected_shm(std::string_view node_id);
  void notify_peer_disconnected_all(std::string_view node_id);

  // ---- outgoing calls and routes ----
  Task<std::expected<RpcCallRawObservedOutput, P2pError>> call_raw_observed(
      std::string to, uint32_t msg_id, WireMessageBody body,
      std::optional<std::chrono::nanoseconds> timeout, RpcTransportPolicy policy);
  Task<std::expected<OutgoingRoute, P2pError>> resolve_outgoing_route_to_target(
      std::string target, SteadyTime deadline);
  Task<void> maybe_wait_first_route_ready_once(PeerGen local, PeerGen target, SteadyTime deadline);
  bool has_pending_call(std::string_view addressee, uint64_t task_id) const;
  size_t pending_call_count() const { return pending_.size(); }
  size_t first_route_gate_count() const;

  // ---- inbound ----
  void dispatch(std::string from, Bytes frame);
  void dispatch_with_local_observe(std::string from, Bytes frame, RpcTransportPolicy policy,
                                   InboundLocalObserve observe);
  void regist_dispatch_raw(uint32_t msg_id, DispatchHandler handler);
  bool register_rpc_response_msg_id(uint32_t msg_id);

  // ---- user RPC handlers (filled by the user-RPC layer on its first registration) ----
  varnok_framework::OnceCell<std::shared_ptr<UserRpcModuleState>>& user_rpc_state_cell() {
    return user_rpc_state_;
  }
  std::optional<uint16_t> user_rpc_sync_handler_thread_count() const {
    return config_.user_rpc_sync_handler_thread_count;
  }
  // Matches only a response to a pending call of this node that reached it from the called peer,
  // the first hop of the call or a current relay.
  bool is_matched_pending_response_head(const MsgPackHeadMeta& head,
                                        std::string_view immediate_from) const;
  std::expected<void, P2pError> complete_pending_call(std::string_view peer, uint64_t task_id,
                                                      WireIncomingMessage message);
  std::expected<void, P2pError> complete_pending_call_observed(std::string_view immediate_from,
                                                               WireIncomingMessage message);
  bool verify_peer(std::string_view id, int64_t start_time) const;
  bool verify_peer_id(std::string_view id) const;
  bool should_accept_inbound_peer_wire_head(std::string_view id, int64_t start_time,
                                            const MsgPackHeadMeta* head) const;

  // ---- responses ----
  Task<std::expected<void, P2pError>> send_resp_raw(std::string logical_target,
                                                    std::string reply_next_hop, uint64_t task_id,
                                                    uint32_t msg_id, RpcTransportPolicy policy,
                                                    RpcResponseObserveContext observe,
                                                    WireMessageBody body);

  // ---- relay ----
  void maybe_start_relay_forward_workers();
  void install_relay_caps_rpc_handlers();
  // Items queued per relay shard before further frames are dropped.
  static constexpr size_t kRelayQueueHighWater = 16384;

  // ---- fast path ----
  struct FastPathOffer {
    std::optional<uint64_t> transfer_backend_epoch;
    std::string_view self_label;
    PeerGen target;
    std::string_view to;
    uint64_t task_id = 0;
    uint64_t metric_bytes = 0;
    std::optional<Bytes> wire;
    uint32_t msg_id = 0;
    RpcTransportPolicy policy = RpcTransportPolicy::ForceTransport;
    P2pLane lane = P2pLane::Direct;
    bool transfer_rpc_ready = false;
    bool record_user_rpc_metric = false;
    uint8_t remaining_hops = 0;
  };
  Task<std::optional<uint64_t>> try_send_user_rpc_fast_path(FastPathOffer offer);
  std::expected<void, P2pError> maybe_start_rpc_fast_path_dispatch();

  // ---- observation ----
  void try_record_rpc_transport_rx(std::string_view peer, size_t bytes);
  void try_record_rpc_transport_tx(std::string_view peer, size_t bytes);
  bool try_record_local_ipc_bytes_for_owner_topology(std::string_view peer,
                                                     std::string_view direction, size_t bytes);
  void try_record_user_rpc_path_sample(uint32_t msg_id, UserRpcPathKind path, uint64_t bytes,
                                       int64_t latency_us);
  void try_record_rpc_response_submitted(const RpcResponseObserveContext& ctx, uint64_t bytes);
  void try_record_rpc_response_submit_failed();
  void try_record_user_rpc_fast_path_metric(uint32_t msg_id, UserRpcFastPathMetricKind kind,
                                            uint64_t bytes);
  static std::expected<WireMessageBody, P2pError> rewrite_user_rpc_response_observe_trace_path_kind(
      const WireMessageBody& body, UserRpcPathKind kind);
  // The request frame re-encoded with `remaining_hops` and the owner side of its trace stamped
  // (owner id, forward time, path kind); the payload and the typed part are unchanged.
  static std::expected<Bytes, P2pError> rewrite_user_rpc_request_owner1_observe_trace(
      const MsgPackHeadMeta& head, const Bytes& body, uint8_t remaining_hops,
      std::string_view owner_peer_id, uint64_t ts_us, UserRpcPathKind kind);

 private:
  explicit P2pModule(P2pModuleNewArg arg);
  struct RelayShard;
  struct RelayForwardItem {
    std::string from_node;
    Bytes wire;
    RpcTransportPolicy policy;
    InboundLocalObserve local_observe;
  };
  struct FirstRouteGate;
  struct FirstRouteKeyHash;
  struct PreparedRelaySend;

  std::string self_id() const;
  std::shared_ptr<ClusterManager> cluster_manager() const;
  Task<std::expected<void, P2pError>> send_via_reply_next_hop_owner_path(
      const std::string& logical_target, const std::string& reply_next_hop,
      const WireMessageBody& fast_body, const WireMessageBody& transport_body, uint32_t msg_id,
      uint64_t task_id, RpcTransportPolicy policy, const RpcResponseObserveContext& observe,
      bool& sent);
  Task<std::expected<bool, P2pError>> try_send_response_via_reply_next_hop_fallback(
      const std::string& logical_target, const std::string& reply_next_hop,
      const WireMessageBody& transport_body, uint32_t msg_id, uint64_t task_id,
      const RpcResponseObserveContext& observe);
  void record_transport_success(std::string_view to, uint32_t msg_id, size_t wire,
                                const RpcResponseObserveContext& observe);
  bool is_peer_gen_current_for_dispatch(const TierSnapshot& snap, const PeerGen& gen) const;
  void dispatch_local_frame(std::string from, const Bytes& frame, size_t head_len,
                            const MsgPackHeadMeta& head, RpcTransportPolicy policy,
                            InboundLocalObserve observe, bool matched);
  void enqueue_relay(RelayForwardItem item, const MsgPackHeadMeta& head);
  Task<void> relay_worker_loop(std::shared_ptr<RelayShard> shard,
                               varnok_framework::Receiver<RelayForwardItem> rx);
  std::optional<PreparedRelaySend> prepare_relay_nonlocal_send(const RelayForwardItem& item);
  static std::expected<Bytes, P2pError> stamp_user_rpc_response_owner1_trace(
      const MsgPackHeadMeta& head, const Bytes& body, uint64_t recv_ts_us,
      std::string_view self_id);
  Task<void> execute_prepared_relay_send(PreparedRelaySend send);
  Task<void> fast_path_dispatch_loop(std::shared_ptr<TransferRpcFastPathInboundDispatch> d);
  std::expected<void, P2pError> handle_relay_caps_query(const std::string& from,
                                                        const MsgPackHeadMeta& head,
                                                        const Bytes& body);
  std::expected<void, P2pError> handle_relay_caps_resp(const MsgPackHeadMeta& head,
                                                       const Bytes& body);

  const P2pModuleNewArg config_;

  mutable std::shared_mutex dispatch_mu_;
  std::unordered_map<uint32_t, std::shared_ptr<const DispatchHandler>> dispatch_table_;
  mutable std::shared_mutex response_ids_mu_;
  std::unordered_set<uint32_t> response_ids_;
  PendingCallTable pending_;

  // Write-once cells: filled by one start-up step, read without locks afterwards.
  varnok_framework::OnceCell<std::weak_ptr<P2pModuleViewTrait>> view_;
  varnok_framework::OnceCell<varnok_framework::Sender<TierEvent>> tier_event_tx_;
  varnok_framework::OnceCell<std::shared_ptr<TierSnapshotStore>> tier_snapshot_store_;
  varnok_framework::OnceCell<std::shared_ptr<TransportHandle>> transport_handle_;
  varnok_framework::OnceCell<std::shared_ptr<TransferRpcFastPath>> rpc_fast_path_;
  varnok_framework::OnceCell<std::shared_ptr<TransferEngineControl>> transfer_engine_;
  varnok_framework::OnceCell<varnok_framework::Sender<RelayCapsWorkerMsg>> relay_caps_worker_tx_;
  varnok_framework::OnceCell<std::vector<std::shared_ptr<RelayShard>>> relay_forward_handle_;
  varnok_framework::OnceCell<std::shared_ptr<UserRpcModuleState>> user_rpc_state_;
  std::atomic<bool> fast_path_dispatch_started_{false};
  std::atomic<bool> transport_start_failed_{false};

  mutable std::mutex first_route_mu_;
  std::unordered_map<std::string, std::shared_ptr<FirstRouteGate>> first_route_gates_;
};

}  // namespace communication_core
