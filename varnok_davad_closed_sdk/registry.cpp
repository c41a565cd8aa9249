#include "varnok_davad_closed_sdk/registry.h"

#include <fmt/format.h>

namespace varnok_davad_closed_sdk {

namespace {
cr::ClosedRuntimeError invalid(ClosedRuntimeHandleKind kind, std::uint64_t raw) {
  return cr::error::InvalidHandle{kind, raw};
}

template <class Map>
auto lookup(const Map& map, std::uint64_t raw, ClosedRuntimeHandleKind kind)
    -> CallResult<typename Map::mapped_type> {
  const auto it = map.find(raw);
  if (it == map.end()) return std::unexpected(invalid(kind, raw));
  return it->second;
}

template <class Map, class Pred>
bool any_binding(const Map& map, Pred pred) {
  for (const auto& [raw, entry] : map) {
    if (pred(entry)) return true;
  }
  return false;
}
}  // namespace

RuntimeHandleRegistry& RuntimeHandleRegistry::global() {
  static auto* registry = new RuntimeHandleRegistry();  // lives until the process ends
  return *registry;
}

ClosedRuntimeHandle RuntimeHandleRegistry::insert_cluster_manager(std::shared_ptr<CoreClusterManager> manager) {
  const std::uint64_t raw = next_id();
  std::lock_guard lock(mu_);
  cluster_managers_.emplace(raw, std::move(manager));
  return {ClosedRuntimeHandleKind::ClusterManager, raw};
}

CallResult<ClosedRuntimeHandle> RuntimeHandleRegistry::insert_p2p_module(std::shared_ptr<CoreP2pModule> module,
                                                                         std::uint64_t cluster_manager_raw) {
  std::lock_guard lock(mu_);
  if (!cluster_managers_.contains(cluster_manager_raw)) {
    return std::unexpected(invalid(ClosedRuntimeHandleKind::ClusterManager, cluster_manager_raw));
  }
  const std::uint64_t raw = next_id();
  p2p_modules_.emplace(raw, P2pEntry{std::move(module), cluster_manager_raw});
  return ClosedRuntimeHandle{ClosedRuntimeHandleKind::P2pModule, raw};
}

CallResult<ClosedRuntimeHandle> RuntimeHandleRegistry::insert_transfer_engine(
    std::shared_ptr<CoreTransferEngine> engine, std::uint64_t cluster_manager_raw, std::uint64_t p2p_module_raw) {
  std::lock_guard lock(mu_);
  const auto p2p = p2p_modules_.find(p2p_module_raw);
  if (p2p == p2p_modules_.end()) {
    return std::unexpected(invalid(ClosedRuntimeHandleKind::P2pModule, p2p_module_raw));
  }
  if (p2p->second.cluster_manager != cluster_manager_raw) {
    return std::unexpected(cr::error::Internal{
        fmt::format("P2pModule handle {} is bound to ClusterManager handle {}, not {}", p2p_module_raw,
                    p2p->second.cluster_manager, cluster_manager_raw)});
  }
  if (!cluster_managers_.contains(cluster_manager_raw)) {
    return std::unexpected(invalid(ClosedRuntimeHandleKind::ClusterManager, cluster_manager_raw));
  }
  const std::uint64_t raw = next_id();
  transfer_engines_.emplace(raw, EngineEntry{std::move(engine), cluster_manager_raw, p2p_module_raw});
  return ClosedRuntimeHandle{ClosedRuntimeHandleKind::ClientTransferEngineCore, raw};
}

ClosedRuntimeHandle RuntimeHandleRegistry::insert_cluster_event_stream(std::shared_ptr<CoreClusterEventStream> stream) {
  const std::uint64_t raw = next_id();
  std::lock_guard lock(mu_);
  event_streams_.emplace(raw, std::make_shared<EventStreamEntry>(std::move(stream)));
  return {ClosedRuntimeHandleKind::ClusterEventStream, raw};
}

ClosedRuntimeHandle RuntimeHandleRegistry::insert_rdma_resolved_config_stream(
    std::shared_ptr<CoreRdmaResolvedConfigStream> stream) {
  const std::uint64_t raw = next_id();
  std::lock_guard lock(mu_);
  rdma_streams_.emplace(raw, std::make_shared<RdmaConfigStreamEntry>(std::move(stream)));
  return {ClosedRuntimeHandleKind::ClusterRdmaResolvedConfigStream, raw};
}

void RuntimeHandleRegistry::set_transfer_engine_open_runtime_callback(std::uint64_t engine_raw,
                                                                      std::uint64_t callback) {
  std::lock_guard lock(mu_);
  open_runtime_callbacks_[engine_raw] = callback;
}

void RuntimeHandleRegistry::remove_transfer_engine_open_runtime_callback(std::uint64_t engine_raw) {
  std::lock_guard lock(mu_);
  open_runtime_callbacks_.erase(engine_raw);
}

CallResult<std::shared_ptr<CoreClusterManager>> RuntimeHandleRegistry::get_cluster_manager(std::uint64_t raw) const {
  std::lock_guard lock(mu_);
  return lookup(cluster_managers_, raw, ClosedRuntimeHandleKind::ClusterManager);
}

CallResult<std::shared_ptr<CoreP2pModule>> RuntimeHandleRegistry::get_p2p_module(std::uint64_t raw) const {
  std::lock_guard lock(mu_);
  auto entry = lookup(p2p_modules_, raw, ClosedRuntimeHandleKind::P2pModule);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return std::move(entry->module);
}

CallResult<std::uint64_t> RuntimeHandleRegistry::get_p2p_module_cluster_manager(std::uint64_t raw) const {
  std::lock_guard lock(mu_);
  auto entry = lookup(p2p_modules_, raw, ClosedRuntimeHandleKind::P2pModule);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return entry->cluster_manager;
}

CallResult<std::shared_ptr<CoreTransferEngine>> RuntimeHandleRegistry::get_transfer_engine(std::uint64_t raw) const {
  std::lock_guard lock(mu_);
  auto entry = lookup(transfer_engines_, raw, ClosedRuntimeHandleKind::ClientTransferEngineCore);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return std::move(entry->engine);
}

CallResult<std::uint64_t> RuntimeHandleRegistry::get_transfer_engine_open_runtime_callback(std::uint64_t raw) const {
  std::lock_guard lock(mu_);
  return lookup(open_runtime_callbacks_, raw, ClosedRuntimeHandleKind::ClientTransferEngineCore);
}

CallResult<std::shared_ptr<EventStreamEntry>> RuntimeHandleRegistry::get_cluster_event_stream(std::uint64_t raw) const {
  std::lock_guard lock(mu_);
  return lookup(event_streams_, raw, ClosedRuntimeHandleKind::ClusterEventStream);
}

CallResult<std::shared_ptr<RdmaConfigStreamEntry>> RuntimeHandleRegistry::get_rdma_resolved_config_stream(
    std::uint64_t raw) const {
  std::lock_guard lock(mu_);
  return lookup(rdma_streams_, raw, ClosedRuntimeHandleKind::ClusterRdmaResolvedConfigStream);
}

CallResult<std::shared_ptr<CoreClusterManager>> RuntimeHandleRegistry::take_cluster_manager(std::uint64_t raw) {
  std::lock_guard lock(mu_);
  if (any_binding(p2p_modules_, [&](const P2pEntry& e) { return e.cluster_manager == raw; }) ||
      any_binding(transfer_engines_, [&](const EngineEntry& e) { return e.cluster_manager == raw; })) {
    return std::unexpected(cr::live_dependents_refusal(ClosedRuntimeHandleKind::ClusterManager, raw, "runtime"));
  }
  const auto it = cluster_managers_.find(raw);
  if (it == cluster_managers_.end()) return std::unexpected(invalid(ClosedRuntimeHandleKind::ClusterManager, raw));
  auto manager = std::move(it->second);
  cluster_managers_.erase(it);
  return manager;
}

CallResult<std::shared_ptr<CoreP2pModule>> RuntimeHandleRegistry::take_p2p_module(std::uint64_t raw) {
  std::lock_guard lock(mu_);
  if (any_binding(transfer_engines_, [&](const EngineEntry& e) { return e.p2p_module == raw; })) {
    return std::unexpected(
        cr::live_dependents_refusal(ClosedRuntimeHandleKind::P2pModule, raw, "ClientTransferEngineCore"));
  }
  const auto it = p2p_modules_.find(raw);
  if (it == p2p_modules_.end()) return std::unexpected(invalid(ClosedRuntimeHandleKind::P2pModule, raw));
  auto module = std::move(it->second.module);
  p2p_modules_.erase(it);
  return module;
}

CallResult<RuntimeHandleRegistry::TakenTransferEngine> RuntimeHandleRegistry::take_transfer_engine(std::uint64_t raw) {
  std::lock_guard lock(mu_);
  const auto it = transfer_engines_.find(raw);
  if (it == transfer_engines_.end()) {
    return std::unexpected(invalid(ClosedRuntimeHandleKind::ClientTransferEngineCore, raw));
  }
  TakenTransferEngine taken{std::move(it->second.engine), std::nullopt};
  transfer_engines_.erase(it);
  if (const auto cb = open_runtime_callbacks_.find(raw); cb != open_runtime_callbacks_.end()) {
    taken.open_runtime_callback = cb->second;
    open_runtime_callbacks_.erase(cb);
  }
  return taken;
}

CallResult<void> RuntimeHandleRegistry::remove_cluster_event_stream(std::uint64_t raw) {
  std::lock_guard lock(mu_);
  if (event_streams_.erase(raw) == 0) {
    return std::unexpected(invalid(ClosedRuntimeHandleKind::ClusterEventStream, raw));
  }
  return {};
}

CallResult<void> RuntimeHandleRegistry::remove_rdma_resolved_config_stream(std::uint64_t raw) {
  std::lock_guard lock(mu_);
  if (rdma_streams_.erase(raw) == 0) {
    return std::unexpected(invalid(ClosedRuntimeHandleKind::ClusterRdmaResolvedConfigStream, raw));
  }
  return {};
}

std::vector<ClosedRuntimeHandle> RuntimeHandleRegistry::live_handles() const {
  std::map<std::uint64_t, ClosedRuntimeHandleKind> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [raw, _] : cluster_managers_) all.emplace(raw, ClosedRuntimeHandleKind::ClusterManager);
    for (const auto& [raw, _] : p2p_modules_) all.emplace(raw, ClosedRuntimeHandleKind::P2pModule);
    for (const auto& [raw, _] : transfer_engines_) all.emplace(raw, ClosedRuntimeHandleKind::ClientTransferEngineCore);
    for (const auto& [raw, _] : event_streams_) all.emplace(raw, ClosedRuntimeHandleKind::ClusterEventStream);
    for (const auto& [raw, _] : rdma_streams_) all.emplace(raw, ClosedRuntimeHandleKind::ClusterRdmaResolvedConfigStream);
  }
  std::vector<ClosedRuntimeHandle> out;
  out.reserve(all.size());
  for (const auto& [raw, kind] : all) out.push_back({kind, raw});
  return out;
}

}  // namespace varnok_davad_closed_sdk
