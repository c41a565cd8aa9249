// Relay forwarding of the node core: frames addressed to another node are queued on one of a few
// shards (by their logical target, so one target's frames keep their order), checked against the
// routing snapshot and sent on, to the target when it is reachable or else to the next relay, the
// user-RPC ones over the fast path first. Also the node's side of the relay capability exchange:
// answering queries from the snapshot and handing answers to the relay capability worker.
#pragma once

#include "communication_core/p2p/core/p2p_types.h"
#include "varnok_framework/channel.h"
#include "varnok_framework/sync.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace communication_core {

class P2pModule;

inline constexpr size_t kRelayForwardShards = 8;

class RelayForwarder {
 public:
  // Items queued per shard before further frames are dropped.
  static constexpr size_t kQueueHighWater = 16384;

  // One frame to forward, as it reached this node.
  struct Item {
    std::string from_node;
    Bytes wire;
    RpcTransportPolicy policy = RpcTransportPolicy::ForceTransport;
    InboundLocalObserve local_observe;
  };

  explicit RelayForwarder(P2pModule& module) : module_(module) {}

  // Starts the shard workers once; later calls do nothing.
  void maybe_start_workers();
  // Queues the frame on its shard, or drops it (with a rate-limited warning) when the shard is full.
  void enqueue(Item item, const MsgPackHeadMeta& head);

  // The relay capability worker this node's answers go to, and its stop at shutdown.
  void attach_caps_worker(varnok_framework::Sender<RelayCapsWorkerMsg> tx);
  Task<void> stop_caps_worker();
  // Installs the dispatch handlers of the capability query and its answer.
  void install_caps_handlers();

  // The request frame re-encoded with `remaining_hops` and the owner side of its trace stamped
  // (owner id, forward time, path kind); the payload and the typed part are unchanged.
  static std::expected<Bytes, P2pError> rewrite_user_rpc_request_owner1_observe_trace(
      const MsgPackHeadMeta& head, const Bytes& body, uint8_t remaining_hops,
      std::string_view owner_peer_id, uint64_t ts_us, UserRpcPathKind kind);

 private:
  struct Shard;
  struct PreparedSend;

  static Task<void> worker_loop(std::weak_ptr<P2pModule> module, std::shared_ptr<Shard> shard,
                                varnok_framework::Receiver<Item> rx);
  std::optional<PreparedSend> prepare(const Item& item);
  Task<void> execute(PreparedSend send);
  static std::expected<Bytes, P2pError> stamp_user_rpc_response_owner1_trace(
      const MsgPackHeadMeta& head, const Bytes& body, uint64_t recv_ts_us, std::string_view self_id);
  std::expected<void, P2pError> handle_caps_query(const std::string& from, const MsgPackHeadMeta& head,
                                                  const Bytes& body);
  std::expected<void, P2pError> handle_caps_resp(const MsgPackHeadMeta& head, const Bytes& body);

  P2pModule& module_;
  varnok_framework::OnceCell<std::vector<std::shared_ptr<Shard>>> shards_;
  varnok_framework::OnceCell<varnok_framework::Sender<RelayCapsWorkerMsg>> caps_worker_tx_;
};

}  // namespace communication_core
