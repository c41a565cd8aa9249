#include "communication_core/transfer_engine/rpc_fast_path.h"

#include <set>

#include <fmt/format.h>

namespace communication_core::transfer_engine {

namespace vf = varnok_framework;
using State = TransferBackendLifecycleState;

namespace {
bool accepts_send(State s) { return s == State::Ready; }
bool accepts_poll(State s) { return s == State::Ready || s == State::RestartRequested || s == State::Restarting; }
}  // namespace

ClientTransferRpcFastPathHandle::ClientTransferRpcFastPathHandle(std::shared_ptr<BackendSlotCell> slot,
                                                                 std::shared_ptr<TransferBackendLifecycle> lifecycle,
                                                                 std::shared_ptr<std::atomic<bool>> enabled)
    : slot_(std::move(slot)), lifecycle_(std::move(lifecycle)), enabled_(std::move(enabled)) {}

std::shared_ptr<TransferBackendInner> ClientTransferRpcFastPathHandle::backend_under(LifecycleSnapshot before) const {
  if (lifecycle_->snapshot() != before) return nullptr;
  const auto& slot = slot_->slot;
  if (slot.state != SlotState::Ready || !slot.backend || slot.epoch != before.epoch) return nullptr;
  return slot.backend;
}

Task<std::shared_ptr<TransferBackendInner>> ClientTransferRpcFastPathHandle::backend_for_send() {
  if (!enabled_->load(std::memory_order_acquire)) co_return nullptr;
  const auto before = lifecycle_->snapshot();
  if (!accepts_send(before.state)) co_return nullptr;
  auto guard = co_await slot_->lock->read();
  co_return backend_under(before);
}

Task<std::shared_ptr<TransferBackendInner>> ClientTransferRpcFastPathHandle::backend_for_poll() {
  if (!enabled_->load(std::memory_order_acquire)) co_return nullptr;
  const auto before = lifecycle_->snapshot();
  if (!accepts_poll(before.state)) co_return nullptr;
  auto guard = co_await slot_->lock->read();
  co_return backend_under(before);
}

std::shared_ptr<TransferBackendInner> ClientTransferRpcFastPathHandle::current_backend_rpc_fast_path_now() {
  if (!enabled_->load(std::memory_order_acquire)) return nullptr;
  const auto before = lifecycle_->snapshot();
  if (!accepts_poll(before.state)) return nullptr;
  auto guard = slot_->lock->blocking_read();
  return backend_under(before);
}

void ClientTransferRpcFastPathHandle::forget_if_still(const TransferPeerVersion& version) {
  std::lock_guard lock(ready_mu_);
  const auto it = ready_.find(version.peer_id());
  if (it != ready_.end() && it->second == version) ready_.erase(it);
}

Task<EngineResult<bool>> ClientTransferRpcFastPathHandle::send_wire_direct(PeerGen target, std::uint64_t expected_epoch,
                                                                           Bytes wire) {
  const TransferPeerVersion version{std::move(target), expected_epoch};
  {
    std::lock_guard lock(ready_mu_);
    const auto it = ready_.find(version.peer_id());
    if (it == ready_.end() || it->second != version) co_return false;
  }
  auto backend = co_await backend_for_send();
  if (!backend) co_return false;
  auto* fast_path = backend->rpc_fast_path();
  if (fast_path == nullptr) co_return false;
  auto sent = co_await fast_path->try_send_wire_notification(version.peer_id(), std::move(wire));
  if (!sent || !*sent) forget_if_still(version);
  if (!sent && sent.error().requests_restart()) {
    notify_reconcile(fmt::format("transfer rpc fast path send failed for peer {}: {}", version.peer_id(), sent.error()));
  }
  co_return sent;
}

Task<std::expected<bool, std::string>> ClientTransferRpcFastPathHandle::try_send_wire_direct(PeerGen target,
                                                                                            std::uint64_t epoch,
                                                                                            Bytes wire) {
  auto sent = co_await send_wire_direct(std::move(target), epoch, std::move(wire));
  if (!sent) co_return std::unexpected(sent.error().display());
  co_return *sent;
}

EngineResult<> ClientTransferRpcFastPathHandle::attach_dispatch(std::shared_ptr<TransferRpcFastPathInboundDispatch> dispatch) {
  if (!dispatch_.set(dispatch)) {
    return std::unexpected(
        TransferEngineError::create_engine_failed("transfer rpc fast path inbound dispatch attached twice"));
  }
  std::shared_ptr<TransferBackendInner> backend;
  if (vf::Runtime::current() == nullptr) {
    backend = current_backend_rpc_fast_path_now();
  } else if (enabled_->load(std::memory_order_acquire)) {
    // A runtime thread must not block on the slot. The node attaches before any backend start is
    // asked for, so the slot is free; a backend built later gets the dispatch from its build.
    const auto before = lifecycle_->snapshot();
    if (accepts_poll(before.state)) {
      if (auto guard = slot_->lock->try_read()) backend = backend_under(before);
    }
  }
  if (!backend) return {};
  return install_inbound_dispatch_on_backend(*backend, std::move(dispatch));
}

std::expected<void, std::string> ClientTransferRpcFastPathHandle::attach_inbound_dispatch(
    std::shared_ptr<TransferRpcFastPathInboundDispatch> dispatch) {
  auto attached = attach_dispatch(std::move(dispatch));
  if (!attached) return std::unexpected(attached.error().display());
  return {};
}

EngineResult<> ClientTransferRpcFastPathHandle::install_inbound_dispatch_on_backend(
    TransferBackendInner& backend, std::shared_ptr<TransferRpcFastPathInboundDispatch> dispatch) {
  auto* fast_path = backend.rpc_fast_path();
  if (fast_path == nullptr) return {};
  return fast_path->install_inbound_dispatch(std::move(dispatch));
}

std::shared_ptr<TransferRpcFastPathInboundDispatch> ClientTransferRpcFastPathHandle::inbound_dispatch() const {
  const auto* cell = dispatch_.get();
  return cell ? *cell : nullptr;
}

void ClientTransferRpcFastPathHandle::mark_peer_ready(TransferPeerVersion version) {
  std::lock_guard lock(ready_mu_);
  auto id = version.peer_id();
  ready_.insert_or_assign(std::move(id), std::move(version));
}

void ClientTransferRpcFastPathHandle::sync_ready_peers(const std::vector<TransferPeerVersion>& desired) {
  const std::set<TransferPeerVersion> wanted(desired.begin(), desired.end());
  std::lock_guard lock(ready_mu_);
  std::erase_if(ready_, [&](const auto& entry) { return !wanted.contains(entry.second); });
}

void ClientTransferRpcFastPathHandle::clear_ready_peers() {
  std::lock_guard lock(ready_mu_);
  ready_.clear();
}

std::optional<TransferPeerVersion> ClientTransferRpcFastPathHandle::ready_version(const std::string& peer) const {
  std::lock_guard lock(ready_mu_);
  const auto it = ready_.find(peer);
  if (it == ready_.end()) return std::nullopt;
  return it->second;
}

void ClientTransferRpcFastPathHandle::notify_reconcile(std::string reason) {
  std::optional<TransferLifecycleActorHandle> actor;
  {
    std::lock_guard lock(actor_mu_);
    actor = actor_;
  }
  if (actor) actor->request_reconcile(std::move(reason));
}

void ClientTransferRpcFastPathHandle::attach_lifecycle_actor_handle(TransferLifecycleActorHandle handle) {
  std::lock_guard lock(actor_mu_);
  actor_.emplace(std::move(handle));
}

EngineResult<std::size_t> ClientTransferRpcFastPathHandle::poll_inbound_once_now() {
  auto dispatch = inbound_dispatch();
  if (!dispatch) return 0;
  auto backend = current_backend_rpc_fast_path_now();
  auto* fast_path = backend ? backend->rpc_fast_path() : nullptr;
  if (fast_path == nullptr) return 0;
  auto polled = fast_path->poll_wire_notifications_now();
  if (!polled) return std::unexpected(std::move(polled.error()));
  for (auto& message : *polled) dispatch->push(std::move(message));
  return polled->size();
}

Task<EngineResult<std::vector<TransferRpcFastPathInbound>>> ClientTransferRpcFastPathHandle::drain_inbound() {
  std::vector<TransferRpcFastPathInbound> out;
  auto dispatch = inbound_dispatch();
  if (!dispatch) co_return out;
  auto backend = co_await backend_for_poll();
  if (auto* fast_path = backend ? backend->rpc_fast_path() : nullptr) {
    auto polled = fast_path->poll_wire_notifications_now();
    if (!polled) co_return std::unexpected(std::move(polled.error()));
    for (auto& message : *polled) dispatch->push(std::move(message));
  }
  while (auto message = dispatch->try_pop()) out.push_back(std::move(*message));
  co_return out;
}

}  // namespace communication_core::transfer_engine
