// Domain worker threads. Every domain is owned and driven by exactly one OS thread: a worker owns
// one DomainGroup of 1, 2, 4 or 8 domains of one kind, pins itself to a CPU when one is given,
// opens its domains, then busy-polls: it serves registration and peer-group calls (request and
// reply), takes transfer, send and receive commands (fire and forget), progresses its domains and
// forwards every completion on its completion channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "fabric-lib/domain_group.h"
#include "fabric-lib/efa/efa_devinfo.h"
#include "fabric-lib/interface.h"
#include "fabric-lib/loopback/loopback_domain.h"
#include "fabric-lib/utils/thread_channel.h"
#include "fabric-lib/verbs/verbs_devinfo.h"

namespace fabric_lib {

using DomainInfo = std::variant<efa::EfaDomainInfo, verbs::VerbsDeviceInfo, loopback::LoopbackDomainInfo>;

std::string domain_info_name(const DomainInfo& info);
uint64_t domain_info_link_speed(const DomainInfo& info);

// A worker before it starts: its domains (all of one kind) and an optional CPU to pin it to.
struct Worker {
  std::vector<DomainInfo> domains;
  std::optional<uint16_t> pin_worker_cpu;
};

inline constexpr size_t kWorkerChannelCapacity = 128;

namespace call {
struct RegisterMrLocal {
  MemoryRegion region;
  OneshotTx<FabricResult<MemoryRegionHandle>> reply;
};
struct RegisterMrAllowRemote {
  MemoryRegion region;
  OneshotTx<FabricResult<std::pair<MemoryRegionHandle, MemoryRegionDescriptor>>> reply;
};
struct UnregisterMr {
  MemoryRegionHandle handle;
  OneshotTx<std::monostate> reply;
};
struct AddPeerGroup {
  std::vector<PeerAddresses> peers;
  OneshotTx<FabricResult<PeerGroupHandle>> reply;
};
}  // namespace call
using WorkerCall = std::variant<call::RegisterMrLocal, call::RegisterMrAllowRemote, call::UnregisterMr, call::AddPeerGroup>;

namespace command {
struct Transfer {
  TransferRequest request;
  TransferId transfer_id;
  std::optional<TransferCounter> counter;
};
struct Send {
  MemoryRegionHandle mr;
  uint64_t addr;
  uint64_t len;
  DomainAddress dst;
  TransferId transfer_id;
};
struct Recv {
  MemoryRegionHandle mr;
  uint64_t addr;
  TransferId transfer_id;
  uint64_t len;
};
}  // namespace command
using WorkerCommand = std::variant<command::Transfer, command::Send, command::Recv>;
// Commands travel boxed, so that a channel slot holds one pointer whatever the request's size.
using BoxedCommand = std::unique_ptr<WorkerCommand>;

// Joins its thread when released. A worker ends by itself within one pass once its stop flag is
// set or its channels are gone, so the join is bounded.
class WorkerThread {
 public:
  WorkerThread() = default;
  explicit WorkerThread(std::thread t) : t_(std::move(t)) {}
  WorkerThread(WorkerThread&&) noexcept = default;
  WorkerThread& operator=(WorkerThread&& o) noexcept {
    join();
    t_ = std::move(o.t_);
    return *this;
  }
  ~WorkerThread() { join(); }
  void join() {
    if (t_.joinable()) t_.join();
  }
  void detach() {
    if (t_.joinable()) t_.detach();
  }

 private:
  std::thread t_;
};

// The owner's view of a running worker. Releasing it releases the channel ends first, then joins
// the thread; the owner sets `stop_flag` before that.
struct WorkerHandle {
  std::vector<DomainAddress> domain_addresses;
  ChannelSender<WorkerCall> call_sender;
  ChannelSender<BoxedCommand> command_sender;
  ChannelReceiver<TransferCompletionEntry> completion_receiver;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  WorkerThread join_handle;
  uint64_t link_speed = 0;
};

// What the thread reports once its domains are open.
struct InitializedWorker {
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::vector<DomainAddress> domain_addresses;
  ChannelSender<WorkerCall> call_sender;
  ChannelSender<BoxedCommand> command_sender;
  uint64_t link_speed = 0;
};

// A started worker whose initialisation has not been observed yet.
class InitializingWorker {
 public:
  InitializingWorker(ChannelReceiver<TransferCompletionEntry> completions, std::thread thread,
                     OneshotRx<FabricResult<InitializedWorker>> init)
      : completion_receiver_(std::move(completions)), join_handle_(std::move(thread)), init_receiver_(std::move(init)) {}
  InitializingWorker(InitializingWorker&&) noexcept = default;

  // Blocks until the thread has opened its domains (or failed to).
  FabricResult<WorkerHandle> wait_init() &&;

 private:
  ChannelReceiver<TransferCompletionEntry> completion_receiver_;
  WorkerThread join_handle_;
  OneshotRx<FabricResult<InitializedWorker>> init_receiver_;
};

// Starts the worker thread; returns before it has opened anything. `known_peers` are the remote
// domains its verbs domains accept a handshake from without having contacted them.
FabricResult<InitializingWorker> spawn_worker(Worker worker, std::shared_ptr<ImmCountMap> imm_counts,
                                              std::shared_ptr<const KnownPeers> known_peers);

// Pins the calling thread to `cpu`; 0 or the error code of pthread_setaffinity_np.
int pin_cpu(uint16_t cpu);

inline constexpr uint16_t kMaxCpus = 1024;

}  // namespace fabric_lib
