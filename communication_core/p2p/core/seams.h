// What the node core needs of its neighbours (tier manager, transports, membership, metrics,
// transfer engine, framework view), as small abstract interfaces. The real neighbours implement
// them; tests use in-process fakes.
#pragma once

#include "communication_core/p2p/core/core_error.h"
#include "communication_core/p2p/core/wire.h"
#include "communication_core/p2p/tier_snapshot/route_queries.h"
#include "communication_core/p2p/tier_snapshot/tier_event.h"
#include "communication_core/p2p/tier_snapshot/tier_snapshot_store.h"
#include "communication_core/p2p/transport_control/transport.h"
#include "varnok_davad_contract/codec.h"
#include "varnok_framework/channel.h"
#include "varnok_framework/runtime.h"
#include "varnok_framework/sync.h"

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace communication_core {

using varnok_framework::Task;

// ---- tier routing -------------------------------------------------------------------------------
// The routing records, the snapshot with its route queries, the store and the tier events come from
// the tier snapshot component.

enum class P2pTransportKind : uint8_t { Shm = 0, Tcp = 1 };

// ---- membership ---------------------------------------------------------------------------------

// What peer bytes carried, and which way they went (the metrics' one-byte codes).
enum class TrafficClass : uint8_t { Rpc = 0, TransferData = 1 };
enum class TrafficDirection : uint8_t { Sent = 0, Received = 1 };

// Metrics handle of the node (installed once on the cluster manager). Nothing installs one yet:
// with none, the node core's observation reports go nowhere.
class ObserveHandle {
 public:
  virtual ~ObserveHandle() = default;
  virtual void try_record_peer_network_bytes(TrafficClass traffic_class, std::string_view peer,
                                             TrafficDirection direction, uint64_t bytes) = 0;
  virtual void try_record_p2p_rpc_completion_sample(std::string_view label, uint64_t bytes,
                                                    uint64_t messages) = 0;
  virtual void try_record_p2p_rpc_completion_latency_sample(std::string_view label,
                                                            int64_t latency_us) = 0;
};

struct LocalIpcByteCounters {
  std::atomic<uint64_t> rx{0};
  std::atomic<uint64_t> tx{0};
};

class ClusterManager {
 public:
  virtual ~ClusterManager() = default;
  virtual ClusterMember get_self_info() const = 0;
  virtual std::vector<ClusterMember> get_members() const = 0;
  // One member by id from the cached table, without copying the others.
  virtual std::optional<ClusterMember> get_member_info_cached(std::string_view id) const = 0;
  // A new receiver of the membership broadcast; it closes with the manager.
  virtual varnok_framework::BroadcastReceiver<ClusterEvent> listen() = 0;
  virtual MemberRdmaResolvedConfig current_self_rdma_resolved_config() const = 0;
  // Always holds the latest configuration; closes when the manager drops its sender.
  virtual varnok_framework::WatchReceiver<MemberRdmaResolvedConfig>
  watch_self_rdma_resolved_config() = 0;
  virtual std::shared_ptr<ObserveHandle> observe_handle() const = 0;
  virtual std::shared_ptr<LocalIpcByteCounters> local_ipc_byte_counters() const = 0;
};

// ---- transports ---------------------------------------------------------------------------------
// The node's transport handle (shared memory and TCP behind one send path) is transport control's.

using p2p::TransportHandle;
using p2p::TransportSendKind;

// ---- transfer-RPC fast path ---------------------------------------------------------------------

struct TransferRpcFastPathInbound {
  std::string from_node;
  Bytes frame;
  std::array<uint64_t, 9> observe{};
};

// Queue the engine pushes received fast-path messages into, with a wake-up that is held when
// nobody waits.
class TransferRpcFastPathInboundDispatch {
 public:
  void push(TransferRpcFastPathInbound m);
  std::optional<TransferRpcFastPathInbound> try_pop();
  Task<void> wait();

 private:
  std::mutex mu_;
  std::deque<TransferRpcFastPathInbound> queue_;
  varnok_framework::Notify notify_;
};

class TransferRpcFastPath {
 public:
  virtual ~TransferRpcFastPath() = default;
  // true: handed to the backend; false: not ready for that epoch; error: the engine's text.
  virtual Task<std::expected<bool, std::string>> try_send_wire_direct(PeerGen target,
                                                                      uint64_t epoch,
                                                                      Bytes wire) = 0;
  virtual std::expected<void, std::string> attach_inbound_dispatch(
      std::shared_ptr<TransferRpcFastPathInboundDispatch> dispatch) = 0;
};

// One peer the transfer engine should serve.
struct DesiredTransferPeer {
  PeerGen peer_gen;
  uint64_t peer_transfer_backend_epoch = 0;
  bool enable_transfer_rpc = false;
  bool enable_transfer_segment = false;
  bool operator==(const DesiredTransferPeer&) const = default;
};

// The transfer engine as the node core and the tier manager drive it.
class TransferEngineControl {
 public:
  virtual ~TransferEngineControl() = default;
  // The engine's RPC fast path, when it offers one.
  virtual std::shared_ptr<TransferRpcFastPath> rpc_fast_path() = 0;
  virtual bool backend_activation_requires_rdma_devices() const = 0;
  virtual Task<std::expected<void, TransferEngineError>> ensure_started_if_needed(
      std::vector<std::string> desired_ports, std::vector<std::string> effective_ports) = 0;
  virtual Task<std::expected<void, TransferEngineError>> update_enabled_rdma_devices(
      std::vector<std::string> devices) = 0;
  virtual Task<void> sync_desired_peers(std::vector<DesiredTransferPeer> peers) = 0;
};

// ---- tier manager -------------------------------------------------------------------------------

// What the node core hands the tier manager it starts.
struct TierManagerStartArgs {
  PeerGen self;
  bool disable_crossowner_ipc = false;
  varnok_framework::Receiver<TierEvent> events_rx;
  varnok_framework::Sender<TierEvent> events_tx;
  varnok_framework::Sender<RelayCapsWorkerMsg> relay_caps_tx;
  MemberRdmaResolvedConfig self_rdma;
  std::shared_ptr<TransferEngineControl> transfer_engine;  // when attached before init2
};

// ---- framework view -----------------------------------------------------------------------------

// What the module needs of the framework it lives in. Implemented by the communication core
// interface's per-module runtime context.
class P2pModuleViewTrait {
 public:
  virtual ~P2pModuleViewTrait() = default;
  virtual std::shared_ptr<ClusterManager> cluster_manager() = 0;
  // Starts the task on the library's runtime; the framework joins it at shutdown.
  virtual void spawn(std::string name, Task<void> task) = 0;
  // Completes once the framework's shutdown has begun (at once if it already has).
  virtual Task<void> wait_shutdown() = 0;
};

}  // namespace communication_core
