// TransferEngine: the public face of the fabric library. It owns the fabric engine (and through
// it the domain workers) and one callback thread, "tx_engine_callback", that busy-polls every
// worker's completion channel in key order and runs the callback registered for each
// completion. Every submission takes a fresh TransferId, stores its callback under it and hands
// the request to a worker.
//
// Callbacks run one at a time on the callback thread and must be short. A callback that returns
// an error fails what is pending on it (a receive slot ends) and is logged; the engine goes on.
// stop() resolves everything still pending with the error "Transfer engine stopped".
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "fabric-lib/fabric_engine.h"
#include "varnok_framework/task.h"

namespace fabric_lib {

// What a callback handed to the library returns: nothing, or an error text.
using CallbackResult = std::expected<void, std::string>;

using SendCallback = std::move_only_function<CallbackResult(FabricResult<void>)>;

// At most one of the two runs; the other is dropped unrun.
struct TransferCallback {
  std::move_only_function<CallbackResult()> on_done;
  std::move_only_function<CallbackResult(FabricLibError)> on_error;
};

// A posted receive buffer; on_recv runs for every message it receives (the slot is posted again
// after each), on_error once when the slot ends.
struct RecvContext {
  MemoryRegionHandle mr;
  uint64_t addr;
  std::move_only_function<CallbackResult(uint64_t)> on_recv;
  std::move_only_function<CallbackResult(FabricLibError)> on_error;
  uint64_t len;
};

using ImmCallback = std::function<CallbackResult(uint32_t)>;

// Called when an immediate-data count reaches its target: Once, or Repeated until it returns
// false (or fails).
struct ImmCountOnce {
  std::move_only_function<void()> fn;
};
struct ImmCountRepeated {
  std::move_only_function<std::expected<bool, std::string>()> fn;
};
using ImmCountFn = std::variant<ImmCountOnce, ImmCountRepeated>;

class TransferEngine {
 public:
  // Builds the fabric engine from the workers (key, worker) and starts the callback thread.
  static FabricResult<std::shared_ptr<TransferEngine>> create(std::vector<std::pair<uint8_t, Worker>> workers,
                                                              std::shared_ptr<const KnownPeers> known_peers);
  // Stops the engine if stop() was not called.
  ~TransferEngine();
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  // Idempotent. Sets every stop flag, joins the callback thread and fails every callback still
  // registered; later submissions are refused.
  void stop();

  DomainAddress main_address() const { return fabric_->main_address(); }
  uint8_t nets_per_gpu() const { return fabric_->nets_per_gpu(); }
  const FabricEngine& fabric_engine() const { return *fabric_; }

  FabricResult<MemoryRegionHandle> register_memory_local(uint64_t ptr, uint64_t len, Device device = HostDevice{});
  FabricResult<std::pair<MemoryRegionHandle, MemoryRegionDescriptor>> register_memory_allow_remote(
      uint64_t ptr, uint64_t len, Device device = HostDevice{});
  FabricResult<void> unregister_memory(MemoryRegionHandle handle);
  FabricResult<PeerGroupHandle> add_peer_group(std::vector<PeerAddresses> peers);

  // The outcome arrives through the callback; the result only says whether the hand-over worked.
  FabricResult<void> submit_transfer(TransferRequest request, TransferCallback callback);
  FabricResult<void> submit_send(const DomainAddress& dst, uint64_t addr, uint64_t len, MemoryRegionHandle mr,
                                 SendCallback callback);
  FabricResult<void> submit_recv(MemoryRegionHandle mr, uint64_t addr, uint64_t len,
                                 std::move_only_function<CallbackResult(uint64_t)> on_recv,
                                 std::move_only_function<CallbackResult(FabricLibError)> on_error);
  // `count` receive slots of `len` bytes in one registered buffer, each posted again after every
  // message; on_recv sees the bytes received.
  FabricResult<void> submit_bouncing_recvs(
      uint64_t len, uint64_t count, std::shared_ptr<std::function<CallbackResult(std::span<const std::byte>)>> on_recv,
      std::shared_ptr<std::function<CallbackResult(const FabricLibError&)>> on_error);

  // Resolve when the transfer (send) has completed or failed. The hand-over never blocks a
  // runtime thread: while the worker's channel is full it waits on a blocking-pool thread.
  varnok_framework::Task<FabricResult<void>> submit_transfer_async(TransferRequest request);
  varnok_framework::Task<FabricResult<void>> submit_send_async(DomainAddress dst, uint64_t addr, uint64_t len,
                                                               MemoryRegionHandle mr);

  // Immediate data for which no count is registered reaches every immediate callback.
  void register_imm_callback(ImmCallback callback);
  // Counts arrivals of `imm`; `fn` runs when `expected` of them have arrived.
  void register_imm_count(uint32_t imm, uint32_t expected, ImmCountFn fn);
  // Resolves once `expected` arrivals of `imm` have been counted.
  varnok_framework::Task<FabricResult<void>> wait_for_imm_count(uint32_t imm, uint32_t expected);

  struct Callbacks;

 private:
  TransferEngine(std::shared_ptr<FabricEngine> fabric, std::shared_ptr<Callbacks> callbacks);
  TransferId next_id() { return next_transfer_id_.fetch_add(1); }
  // After a failed hand-over: takes the callback back unless something else already resolved it.
  template <class Map>
  FabricResult<void> withdraw(Map& map, TransferId id, FabricLibError error);

  std::shared_ptr<FabricEngine> fabric_;
  std::shared_ptr<Callbacks> callbacks_;
  std::atomic<uint64_t> next_transfer_id_{0};
  std::mutex callback_thread_mu_;
  std::thread callback_thread_;
};

inline constexpr std::string_view kEngineStopped = "Transfer engine stopped";

}  // namespace fabric_lib
