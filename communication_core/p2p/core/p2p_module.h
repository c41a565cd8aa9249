// The node's peer RPC module: its life cycle, tier events and link state, outgoing calls through
// the pending-call table, inbound dispatch and response matching, and response sending with the
// reply-next-hop fallback. Route resolution with the first-route gate (p2p_routing.h), relay
// forwarding (p2p_relay.h), the transfer-RPC fast path (p2p_fast_path.h) and the observation
// records (p2p_observation.h) are rooms of their own. Held by std::shared_ptr; driven in the order
// create, attach_view, init2_for_init_dag, (attach_transfer_engine), shutdown.
#pragma once

#include "communication_core/p2p/core/call_deadlines.h"
#include "communication_core/p2p/core/p2p_fast_path.h"
#include "communication_core/p2p/core/p2p_observation.h"
#include "communication_core/p2p/core/p2p_relay.h"
#include "communication_core/p2p/core/p2p_routing.h"
#include "communication_core/p2p/core/p2p_types.h"
#include "communication_core/p2p/core/pending_call_table.h"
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
  TransferLinkP2pState peek_p2p_link_state(std::string_view peer) const;
  std::optional<P2pTransportKind> peek_p2p_transport_kind(std::string_view peer) const;
  void notify_peer_connected_network_gen(PeerGen peer);
  void notify_peer_connected_incoming_network_gen(PeerGen peer);
  void notify_peer_connected_incoming_shm(std::string_view node_id);
  void notify_peer_disconnected_shm(std::string_view node_id);
  void notify_peer_disconnected_all(std::string_view node_id);

  // ---- outgoing calls ----
  Task<std::expected<RpcCallRawObservedOutput, P2pError>> call_raw_observed(
      std::string to, uint32_t msg_id, WireMessageBody body,
      std::optional<std::chrono::nanoseconds> timeout, RpcTransportPolicy policy);
  bool has_pending_call(std::string_view addressee, uint64_t task_id) const;
  // call_raw_observed without a task, for a target with a ready lane of its own now, no transfer
  // fast path and a transport that takes the request at once: the request leaves on the calling
  // thread, and `done` (moved from only then) runs once, with the response on the thread that
  // received it or with the timeout from the deadline sweep. False, with `done` untouched, when the
  // call cannot go this way; the caller then takes call_raw_observed.
  using RawCallDone = std::move_only_function<void(std::expected<RpcCallRawObservedOutput, P2pError>)>;
  bool try_call_raw_direct(const std::string& to, uint32_t msg_id, const WireMessageBody& body,
                           std::optional<std::chrono::nanoseconds> timeout, RpcTransportPolicy policy,
                           RawCallDone& done);

  // ---- inbound ----
  void dispatch_with_local_observe(std::string from, Bytes frame, RpcTransportPolicy policy,
                                   InboundLocalObserve observe);
  void regist_dispatch_raw(uint32_t msg_id, DispatchHandler handler);
  bool register_rpc_response_msg_id(uint32_t msg_id);
  // Matches only a response to a pending call of this node that reached it from the called peer,
  // the first hop of the call or a current relay.
  bool is_matched_pending_response_head(const MsgPackHeadMeta& head,
                                        std::string_view immediate_from) const;
  std::expected<void, P2pError> complete_pending_call_observed(std::string_view immediate_from,
                                                               WireIncomingMessage message);
  bool verify_peer(std::string_view id, int64_t start_time) const;
  bool verify_peer_id(std::string_view id) const;
  bool should_accept_inbound_peer_wire_head(std::string_view id, int64_t start_time,
                                            const MsgPackHeadMeta* head) const;

  // ---- user RPC handlers (filled by the user-RPC layer on its first registration) ----
  varnok_framework::OnceCell<std::shared_ptr<UserRpcModuleState>>& user_rpc_state_cell() {
    return user_rpc_state_;
  }
  std::optional<uint16_t> user_rpc_sync_handler_thread_count() const {
    return config_.user_rpc_sync_handler_thread_count;
  }

  // ---- responses ----
  // send_resp_raw without a task, for a response (not a user-RPC one) whose target has a ready
  // lane of its own now, no transfer fast path and a transport that takes it at once: sent on the
  // calling thread. Nothing when it cannot go this way, or its send failed in a way send_resp_raw
  // handles with a fallback; send_resp_raw then does the whole work.
  std::optional<std::expected<void, P2pError>> try_send_resp_raw_direct(
      const std::string& logical_target, const std::string& reply_next_hop, uint64_t task_id, uint32_t msg_id,
      RpcTransportPolicy policy, const RpcResponseObserveContext& observe, const WireMessageBody& body);
  Task<std::expected<void, P2pError>> send_resp_raw(std::string logical_target,
                                                    std::string reply_next_hop, uint64_t task_id,
                                                    uint32_t msg_id, RpcTransportPolicy policy,
                                                    RpcResponseObserveContext observe,
                                                    WireMessageBody body);

  // ---- observation ----
  P2pObservation& observation() { return observation_; }

 private:
  friend class OutgoingRouter;
  friend class RelayForwarder;
  friend class RpcFastPath;
  friend class P2pObservation;
  friend struct P2pModuleTestPeer;

  explicit P2pModule(P2pModuleNewArg arg);
  // Times out the direct calls (try_call_raw_direct) until shutdown.
  static Task<void> call_deadline_sweep(std::shared_ptr<P2pModule> self,
                                        std::weak_ptr<P2pModuleViewTrait> view);

  std::string self_id() const;
  std::shared_ptr<ClusterManager> cluster_manager() const;
  TierSnapshotStore& tier_snapshot_store() const;
  std::expected<std::shared_ptr<TransportHandle>, P2pError> try_transport_handle() const;
  std::optional<PeerGen> peer_gen_from_members(std::string_view node_id) const;
  void dispatch(std::string from, Bytes frame);
  std::expected<void, P2pError> complete_pending_call(std::string_view peer, uint64_t task_id,
                                                      WireIncomingMessage message);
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

  const P2pModuleNewArg config_;

  mutable std::shared_mutex dispatch_mu_;
  std::unordered_map<uint32_t, std::shared_ptr<const DispatchHandler>> dispatch_table_;
  mutable std::shared_mutex response_ids_mu_;
  std::unordered_set<uint32_t> response_ids_;
  PendingCallTable pending_;
  CallDeadlines deadlines_;

  // Write-once cells: filled by one start-up step, read without locks afterwards.
  varnok_framework::OnceCell<std::weak_ptr<P2pModuleViewTrait>> view_;
  varnok_framework::OnceCell<varnok_framework::Sender<TierEvent>> tier_event_tx_;
  varnok_framework::OnceCell<std::shared_ptr<TierSnapshotStore>> tier_snapshot_store_;
  varnok_framework::OnceCell<std::shared_ptr<TransportHandle>> transport_handle_;
  varnok_framework::OnceCell<std::shared_ptr<TransferEngineControl>> transfer_engine_;
  varnok_framework::OnceCell<std::shared_ptr<UserRpcModuleState>> user_rpc_state_;
  std::atomic<bool> transport_start_failed_{false};

  // The rooms of the module; each keeps a reference back to it.
  OutgoingRouter router_{*this};
  RelayForwarder relay_{*this};
  RpcFastPath fast_path_{*this};
  P2pObservation observation_{*this};
};

}  // namespace communication_core
