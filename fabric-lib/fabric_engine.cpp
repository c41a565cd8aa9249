#include "fabric-lib/fabric_engine.h"

#include <set>

#include "varnok_framework/overloaded.h"

namespace fabric_lib {

using varnok_framework::Overloaded;

FabricResult<std::shared_ptr<FabricEngine>> FabricEngine::create(std::vector<std::pair<uint8_t, Worker>> workers,
                                                                 std::shared_ptr<const KnownPeers> known_peers) {
  if (workers.empty()) return std::unexpected(FabricLibError::custom("The fabric engine needs at least one worker"));
  std::set<uint8_t> keys;
  for (const auto& [key, w] : workers) {
    if (!keys.insert(key).second) return std::unexpected(FabricLibError::custom("Worker keys must be distinct"));
  }
  auto imm = std::make_shared<ImmCountMap>();
  std::vector<std::pair<uint8_t, InitializingWorker>> started;
  for (auto& [key, w] : workers) {
    auto s = spawn_worker(std::move(w), imm, known_peers);
    if (!s) {
      // The workers started so far see their channels go and end.
      for (auto& [k, iw] : started) {
        if (auto h = std::move(iw).wait_init()) h->stop_flag->store(true);
      }
      return std::unexpected(std::move(s).error());
    }
    started.emplace_back(key, std::move(*s));
  }
  std::vector<std::pair<uint8_t, WorkerHandle>> ready;
  std::optional<FabricLibError> failure;
  for (auto& [key, iw] : started) {
    auto h = std::move(iw).wait_init();
    if (!h) {
      if (!failure) failure = std::move(h).error();
      continue;
    }
    ready.emplace_back(key, std::move(*h));
  }
  if (failure) {
    for (auto& [key, h] : ready) h.stop_flag->store(true);
    return std::unexpected(std::move(*failure));
  }
  auto engine = std::shared_ptr<FabricEngine>(new FabricEngine());
  engine->main_address_ = ready.front().second.domain_addresses.front();
  engine->nets_per_gpu_ = static_cast<uint8_t>(ready.front().second.domain_addresses.size());
  engine->imm_count_map_ = std::move(imm);
  for (auto& [key, h] : ready) {
    engine->num_domains_ += h.domain_addresses.size();
    engine->total_link_speed_ += h.link_speed;
    ++engine->num_workers_;
    engine->workers_.emplace(key, std::move(h));
  }
  return engine;
}

FabricEngine::~FabricEngine() {
  stop();
  while (!workers_.empty()) {
    auto it = workers_.begin();
    it->second.stop_flag->store(true);
    workers_.erase(it);
  }
}

void FabricEngine::stop() {
  stopped_.exchange(true);
  for (auto& [key, w] : workers_) w.stop_flag->exchange(true);
}

WorkerHandle* FabricEngine::worker_for_device(const Device& device, FabricLibError* error) {
  if (const auto* cuda = std::get_if<CudaDevice>(&device)) {
    if (workers_.contains(cuda->ordinal) || workers_.size() == 1) {
      *error = FabricLibError::cudart(kCudaDisabled);
    } else {
      *error = FabricLibError::custom(kWorkerNotFound);
    }
    return nullptr;
  }
  return &workers_.begin()->second;
}

WorkerHandle* FabricEngine::get_worker_by_mr(MemoryRegionHandle handle, FabricLibError* error) {
  return mr_devices_.with_read(handle, [&](const Device* device) -> WorkerHandle* {
    if (device == nullptr) {
      *error = FabricLibError::custom(kInvalidMemoryRegion);
      return nullptr;
    }
    if (const auto* cuda = std::get_if<CudaDevice>(device)) {
      if (auto it = workers_.find(cuda->ordinal); it != workers_.end()) return &it->second;
      if (workers_.size() == 1) return &workers_.begin()->second;
      *error = FabricLibError::custom(kWorkerNotFound);
      return nullptr;
    }
    return &workers_.begin()->second;
  });
}

template <class Reply, class Call>
FabricResult<Reply> FabricEngine::call(WorkerHandle& worker, Call make_call) {
  auto [tx, rx] = thread_oneshot<Reply>();
  if (!worker.call_sender.send(make_call(std::move(tx)))) return std::unexpected(FabricLibError::custom(kWorkerDown));
  auto reply = rx.recv();
  if (!reply) return std::unexpected(FabricLibError::custom(kWorkerDown));
  return std::move(*reply);
}

FabricResult<MemoryRegionHandle> FabricEngine::register_memory_local(uint64_t ptr, uint64_t len, Device device) {
  FabricLibError error = FabricLibError::custom(kWorkerNotFound);
  WorkerHandle* worker = worker_for_device(device, &error);
  if (worker == nullptr) return std::unexpected(std::move(error));
  auto reply = call<FabricResult<MemoryRegionHandle>>(*worker, [&](auto tx) {
    return WorkerCall(call::RegisterMrLocal{MemoryRegion{ptr, len, device, std::nullopt}, std::move(tx)});
  });
  if (!reply) return std::unexpected(std::move(reply).error());
  if (!*reply) return std::unexpected(std::move(*reply).error());
  mr_devices_.insert(**reply, HostDevice{});
  return **reply;
}

FabricResult<std::pair<MemoryRegionHandle, MemoryRegionDescriptor>> FabricEngine::register_memory_allow_remote(
    uint64_t ptr, uint64_t len, Device device) {
  FabricLibError error = FabricLibError::custom(kWorkerNotFound);
  WorkerHandle* worker = worker_for_device(device, &error);
  if (worker == nullptr) return std::unexpected(std::move(error));
  using Reply = FabricResult<std::pair<MemoryRegionHandle, MemoryRegionDescriptor>>;
  auto reply = call<Reply>(*worker, [&](auto tx) {
    return WorkerCall(call::RegisterMrAllowRemote{MemoryRegion{ptr, len, device, std::nullopt}, std::move(tx)});
  });
  if (!reply) return std::unexpected(std::move(reply).error());
  if (!*reply) return std::unexpected(std::move(*reply).error());
  mr_devices_.insert((*reply)->first, HostDevice{});
  return std::move(**reply);
}

FabricResult<void> FabricEngine::unregister_memory(MemoryRegionHandle handle) {
  FabricLibError error = FabricLibError::custom(kInvalidMemoryRegion);
  WorkerHandle* worker = get_worker_by_mr(handle, &error);
  if (worker == nullptr) return std::unexpected(std::move(error));
  auto reply = call<std::monostate>(*worker, [&](auto tx) { return WorkerCall(call::UnregisterMr{handle, std::move(tx)}); });
  if (!reply) return std::unexpected(std::move(reply).error());
  mr_devices_.remove(handle);
  return {};
}

FabricResult<PeerGroupHandle> FabricEngine::add_peer_group(std::vector<PeerAddresses> peers) {
  auto reply = call<FabricResult<PeerGroupHandle>>(workers_.begin()->second, [&](auto tx) {
    return WorkerCall(call::AddPeerGroup{std::move(peers), std::move(tx)});
  });
  if (!reply) return std::unexpected(std::move(reply).error());
  return std::move(*reply);
}

FabricResult<FabricEngine::Routed> FabricEngine::route_transfer(TransferId id, TransferRequest request,
                                                                std::optional<TransferCounter> counter) {
  FabricLibError error = FabricLibError::custom(kWorkerNotFound);
  WorkerHandle* worker = std::visit(
      Overloaded{
          [&](const ImmRequest&) { return &workers_.begin()->second; },
          [&](const BarrierTransferRequest&) { return &workers_.begin()->second; },
          [&](const SingleTransferRequest& r) { return get_worker_by_mr(r.src_mr, &error); },
          [&](const PagedTransferRequest& r) { return get_worker_by_mr(r.src_mr, &error); },
          [&](const ScatterTransferRequest& r) { return get_worker_by_mr(r.src_mr, &error); },
      },
      request);
  if (worker == nullptr) return std::unexpected(std::move(error));
  return Routed{worker, std::make_unique<WorkerCommand>(command::Transfer{std::move(request), id, std::move(counter)})};
}

FabricResult<bool> FabricEngine::try_hand_over(Routed& routed) {
  switch (routed.worker->command_sender.try_send(routed.command)) {
    case TrySend::Sent: return true;
    case TrySend::Full: return false;
    case TrySend::Closed: break;
  }
  return std::unexpected(FabricLibError::custom(kWorkerDown));
}

FabricResult<void> FabricEngine::hand_over(Routed routed) {
  if (!routed.worker->command_sender.send(std::move(routed.command))) {
    return std::unexpected(FabricLibError::custom(kWorkerDown));
  }
  return {};
}

FabricResult<void> FabricEngine::submit_transfer(TransferId id, TransferRequest request,
                                                 std::optional<TransferCounter> counter) {
  auto routed = route_transfer(id, std::move(request), std::move(counter));
  if (!routed) return std::unexpected(std::move(routed).error());
  return hand_over(std::move(*routed));
}

FabricResult<void> FabricEngine::submit_send(TransferId id, const DomainAddress& dst, MemoryRegionHandle mr,
                                             uint64_t addr, uint64_t len) {
  return hand_over(Routed{&workers_.begin()->second,
                          std::make_unique<WorkerCommand>(command::Send{mr, addr, len, dst, id})});
}

FabricEngine::Routed FabricEngine::route_recv(TransferId id, MemoryRegionHandle mr, uint64_t addr, uint64_t len) {
  return Routed{&workers_.begin()->second, std::make_unique<WorkerCommand>(command::Recv{mr, addr, id, len})};
}

FabricResult<void> FabricEngine::submit_recv(TransferId id, MemoryRegionHandle mr, uint64_t addr, uint64_t len) {
  return hand_over(route_recv(id, mr, addr, len));
}

}  // namespace fabric_lib
