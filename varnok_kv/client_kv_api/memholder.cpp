#include "varnok_kv/client_kv_api/memholder.h"

#include <chrono>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "varnok_framework/runtime.h"
#include "varnok_kv/client_kv_api/views.h"
#include "varnok_kv/master/calls.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::memholder {

namespace {

namespace msg = master_kv_router::msg_pack;
constexpr std::string_view kLog = "varnok_kv::memholder";
constexpr std::string_view kTarget = "current_master";
constexpr auto kGatherWindow = std::chrono::milliseconds(10);
constexpr auto kRetryDelay = std::chrono::milliseconds(200);

}  // namespace

// ---- OwnerDeleteAckMemMgr ---------------------------------------------------------------------------

void OwnerDeleteAckMemMgr::track(DeleteAckItem item) {
  {
    std::lock_guard lock(mu_);
    auto entry = std::make_pair(item.key, item.holder_id);
    items_.insert_or_assign(std::move(entry), std::move(item));
  }
  tracked_.notify_one();
}

std::vector<DeleteAckItem> OwnerDeleteAckMemMgr::pending() const {
  std::lock_guard lock(mu_);
  std::vector<DeleteAckItem> out;
  out.reserve(items_.size());
  for (const auto& [entry, item] : items_) out.push_back(item);
  return out;
}

std::size_t OwnerDeleteAckMemMgr::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

void OwnerDeleteAckMemMgr::remove(const std::vector<DeleteAckItem>& acked) {
  std::lock_guard lock(mu_);
  for (const auto& item : acked) items_.erase(std::make_pair(item.key, item.holder_id));
}

Task<std::expected<void, std::string>> OwnerDeleteAckMemMgr::send_delete_tasks(
    varnok_davad::p2p::P2pModule& p2p, const varnok_davad::cluster::ClusterManager& cluster,
    std::vector<DeleteAckItem> batch) {
  std::set<std::pair<std::string, std::uint64_t>> seen;
  std::vector<DeleteAckItem> items;
  for (auto& item : batch) {
    if (seen.emplace(item.key, item.holder_id).second) items.push_back(std::move(item));
  }
  if (items.empty()) co_return std::expected<void, std::string>{};
  auto finding = cluster.find_or_wait_master_node();
  auto master = co_await std::move(finding);
  if (!master) co_return std::unexpected(fmt::format("{}", KvError(master.error())));
  msg::BatchDeleteAckReq req;
  req.items = items;
  auto calling = master_calls::call(p2p, std::move(*master), std::move(req), master_calls::kBatchDeleteAck);
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(answer.error().debug());
  const auto& resp = answer->serialize_part;
  if (resp.code != 0) co_return std::unexpected(fmt::format("code={} error={}", resp.code, resp.error_json));
  remove(items);
  co_return std::expected<void, std::string>{};
}

// ---- releases ---------------------------------------------------------------------------------------

void OwnerReleaseAck::acknowledge(const std::string& key, std::uint64_t holder_id) const {
  if (!poller_.is_running()) {
    VARNOK_DEBUG(kLog, "framework stopped; skipping release ack of key={} holder_id={}", key, holder_id);
    return;
  }
  mgr_->track(item(key, holder_id));
}

MemoryInfo::~MemoryInfo() {
  if (claim_ack()) ack_->acknowledge(key_, holder_id_);
}

AllMemholderRefCount::~AllMemholderRefCount() {
  VARNOK_DEBUG(kLog, "AllMemholderRefCount dropped: no user memholder of this owner is alive");
  released_->notify_one();
}

// ---- the batcher ------------------------------------------------------------------------------------

Task<void> owner_delete_ack_batch(client_kv_api::ClientKvApiView view, std::shared_ptr<OwnerDeleteAckMemMgr> mgr) {
  using namespace boost::asio::experimental::awaitable_operators;
  const varnok_framework::ShutdownWaiter waiter = view.register_shutdown_waiter();
  const varnok_framework::ShutdownPoller poller = view.register_shutdown_poller();
  for (;;) {
    auto stopped = waiter.wait();
    auto woke = mgr->tracked();
    auto first = co_await (std::move(stopped) || std::move(woke));
    if (first.index() == 0) break;
    co_await varnok_framework::sleep_for(kGatherWindow);
    for (;;) {
      auto p2p = view.p2p_module();
      auto cluster = view.cluster_manager();
      auto sending = mgr->send_delete_tasks(*p2p, *cluster, mgr->pending());
      auto sent = co_await std::move(sending);
      if (sent) break;
      if (!poller.is_running()) {
        VARNOK_INFO(kLog, "Stop delete retry because framework is shutting down: {}", kTarget);
        co_return;
      }
      VARNOK_WARN(kLog, "Delete delivery failed for target {}: {}. Retrying after {} ms", kTarget, sent.error(),
                  kRetryDelay.count());
      auto halted = waiter.wait();
      auto pause = varnok_framework::sleep_for(kRetryDelay);
      auto resumed = co_await (std::move(halted) || std::move(pause));
      if (resumed.index() == 0) {
        VARNOK_INFO(kLog, "Stop delete retry because framework is shutting down: {}", kTarget);
        co_return;
      }
    }
  }
  VARNOK_INFO(kLog, "owner delete-ack batcher stopping due to framework shutdown");
}

}  // namespace varnok_kv::memholder
