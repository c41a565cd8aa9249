#include "communication_core/transfer_engine/segment_prepare.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "communication_core/transfer/transfer_link_record.h"
#include "communication_core/transfer_engine/engine_log.h"

namespace communication_core::transfer_engine {

namespace vf = varnok_framework;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr auto kPrepareRetryDelay = std::chrono::seconds(1);

std::string optional_debug(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}
}  // namespace

// ---- OpenSegmentManager

std::shared_ptr<SegmentEntry> OpenSegmentManager::get_or_insert_entry(const std::string& peer) {
  std::lock_guard lock(mu_);
  auto& entry = entries_[peer];
  if (!entry) entry = std::make_shared<SegmentEntry>();
  return entry;
}

std::optional<OpenedSegment> OpenSegmentManager::try_get_state(const std::string& peer) const {
  std::shared_ptr<SegmentEntry> entry;
  {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(peer);
    if (it == entries_.end()) return std::nullopt;
    entry = it->second;
  }
  auto guard = entry->lock->try_read();
  if (!guard) return std::nullopt;
  return entry->opened;
}

std::optional<OpenedSegment> OpenSegmentManager::get_ready(const std::string& peer, std::int64_t start_time,
                                                           std::uint64_t backend_epoch) {
  if (is_degraded(peer)) return std::nullopt;
  auto state = try_get_state(peer);
  if (!state) return std::nullopt;
  if (state->peer_start_time == start_time && state->peer_backend_epoch == backend_epoch) return state;
  // Opened for an earlier run or backend of the peer.
  std::lock_guard lock(mu_);
  entries_.erase(peer);
  ready_versions_.erase(peer);
  return std::nullopt;
}

void OpenSegmentManager::clear_peer(const std::string& peer) {
  std::lock_guard lock(mu_);
  entries_.erase(peer);
  degraded_.erase(peer);
  ready_versions_.erase(peer);
}

void OpenSegmentManager::clear_all() {
  std::lock_guard lock(mu_);
  entries_.clear();
  degraded_.clear();
  ready_versions_.clear();
}

void OpenSegmentManager::on_cluster_event(const ClusterEvent& event) {
  const auto* left = std::get_if<varnok_davad_contract::MemberLeft>(&event);
  if (left == nullptr) return;
  clear_peer(left->id);
  VARNOK_INFO(kLogTarget, "degrade_gc: cleared degraded state for {}", left->id);
}

bool OpenSegmentManager::is_degraded(const std::string& peer) const {
  std::lock_guard lock(mu_);
  return degraded_.contains(peer);
}

void OpenSegmentManager::set_degraded(const std::string& peer, bool degraded) {
  std::lock_guard lock(mu_);
  if (degraded) {
    degraded_.insert(peer);
  } else {
    degraded_.erase(peer);
  }
}

bool OpenSegmentManager::is_ready_version(const TransferPeerVersion& version) const {
  std::lock_guard lock(mu_);
  const auto it = ready_versions_.find(version.peer_id());
  return it != ready_versions_.end() && it->second == version;
}

void OpenSegmentManager::set_ready_version(TransferPeerVersion version) {
  std::lock_guard lock(mu_);
  auto id = version.peer_id();
  ready_versions_.insert_or_assign(std::move(id), std::move(version));
}

void OpenSegmentManager::forget_ready_version(const std::string& peer) {
  std::lock_guard lock(mu_);
  ready_versions_.erase(peer);
}

std::uint64_t next_open_segment_token() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// ---- the controller

ClientTransferSegmentPrepareController::ClientTransferSegmentPrepareController(std::shared_ptr<OpenSegmentManager> segments,
                                                                               SegmentPrepareDeps deps)
    : segments_(std::move(segments)), deps_(std::move(deps)) {}

bool ClientTransferSegmentPrepareController::is_open_for(const TransferPeerVersion& version) const {
  if (segments_->is_degraded(version.peer_id())) return false;
  const auto state = segments_->try_get_state(version.peer_id());
  return state && state->peer_start_time == version.peer_start_time() &&
         state->peer_backend_epoch == version.peer_backend_epoch;
}

void ClientTransferSegmentPrepareController::request_prepare(const TransferPeerVersion& version) {
  if (!backend_ready_.load(std::memory_order_acquire)) return;
  if (is_open_for(version)) return;
  {
    std::lock_guard lock(desired_mu_);
    if (!desired_.contains(version)) return;
  }
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(tasks_mu_);
    if (!tasks_.try_emplace(version, TaskEntry{cancel}).second) return;
  }
  spawn_task(version, std::move(cancel), generation_.load(std::memory_order_acquire));
}

void ClientTransferSegmentPrepareController::notify_backend_lost() {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  backend_ready_.store(false, std::memory_order_release);
  std::map<TransferPeerVersion, TaskEntry> taken;
  {
    std::lock_guard lock(tasks_mu_);
    taken.swap(tasks_);
  }
  for (auto& [version, entry] : taken) entry.cancel->store(true, std::memory_order_release);
}

void ClientTransferSegmentPrepareController::notify_backend_ready() {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  backend_ready_.store(true, std::memory_order_release);
  reconcile_desired_peers();
}

void ClientTransferSegmentPrepareController::replace_desired(std::vector<TransferPeerVersion> versions) {
  std::lock_guard lock(desired_mu_);
  desired_ = std::set<TransferPeerVersion>(std::make_move_iterator(versions.begin()),
                                           std::make_move_iterator(versions.end()));
}

void ClientTransferSegmentPrepareController::reconcile_desired_peers() {
  std::set<TransferPeerVersion> desired;
  {
    std::lock_guard lock(desired_mu_);
    desired = desired_;
  }
  const bool ready = backend_ready_.load(std::memory_order_acquire);
  std::vector<std::pair<std::string, std::shared_ptr<std::atomic<bool>>>> cancelled;
  std::vector<std::pair<TransferPeerVersion, std::shared_ptr<std::atomic<bool>>>> started;
  {
    std::lock_guard lock(tasks_mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (!ready || !desired.contains(it->first)) {
        cancelled.emplace_back(it->first.peer_id(), it->second.cancel);
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    if (ready) {
      for (const auto& version : desired) {
        if (tasks_.contains(version) || is_open_for(version)) continue;
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        tasks_.emplace(version, TaskEntry{cancel});
        started.emplace_back(version, std::move(cancel));
      }
    }
  }
  for (auto& [peer, cancel] : cancelled) {
    segments_->clear_peer(peer);
    cancel->store(true, std::memory_order_release);
  }
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  for (auto& [version, cancel] : started) spawn_task(std::move(version), std::move(cancel), generation);
}

std::size_t ClientTransferSegmentPrepareController::task_count() const {
  std::lock_guard lock(tasks_mu_);
  return tasks_.size();
}

void ClientTransferSegmentPrepareController::spawn_task(TransferPeerVersion version,
                                                        std::shared_ptr<std::atomic<bool>> cancel,
                                                        std::uint64_t generation) {
  deps_.executor->spawn(run_task(shared_from_this(), std::move(version), std::move(cancel), generation));
}

bool ClientTransferSegmentPrepareController::should_exit(const std::atomic<bool>& cancel,
                                                         std::uint64_t generation) const {
  return cancel.load(std::memory_order_acquire) || !deps_.poller.is_running() ||
         !backend_ready_.load(std::memory_order_acquire) || generation_.load(std::memory_order_acquire) != generation;
}

Task<void> ClientTransferSegmentPrepareController::run_task(std::shared_ptr<ClientTransferSegmentPrepareController> self,
                                                            TransferPeerVersion version,
                                                            std::shared_ptr<std::atomic<bool>> cancel,
                                                            std::uint64_t generation) {
  const auto waiter = self->deps_.poller.waiter();
  const auto stopping = [&] { return cancel->load(std::memory_order_acquire) || !self->deps_.poller.is_running(); };
  while (!self->should_exit(*cancel, generation)) {
    auto attempt = co_await self->ensure_transfer_segment_peer_ready(version);
    if (attempt || self->should_exit(*cancel, generation)) break;
    if (attempt.error().requests_restart()) {
      self->deps_.actor.request_reconcile(
          fmt::format("transfer segment prepare failed for peer {}: {}", version.peer_id(), attempt.error()));
      break;
    }
    VARNOK_EVENT(Level::Warn, kLogTarget,
                 VARNOK_FIELDS(kv("peer", version.peer_id()), kv("peer_start_time", version.peer_start_time()),
                               kv("peer_backend_epoch", version.peer_backend_epoch),
                               kv("err", attempt.error().display())),
                 "transfer segment prepare failed; retrying");
    if (stopping()) break;
    auto woke = co_await (waiter.wait() || vf::sleep_for(kPrepareRetryDelay));
    if (woke.index() == 0 || stopping()) break;
  }
  std::lock_guard lock(self->tasks_mu_);
  const auto it = self->tasks_.find(version);
  if (it != self->tasks_.end() && it->second.cancel == cancel) self->tasks_.erase(it);
}

Task<EngineResult<>> ClientTransferSegmentPrepareController::ensure_transfer_segment_peer_ready(
    const TransferPeerVersion& version) {
  const std::string& peer = version.peer_id();
  const auto member = deps_.runtime->cluster().get_member_info_cached(peer);
  if (!member) {
    co_return std::unexpected(TransferEngineError::open_peer_segment_failed(peer, "peer not found in ClusterManager cache"));
  }
  if (member->node_start_time != version.peer_start_time()) {
    co_return std::unexpected(TransferEngineError::open_peer_segment_failed(
        peer, fmt::format("peer generation changed before segment prepare (expected_start_time={}, actual_start_time={})",
                          version.peer_start_time(), member->node_start_time)));
  }
  const auto epoch = transfer::transfer_backend_epoch_from_metadata(member->metadata);
  if (epoch != version.peer_backend_epoch) {
    co_return std::unexpected(TransferEngineError::open_peer_segment_failed(
        peer, fmt::format("peer transfer backend epoch changed before segment prepare (expected_backend_epoch={}, "
                          "actual_backend_epoch={})",
                          version.peer_backend_epoch, optional_debug(epoch))));
  }
  std::shared_ptr<TransferBackendInner> backend;
  {
    auto guard = co_await deps_.slot->lock->read();
    if (deps_.slot->slot.state == SlotState::Ready) backend = deps_.slot->slot.backend;
  }
  if (!backend) {
    co_return std::unexpected(TransferEngineError::backend_restarting(
        fmt::format("transfer backend unavailable during segment prepare for peer {}", peer)));
  }
  co_return co_await prepare_peer(std::move(backend), version);
}

Task<EngineResult<>> ClientTransferSegmentPrepareController::prepare_peer(std::shared_ptr<TransferBackendInner> backend,
                                                                          const TransferPeerVersion& version) {
  const std::string& peer = version.peer_id();
  const auto matches = [&](const std::optional<OpenedSegment>& opened) {
    return opened && opened->peer_start_time == version.peer_start_time() &&
           opened->peer_backend_epoch == version.peer_backend_epoch;
  };
  auto entry = segments_->get_or_insert_entry(peer);
  if (!segments_->is_degraded(peer)) {
    auto guard = co_await entry->lock->read();
    if (matches(entry->opened)) co_return EngineResult<>{};
  }
  if (!segments_->is_ready_version(version)) {
    auto fetched = co_await deps_.runtime->cluster().fetch_transfer_ready_for_member(peer);
    if (!fetched) {
      co_return std::unexpected(
          TransferEngineError::open_peer_segment_failed(peer, fmt::format("fetch transfer_ready failed: {}", fetched.error())));
    }
    if (!*fetched) {
      segments_->forget_ready_version(peer);
      co_return std::unexpected(TransferEngineError::open_peer_segment_failed(peer, "peer transfer not ready"));
    }
    const auto& record = **fetched;
    if (static_cast<std::int64_t>(record.node_start_time) != version.peer_start_time() ||
        record.backend_epoch != version.peer_backend_epoch) {
      co_return std::unexpected(TransferEngineError::open_peer_segment_failed(
          peer, fmt::format("peer transfer_ready is stale (member_start_time={}, ready_start_time={}, "
                            "member_backend_epoch={}, ready_backend_epoch={})",
                            version.peer_start_time(), record.node_start_time, version.peer_backend_epoch,
                            record.backend_epoch)));
    }
    segments_->set_ready_version(version);
  }
  auto guard = co_await entry->lock->write();
  if (matches(entry->opened) && !segments_->is_degraded(peer)) co_return EngineResult<>{};
  entry->opened.reset();
  auto opened = co_await backend->open_peer_segment(peer);
  if (!opened) {
    if (!opened.error().requests_restart()) segments_->set_degraded(peer, true);
    co_return std::unexpected(std::move(opened.error()));
  }
  const std::uint64_t token = next_open_segment_token();
  segments_->set_degraded(peer, false);
  entry->opened = OpenedSegment{token, version.peer_start_time(), version.peer_backend_epoch, *opened};
  VARNOK_INFO(kLogTarget, "opened/prepared peer for node, peer_id={}, token={}, peer_start_time={}, peer_backend_epoch={}",
              peer, token, version.peer_start_time(), version.peer_backend_epoch);
  co_return EngineResult<>{};
}

}  // namespace communication_core::transfer_engine
