// Peer segments opened ahead of transfers. OpenSegmentManager caches, per peer, the segment the
// backend opened and the peer version it was opened for, which peers failed their last open
// (degraded) and which versions a transfer-ready record confirmed. The segment-prepare controller
// runs one background task per desired peer version while the backend is ready; every backend
// change bumps its generation, which ends the tasks of the old one.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "communication_core/transfer_engine/engine_runtime.h"
#include "communication_core/transfer_engine/lifecycle_actor_handle.h"
#include "varnok_framework/shutdown.h"

namespace communication_core::transfer_engine {

// One peer's open segment; `opened` is empty while not opened. Opens of one peer are serialised
// by the write lock.
struct SegmentEntry {
  std::shared_ptr<varnok_framework::RwLock> lock = std::make_shared<varnok_framework::RwLock>();
  std::optional<OpenedSegment> opened;  // under `lock`
};

class OpenSegmentManager {
 public:
  std::shared_ptr<SegmentEntry> get_or_insert_entry(const std::string& peer);
  // Without waiting: none when there is no entry or an open holds it.
  std::optional<OpenedSegment> try_get_state(const std::string& peer) const;
  // The open segment when it belongs to exactly this peer version; a stale one is forgotten.
  std::optional<OpenedSegment> get_ready(const std::string& peer, std::int64_t start_time, std::uint64_t backend_epoch);
  void clear_peer(const std::string& peer);
  void clear_all();
  // A member that left is forgotten entirely.
  void on_cluster_event(const ClusterEvent& event);

  bool is_degraded(const std::string& peer) const;
  void set_degraded(const std::string& peer, bool degraded);
  bool is_ready_version(const TransferPeerVersion& version) const;
  void set_ready_version(TransferPeerVersion version);
  void forget_ready_version(const std::string& peer);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<SegmentEntry>> entries_;
  std::unordered_set<std::string> degraded_;
  std::unordered_map<std::string, TransferPeerVersion> ready_versions_;
};

// Process-wide counter of successful opens, from 1.
std::uint64_t next_open_segment_token();

// What the prepare tasks need; all shared.
struct SegmentPrepareDeps {
  std::shared_ptr<ClientTransferEngineRuntime> runtime;
  std::shared_ptr<BackendSlotCell> slot;
  TransferLifecycleActorHandle actor;
  varnok_framework::ShutdownPoller poller;
  std::shared_ptr<varnok_framework::Runtime> executor;  // where the tasks run
};

class ClientTransferSegmentPrepareController : public std::enable_shared_from_this<ClientTransferSegmentPrepareController> {
 public:
  ClientTransferSegmentPrepareController(std::shared_ptr<OpenSegmentManager> segments, SegmentPrepareDeps deps);

  // On demand from a transfer: prepares a desired version that has no task and is not open.
  void request_prepare(const TransferPeerVersion& version);
  void notify_backend_ready();
  void notify_backend_lost();
  void replace_desired(std::vector<TransferPeerVersion> versions);
  void reconcile_desired_peers();

  std::size_t task_count() const;

 private:
  struct TaskEntry {
    std::shared_ptr<std::atomic<bool>> cancel;
  };
  void spawn_task(TransferPeerVersion version, std::shared_ptr<std::atomic<bool>> cancel, std::uint64_t generation);
  static Task<void> run_task(std::shared_ptr<ClientTransferSegmentPrepareController> self, TransferPeerVersion version,
                             std::shared_ptr<std::atomic<bool>> cancel, std::uint64_t generation);
  bool should_exit(const std::atomic<bool>& cancel, std::uint64_t generation) const;
  Task<EngineResult<>> ensure_transfer_segment_peer_ready(const TransferPeerVersion& version);
  Task<EngineResult<>> prepare_peer(std::shared_ptr<TransferBackendInner> backend, const TransferPeerVersion& version);
  bool is_open_for(const TransferPeerVersion& version) const;

  std::shared_ptr<OpenSegmentManager> segments_;
  SegmentPrepareDeps deps_;
  mutable std::mutex desired_mu_;
  std::set<TransferPeerVersion> desired_;
  mutable std::mutex tasks_mu_;
  std::map<TransferPeerVersion, TaskEntry> tasks_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> backend_ready_{false};
};

}  // namespace communication_core::transfer_engine
