// RuntimeHandleRegistry: the library objects built for the host, addressed by the raw id of a
// ClosedRuntimeHandle (one counter for all kinds, first id 1, never reused), with the bindings
// between them. Every structural change (insert with its binding check, and a drop's dependency
// check with its removals) happens under one lock, so a construct can never bind to an object that
// a concurrent drop is removing. Lookups hand out shared references; no lock is held across a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "varnok_davad_closed_sdk/runtime_objects.h"
#include "varnok_framework/sync.h"

namespace varnok_davad_closed_sdk {

using cr::ClosedRuntimeHandle;
using cr::ClosedRuntimeHandleKind;

// A stream behind a fair async lock: one pull at a time, each item to exactly one pull.
template <class Stream>
struct LockedStream {
  explicit LockedStream(std::shared_ptr<Stream> s) : stream(std::move(s)) {}
  std::shared_ptr<Stream> stream;
  std::shared_ptr<varnok_framework::AsyncMutex> lock = std::make_shared<varnok_framework::AsyncMutex>();
};
using EventStreamEntry = LockedStream<CoreClusterEventStream>;
using RdmaConfigStreamEntry = LockedStream<CoreRdmaResolvedConfigStream>;

class RuntimeHandleRegistry {
 public:
  // The process-wide registry (created on first use, never destroyed).
  static RuntimeHandleRegistry& global();

  ClosedRuntimeHandle insert_cluster_manager(std::shared_ptr<CoreClusterManager> manager);
  // Fails with InvalidHandle when the cluster manager is gone.
  CallResult<ClosedRuntimeHandle> insert_p2p_module(std::shared_ptr<CoreP2pModule> module,
                                                    std::uint64_t cluster_manager_raw);
  // Fails when either is gone, or with Internal when the module is bound to another manager.
  CallResult<ClosedRuntimeHandle> insert_transfer_engine(std::shared_ptr<CoreTransferEngine> engine,
                                                         std::uint64_t cluster_manager_raw,
                                                         std::uint64_t p2p_module_raw);
  ClosedRuntimeHandle insert_cluster_event_stream(std::shared_ptr<CoreClusterEventStream> stream);
  ClosedRuntimeHandle insert_rdma_resolved_config_stream(std::shared_ptr<CoreRdmaResolvedConfigStream> stream);
  // Stores or replaces; the engine's registration is not checked.
  void set_transfer_engine_open_runtime_callback(std::uint64_t engine_raw, std::uint64_t callback);
  // Forgets the entry without giving the handle back to the host.
  void remove_transfer_engine_open_runtime_callback(std::uint64_t engine_raw);

  CallResult<std::shared_ptr<CoreClusterManager>> get_cluster_manager(std::uint64_t raw) const;
  CallResult<std::shared_ptr<CoreP2pModule>> get_p2p_module(std::uint64_t raw) const;
  CallResult<std::uint64_t> get_p2p_module_cluster_manager(std::uint64_t raw) const;
  CallResult<std::shared_ptr<CoreTransferEngine>> get_transfer_engine(std::uint64_t raw) const;
  CallResult<std::uint64_t> get_transfer_engine_open_runtime_callback(std::uint64_t raw) const;
  CallResult<std::shared_ptr<EventStreamEntry>> get_cluster_event_stream(std::uint64_t raw) const;
  CallResult<std::shared_ptr<RdmaConfigStreamEntry>> get_rdma_resolved_config_stream(std::uint64_t raw) const;

  // Drop steps: the dependency check and every removal of the object happen under the lock.
  // Refusals are cr::live_dependents_refusal; an unknown id is InvalidHandle.
  CallResult<std::shared_ptr<CoreClusterManager>> take_cluster_manager(std::uint64_t raw);
  CallResult<std::shared_ptr<CoreP2pModule>> take_p2p_module(std::uint64_t raw);
  struct TakenTransferEngine {
    std::shared_ptr<CoreTransferEngine> engine;
    std::optional<std::uint64_t> open_runtime_callback;
  };
  CallResult<TakenTransferEngine> take_transfer_engine(std::uint64_t raw);
  CallResult<void> remove_cluster_event_stream(std::uint64_t raw);
  CallResult<void> remove_rdma_resolved_config_stream(std::uint64_t raw);

  // What is still registered, in id order (empty after a clean shutdown).
  std::vector<ClosedRuntimeHandle> live_handles() const;

 private:
  struct P2pEntry {
    std::shared_ptr<CoreP2pModule> module;
    std::uint64_t cluster_manager;
  };
  struct EngineEntry {
    std::shared_ptr<CoreTransferEngine> engine;
    std::uint64_t cluster_manager;
    std::uint64_t p2p_module;
  };
  std::uint64_t next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<CoreClusterManager>> cluster_managers_;
  std::map<std::uint64_t, P2pEntry> p2p_modules_;
  std::map<std::uint64_t, EngineEntry> transfer_engines_;
  std::map<std::uint64_t, std::uint64_t> open_runtime_callbacks_;
  std::map<std::uint64_t, std::shared_ptr<EventStreamEntry>> event_streams_;
  std::map<std::uint64_t, std::shared_ptr<RdmaConfigStreamEntry>> rdma_streams_;
};

}  // namespace varnok_davad_closed_sdk
