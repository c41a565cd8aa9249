// What the node core needs of its neighbours (tier manager, transports, membership, metrics,
// transfer engine, framework view), as small abstract interfaces. The real neighbours implement
// them; tests use in-process fakes.
#pragma once

#include "communication_core/p2p/core/core_error.h"
#include "communication_core/p2p/core/wire.h"
#include "varnok_davad_contract/codec.h"
#include "varnok_davad_contract/tier_snapshot.h"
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

// One incarnation of a peer; a restart gives a new start time.
using PeerGen = varnok_davad_contract::p2p::surface::PeerGen;

enum class P2pLane : uint8_t { IntraMachine = 0, Direct = 1 };
const char* lane_name(P2pLane lane);

enum class P2pTransportKind : uint8_t { Shm = 0, Tcp = 1 };

struct RelayRoute {
  PeerGen first_relay;
  uint8_t relays = 0;  // at least 1
};

// Answer to a relay capability query (message 7004), compact encoding.
struct RelayCapsQueryResp {
  std::vector<PeerGen> reachable_targets;
  std::vector<PeerGen> deliverable_targets;
};
VARNOK_RECORD(RelayCapsQueryResp, (reachable_targets, deliverable_targets))

// The immutable routing snapshot published by the tier manager.
class TierSnapshot {
 public:
  virtual ~TierSnapshot() = default;
  virtual const PeerGen& self_peer_gen() const = 0;
  virtual std::optional<PeerGen> peer_gen(std::string_view peer_id) const = 0;
  virtual bool verify_peer_gen_is_current(const PeerGen& g) const = 0;
  virtual bool is_send_ready_intra_effective(const PeerGen& g) const = 0;
  virtual bool is_send_ready_direct(const PeerGen& g) const = 0;
  virtual std::optional<RelayRoute> pick_relay_route(const PeerGen& target,
                                                     uint8_t budget) const = 0;
  virtual std::optional<PeerGen> pick_next_relay_hop(const PeerGen& from, const PeerGen& target,
                                                     uint8_t budget) const = 0;
  virtual bool is_current_relay_member(const PeerGen& g) const = 0;
  virtual bool same_share_group(std::string_view a, std::string_view b) const = 0;
  virtual std::optional<std::string> share_group_owner_id(std::string_view peer_id) const = 0;
  virtual bool is_transfer_rpc_ready(const PeerGen& g) const = 0;
  virtual std::optional<uint64_t> transfer_backend_epoch(const PeerGen& g) const = 0;
  virtual RelayCapsQueryResp build_relay_caps_response(std::chrono::seconds max_age) const = 0;

  bool is_any_send_ready(const PeerGen& g) const {
    return is_send_ready_intra_effective(g) || is_send_ready_direct(g);
  }
  std::expected<P2pLane, P2pError> lane_for_hop_send(const PeerGen& g) const {
    if (is_send_ready_intra_effective(g)) return P2pLane::IntraMachine;
    if (is_send_ready_direct(g)) return P2pLane::Direct;
    return std::unexpected(p2p_err::no_connection_ready(g.peer_id));
  }
};

// Holder of the current snapshot; readers copy the handle under a short lock.
class TierSnapshotStore {
 public:
  explicit TierSnapshotStore(std::shared_ptr<const TierSnapshot> initial)
      : current_(std::move(initial)) {}
  std::shared_ptr<const TierSnapshot> load() const {
    std::lock_guard lock(mu_);
    return current_;
  }
  void store(std::shared_ptr<const TierSnapshot> next) {
    std::lock_guard lock(mu_);
    current_.swap(next);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const TierSnapshot> current_;
};

// ---- membership ---------------------------------------------------------------------------------

struct ClusterMember {
  std::string id;
  int64_t node_start_time = 0;
  std::map<std::string, std::string> metadata;
  enum class Role : uint8_t { Master = 0, Client = 1, ExternalClient = 2, Other = 3 };
  Role node_role() const;
};

// Metrics handle of the node (installed once on the cluster manager).
class ObserveHandle {
 public:
  virtual ~ObserveHandle() = default;
  virtual void try_record_peer_network_bytes(uint8_t traffic_class, std::string_view peer,
                                             uint8_t direction, uint64_t bytes) = 0;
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
  virtual std::shared_ptr<ObserveHandle> observe_handle() const = 0;
  virtual std::shared_ptr<LocalIpcByteCounters> local_ipc_byte_counters() const = 0;
};

// ---- tier events --------------------------------------------------------------------------------

namespace tier_event {
struct MemberUpsert { ClusterMember member; };
struct MemberLeft { std::string node_id; };
struct ConnReady { PeerGen peer; P2pLane lane; };
struct ConnLost { std::string reason; PeerGen peer; P2pLane lane; };
struct TransferRpcFailed { PeerGen peer; std::optional<uint64_t> backend_epoch; std::string reason; };
struct Shutdown {};
}  // namespace tier_event

using TierEvent = std::variant<tier_event::MemberUpsert, tier_event::MemberLeft,
                               tier_event::ConnReady, tier_event::ConnLost,
                               tier_event::TransferRpcFailed, tier_event::Shutdown>;

// Messages of the relay capability worker's queue.
namespace relay_caps_msg {
struct Stop {};
struct AttemptOk { RelayCapsQueryResp resp; uint64_t task_id = 0; };
}  // namespace relay_caps_msg
using RelayCapsWorkerMsg = std::variant<relay_caps_msg::Stop, relay_caps_msg::AttemptOk>;

// ---- transports ---------------------------------------------------------------------------------

enum class TransportSendKind : uint8_t { Control = 0, Data = 1 };

// The node's transports behind one handle (shared memory and TCP).
class TransportHandle {
 public:
  virtual ~TransportHandle() = default;
  virtual Task<std::expected<void, P2pError>> send_async(std::string to, SendBuf frame,
                                                         uint32_t msg_id, uint64_t task_id,
                                                         TransportSendKind kind,
                                                         P2pLane lane) = 0;
  Task<std::expected<void, P2pError>> send_data_buf(SendBuf frame, std::string to,
                                                    uint64_t task_id, uint32_t msg_id,
                                                    P2pLane lane) {
    return send_async(std::move(to), std::move(frame), msg_id, task_id, TransportSendKind::Data,
                      lane);
  }
  // Stops the transports' send loop and control; called once by the module's shutdown.
  virtual Task<std::expected<void, P2pError>> shutdown() = 0;
};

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
