#include "communication_core/transfer_engine/rpc_warmup.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "communication_core/transfer/transfer_link_record.h"
#include "communication_core/transfer_engine/engine_log.h"

namespace communication_core::transfer_engine {

namespace vf = varnok_framework;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr auto kWarmupRetryDelay = std::chrono::seconds(1);

using varnok_util::log::Level;

struct ExtraField {
  std::string_view name;
  std::string value;
};

void log_task(Level level, std::string_view message, const TransferPeerVersion& version, std::uint64_t epoch,
              std::optional<ExtraField> extra = std::nullopt) {
  if (!varnok_util::log::enabled(level)) return;
  using varnok_util::log::kv;
  std::vector<varnok_util::log::Field> fields{kv("peer", version.peer_id()), kv("peer_start_time", version.peer_start_time()),
                                              kv("peer_backend_epoch", version.peer_backend_epoch),
                                              kv("backend_epoch", epoch)};
  if (extra) fields.push_back(kv(extra->name, extra->value));
  varnok_util::log::log_event(level, kLogTarget, std::span<const varnok_util::log::Field>(fields), "{}", message);
}

Task<void> send_tier_event(vf::Sender<TierEvent> tx, TierEvent event) {
  auto sent = co_await tx.send(std::move(event));
  (void)sent;  // a tier manager that is gone drops it
}
}  // namespace

ClientTransferRpcWarmupController::ClientTransferRpcWarmupController(
    std::shared_ptr<BackendSlotCell> slot, std::shared_ptr<ClientTransferRpcFastPathHandle> fast_path,
    vf::Sender<TierEvent> tier_events, vf::ShutdownPoller poller, std::shared_ptr<vf::Runtime> executor)
    : slot_(std::move(slot)),
      fast_path_(std::move(fast_path)),
      tier_events_(std::move(tier_events)),
      poller_(std::move(poller)),
      executor_(std::move(executor)) {}

void ClientTransferRpcWarmupController::send_detached(TierEvent event) {
  executor_->spawn(send_tier_event(tier_events_, std::move(event)));
}

void ClientTransferRpcWarmupController::emit_backend_ready() { send_detached(tier_event::TransferBackendReady{}); }

void ClientTransferRpcWarmupController::clear_tasks_and_emit_backend_lost(std::string reason) {
  std::map<TransferPeerVersion, TaskEntry> taken;
  {
    std::lock_guard lock(tasks_mu_);
    taken.swap(tasks_);
  }
  for (auto& [version, entry] : taken) entry.stop->store(true, std::memory_order_release);
  send_detached(tier_event::TransferBackendLost{std::move(reason)});
}

void ClientTransferRpcWarmupController::notify_backend_ready(bool has_rpc_fast_path) {
  const std::uint64_t epoch = backend_epoch_.fetch_add(1, std::memory_order_acq_rel) + 1;
  backend_ready_.store(true, std::memory_order_release);
  backend_has_rpc_fast_path_.store(has_rpc_fast_path, std::memory_order_release);
  fast_path_->clear_ready_peers();
  const bool enabled = fast_path_->enabled_flag()->load(std::memory_order_acquire);
  if (!has_rpc_fast_path) {
    clear_tasks_and_emit_backend_lost("transfer backend has no rpc fast path");
  } else if (!enabled) {
    clear_tasks_and_emit_backend_lost("transfer rpc fast path disabled by runtime config");
  } else {
    VARNOK_EVENT(Level::Info, kLogTarget,
                 VARNOK_FIELDS(kv("backend_epoch", epoch), kv("backend_has_rpc_fast_path", has_rpc_fast_path),
                               kv("rpc_fast_path_enabled", enabled)),
                 "transfer rpc warmup backend ready; reconciling desired peers");
    emit_backend_ready();
    reconcile_desired_peers();
  }
}

void ClientTransferRpcWarmupController::notify_backend_lost(std::string reason) {
  backend_epoch_.fetch_add(1, std::memory_order_acq_rel);
  backend_ready_.store(false, std::memory_order_release);
  backend_has_rpc_fast_path_.store(false, std::memory_order_release);
  fast_path_->clear_ready_peers();
  clear_tasks_and_emit_backend_lost(std::move(reason));
}

void ClientTransferRpcWarmupController::update_rpc_fast_path_enabled(bool enabled) {
  const bool previous = fast_path_->enabled_flag()->exchange(enabled, std::memory_order_acq_rel);
  if (previous == enabled) return;
  if (enabled && backend_ready_.load(std::memory_order_acquire) &&
      backend_has_rpc_fast_path_.load(std::memory_order_acquire)) {
    emit_backend_ready();
    reconcile_desired_peers();
  } else {
    clear_tasks_and_emit_backend_lost("transfer rpc fast path disabled by runtime config");
  }
}

void ClientTransferRpcWarmupController::sync_desired_peers(std::vector<TransferPeerVersion> versions) {
  std::vector<TransferPeerVersion> list;
  {
    std::lock_guard lock(desired_mu_);
    desired_ = std::set<TransferPeerVersion>(std::make_move_iterator(versions.begin()),
                                             std::make_move_iterator(versions.end()));
    list.assign(desired_.begin(), desired_.end());
  }
  VARNOK_EVENT(Level::Info, kLogTarget,
               VARNOK_FIELDS(kv("desired_peer_count", list.size()), kv("desired_peers", debug_list(list))),
               "transfer rpc warmup desired peers synced");
  fast_path_->sync_ready_peers(list);
  reconcile_desired_peers();
}

void ClientTransferRpcWarmupController::reconcile_desired_peers() {
  std::vector<TransferPeerVersion> desired;
  {
    std::lock_guard lock(desired_mu_);
    desired.assign(desired_.begin(), desired_.end());
  }
  const std::set<TransferPeerVersion> wanted(desired.begin(), desired.end());
  const bool ready = backend_ready_.load(std::memory_order_acquire) &&
                     backend_has_rpc_fast_path_.load(std::memory_order_acquire) &&
                     fast_path_->enabled_flag()->load(std::memory_order_acquire);
  std::vector<std::shared_ptr<std::atomic<bool>>> removed;
  std::vector<std::pair<TransferPeerVersion, std::shared_ptr<std::atomic<bool>>>> started;
  {
    std::lock_guard lock(tasks_mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (!ready || !wanted.contains(it->first)) {
        removed.push_back(it->second.stop);
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    if (ready) {
      for (const auto& version : desired) {
        if (tasks_.contains(version)) continue;
        auto stop = std::make_shared<std::atomic<bool>>(false);
        tasks_.emplace(version, TaskEntry{stop});
        started.emplace_back(version, std::move(stop));
      }
    }
  }
  for (auto& stop : removed) stop->store(true, std::memory_order_release);
  VARNOK_EVENT(Level::Info, kLogTarget,
               VARNOK_FIELDS(kv("backend_ready", ready), kv("desired_peer_count", desired.size()),
                             kv("desired_peers", debug_list(desired)), kv("removed_task_count", removed.size()),
                             kv("start_task_count", started.size())),
               "transfer rpc warmup reconcile finished");
  if (!ready) return;
  const std::uint64_t epoch = backend_epoch_.load(std::memory_order_acquire);
  for (auto& [version, stop] : started) {
    executor_->spawn(run_task(shared_from_this(), std::move(version), std::move(stop), epoch));
  }
}

std::size_t ClientTransferRpcWarmupController::task_count() const {
  std::lock_guard lock(tasks_mu_);
  return tasks_.size();
}

std::optional<std::string> ClientTransferRpcWarmupController::exit_reason(const std::atomic<bool>& stop,
                                                                          std::uint64_t epoch) const {
  if (stop.load(std::memory_order_acquire)) return "stop_requested";
  if (!poller_.is_running()) return "shutdown_stopped";
  if (!backend_ready_.load(std::memory_order_acquire)) return "backend_not_ready";
  if (!backend_has_rpc_fast_path_.load(std::memory_order_acquire)) return "backend_has_no_rpc_fast_path";
  if (!fast_path_->enabled_flag()->load(std::memory_order_acquire)) return "rpc_fast_path_disabled";
  if (backend_epoch_.load(std::memory_order_acquire) != epoch) return "backend_epoch_changed";
  return std::nullopt;
}

Task<EngineResult<>> ClientTransferRpcWarmupController::ensure_transfer_rpc_peer_ready(std::string peer) {
  auto guard = co_await slot_->lock->read();
  const auto& slot = slot_->slot;
  if (slot.state != SlotState::Ready || !slot.backend) {
    co_return std::unexpected(TransferEngineError::backend_restarting(
        fmt::format("transfer backend unavailable during rpc warmup for peer {}", peer)));
  }
  auto* fast_path = slot.backend->rpc_fast_path();
  if (fast_path == nullptr) {
    co_return std::unexpected(TransferEngineError::backend_stopped(
        fmt::format("transfer backend kind {} does not support rpc fast path", debug_name(slot.backend->kind()))));
  }
  // Bounded: the lifecycle actor waits for this read lock before it can replace the backend.
  auto ensured = co_await vf::timeout(kWarmupEnsureLimit, fast_path->ensure_peer_ready(peer));
  if (!ensured) {
    co_return std::unexpected(TransferEngineError::open_peer_segment_failed(
        peer, fmt::format("ensure_peer_ready did not finish within {}s", kWarmupEnsureLimit.count())));
  }
  co_return std::move(*ensured);
}

Task<void> ClientTransferRpcWarmupController::run_task(std::shared_ptr<ClientTransferRpcWarmupController> self,
                                                       TransferPeerVersion version, std::shared_ptr<std::atomic<bool>> stop,
                                                       std::uint64_t epoch) {
  const auto waiter = self->poller_.waiter();
  log_task(Level::Info, "transfer rpc warmup task spawned", version, epoch);
  for (;;) {
    if (auto reason = self->exit_reason(*stop, epoch)) {
      log_task(Level::Info, "transfer rpc warmup task exiting before ensure", version, epoch, ExtraField{"reason", *reason});
      break;
    }
    log_task(Level::Info, "transfer rpc warmup task calling ensure_transfer_rpc_peer_ready", version, epoch);
    auto ensured = co_await self->ensure_transfer_rpc_peer_ready(version.peer_id());
    if (auto reason = self->exit_reason(*stop, epoch)) {
      log_task(Level::Info, "transfer rpc warmup task exiting after ensure", version, epoch, ExtraField{"reason", *reason});
      break;
    }
    if (ensured) {
      log_task(Level::Info, "transfer rpc peer warmup succeeded; publishing ready event", version, epoch);
      self->fast_path_->mark_peer_ready(version);
      TierEvent ready{tier_event::TransferRpcPeerReady{version.peer_gen, version.peer_backend_epoch}};
      auto sent = co_await self->tier_events_.send(std::move(ready));
      (void)sent;
      break;
    }
    const std::string err = ensured.error().display();
    if (ensured.error().requests_restart()) {
      log_task(Level::Warn, "transfer rpc peer warmup failed; requesting backend reconcile", version, epoch, ExtraField{"err", err});
      self->fast_path_->notify_reconcile(
          fmt::format("transfer rpc peer warmup failed for peer {}: {}", version.peer_id(), err));
      break;
    }
    log_task(Level::Warn, "transfer rpc peer warmup failed; retrying", version, epoch, ExtraField{"err", err});
    const auto stopping = [&] { return stop->load(std::memory_order_acquire) || !self->poller_.is_running(); };
    if (stopping()) break;
    auto woke = co_await (waiter.wait() || vf::sleep_for(kWarmupRetryDelay));
    if (woke.index() == 0 || stopping()) break;
  }
  std::lock_guard lock(self->tasks_mu_);
  const auto it = self->tasks_.find(version);
  if (it != self->tasks_.end() && it->second.stop == stop) self->tasks_.erase(it);
}

std::optional<TransferPeerVersion> transfer_peer_version_from_cluster_cache(const TransferEngineCluster& cluster,
                                                                            const std::string& peer) {
  auto member = cluster.get_member_info_cached(peer);
  if (!member) return std::nullopt;
  const auto epoch = transfer::transfer_backend_epoch_from_metadata(member->metadata);
  if (!epoch) return std::nullopt;
  return TransferPeerVersion{PeerGen{std::move(member->id), member->node_start_time}, *epoch};
}

}  // namespace communication_core::transfer_engine
