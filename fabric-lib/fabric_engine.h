// FabricEngine: the domain workers of one transfer engine, and the routing of every operation to
// the right one. Registrations are request and reply calls that block the caller until the
// worker answers; transfers, sends and receives are one-way commands whose outcome arrives later
// as a completion. It remembers on which device every registered region lives, so that later
// transfers and unregistrations reach the worker that registered it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "fabric-lib/worker.h"
#include "varnok_util/sharded_map.h"

namespace fabric_lib {

using varnok_util::ShardedMap;

class FabricEngine {
 public:
  // Starts every worker in list order and waits for each to open its domains. The list needs at
  // least one worker and distinct keys.
  static FabricResult<std::shared_ptr<FabricEngine>> create(std::vector<std::pair<uint8_t, Worker>> workers,
                                                            std::shared_ptr<const KnownPeers> known_peers);
  // Sets every stop flag, releases the workers' channel ends and joins their threads.
  ~FabricEngine();
  FabricEngine(const FabricEngine&) = delete;
  FabricEngine& operator=(const FabricEngine&) = delete;

  FabricResult<MemoryRegionHandle> register_memory_local(uint64_t ptr, uint64_t len, Device device);
  FabricResult<std::pair<MemoryRegionHandle, MemoryRegionDescriptor>> register_memory_allow_remote(uint64_t ptr,
                                                                                                   uint64_t len,
                                                                                                   Device device);
  FabricResult<void> unregister_memory(MemoryRegionHandle handle);
  FabricResult<PeerGroupHandle> add_peer_group(std::vector<PeerAddresses> peers);

  FabricResult<void> submit_transfer(TransferId id, TransferRequest request, std::optional<TransferCounter> counter);
  FabricResult<void> submit_send(TransferId id, const DomainAddress& dst, MemoryRegionHandle mr, uint64_t addr,
                                 uint64_t len);
  FabricResult<void> submit_recv(TransferId id, MemoryRegionHandle mr, uint64_t addr, uint64_t len);

  // A command addressed to its worker but not handed over yet, for callers that must not block
  // while the worker's command channel is full (try_hand_over, then hand_over off the hot path).
  struct Routed {
    WorkerHandle* worker;
    BoxedCommand command;
  };
  FabricResult<Routed> route_transfer(TransferId id, TransferRequest request, std::optional<TransferCounter> counter);
  Routed route_recv(TransferId id, MemoryRegionHandle mr, uint64_t addr, uint64_t len);
  // Sent, or the channel was full (`routed` keeps the command), or "Worker is down".
  FabricResult<bool> try_hand_over(Routed& routed);
  // Waits while the channel is full.
  FabricResult<void> hand_over(Routed routed);

  WorkerHandle* get_worker_by_mr(MemoryRegionHandle handle, FabricLibError* error);

  const DomainAddress& main_address() const noexcept { return main_address_; }
  const std::shared_ptr<ImmCountMap>& imm_count_map() const noexcept { return imm_count_map_; }
  // The workers in ascending key order; never changes between create and the destructor.
  const std::map<uint8_t, WorkerHandle>& workers() const noexcept { return workers_; }
  // For the callback thread, the only reader of the completion channels.
  std::map<uint8_t, WorkerHandle>& workers() noexcept { return workers_; }
  uint64_t num_workers() const noexcept { return num_workers_; }
  uint64_t num_domains() const noexcept { return num_domains_; }
  uint64_t total_link_speed() const noexcept { return total_link_speed_; }
  uint8_t nets_per_gpu() const noexcept { return nets_per_gpu_; }

  bool stopped() const noexcept { return stopped_.load(); }
  // Sets the engine's stopped flag and every worker's stop flag, in key order.
  void stop();

 private:
  FabricEngine() = default;
  WorkerHandle* worker_for_device(const Device& device, FabricLibError* error);
  template <class Reply, class Call>
  FabricResult<Reply> call(WorkerHandle& worker, Call make_call);

  DomainAddress main_address_;
  ShardedMap<MemoryRegionHandle, Device> mr_devices_;
  std::shared_ptr<ImmCountMap> imm_count_map_;
  std::map<uint8_t, WorkerHandle> workers_;
  uint64_t num_workers_ = 0;
  uint64_t num_domains_ = 0;
  uint64_t total_link_speed_ = 0;
  uint8_t nets_per_gpu_ = 0;
  std::atomic<bool> stopped_{false};
};

}  // namespace fabric_lib
