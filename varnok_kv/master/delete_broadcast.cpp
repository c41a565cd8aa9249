// The delete broadcast and the per-target delivery workers.
#include <set>
#include <unordered_map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "varnok_davad/cluster_manager.h"
#include "varnok_kv/master/calls.h"
#include "varnok_kv/master/delete.h"
#include "varnok_kv/master/router.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::master_kv_router {

namespace {

constexpr std::string_view kLog = "varnok_kv::master_kv_router::delete";
using namespace std::chrono_literals;

constexpr std::size_t kWorkerQueue = 1000;
constexpr auto kBatchWindow = 1s;
constexpr auto kRetryDelay = 1000ms;
constexpr master_calls::CallShape kBatchDeleteCall{1, 60s};

MemberLookup member_lookup(const MasterKvRouterView& view) {
  return [cluster = view.cluster_manager()](std::string_view id) { return cluster->get_member_info_cached(id); };
}

bool target_alive(const MasterKvRouterView& view, const DeleteTargetMember& target) {
  auto member = view.cluster_manager()->get_member_info_cached(target.member_id);
  return member && member->node_start_time == target.generation;
}

// Gathers items for the batch window after the first; false once the queue closed or shutdown came.
Task<bool> gather(varnok_framework::Receiver<DeleteKeyInfo>& rx, const varnok_framework::ShutdownWaiter& waiter,
                  std::vector<DeleteKeyInfo>& batch) {
  using namespace boost::asio::experimental::awaitable_operators;
  {
    auto stopped = waiter.wait();
    auto first = rx.recv();
    auto got = co_await (std::move(stopped) || std::move(first));
    if (got.index() == 0) co_return false;
    auto item = std::get<1>(std::move(got));
    if (!item || std::holds_alternative<DeleteStop>(*item)) co_return false;
    batch.push_back(std::move(*item));
  }
  const auto until = std::chrono::steady_clock::now() + kBatchWindow;
  for (;;) {
    auto window = varnok_framework::sleep_for(until - std::chrono::steady_clock::now());
    auto next = rx.recv();
    auto got = co_await (std::move(window) || std::move(next));
    if (got.index() == 0) co_return true;
    auto item = std::get<1>(std::move(got));
    if (!item || std::holds_alternative<DeleteStop>(*item)) co_return !batch.empty();
    batch.push_back(std::move(*item));
  }
}

Task<void> target_worker(MasterKvRouterView view, DeleteTargetMember target,
                         varnok_framework::Receiver<DeleteKeyInfo> rx) {
  using namespace boost::asio::experimental::awaitable_operators;
  VARNOK_DEBUG(kLog, "Start master delete worker for target {}", target);
  const varnok_framework::ShutdownWaiter waiter = view.delete_shutdown_waiter();
  const varnok_framework::ShutdownPoller poller = view.delete_shutdown_poller();
  for (;;) {
    std::vector<DeleteKeyInfo> batch;
    const bool more = co_await gather(rx, waiter, batch);
    while (!batch.empty()) {
      auto delivered = co_await send_delete_tasks(view, target, batch);
      if (delivered) break;
      if (!poller.is_running()) {
        VARNOK_INFO(kLog, "Stop delete retry because framework is shutting down: {}", target);
        co_return;
      }
      if (!target_alive(view, target)) {
        VARNOK_INFO(kLog, "Stop delete retry because target generation left cluster: {}", target);
        co_return;
      }
      VARNOK_WARN(kLog, "Delete delivery failed for target {}: {}. Retrying after {} ms", target, delivered.error(),
                  kRetryDelay.count());
      auto stopped = waiter.wait();
      auto pause = varnok_framework::sleep_for(kRetryDelay);
      auto woke = co_await (std::move(stopped) || std::move(pause));
      if (woke.index() == 0) {
        VARNOK_INFO(kLog, "Stop delete retry because framework is shutting down: {}", target);
        co_return;
      }
    }
    if (!more) {
      if (!poller.is_running()) VARNOK_INFO(kLog, "delete target worker stopping due to framework shutdown: {}", target);
      co_return;
    }
  }
}

// Sends one item to its target's worker, replacing a worker that ended while the target lives.
Task<void> dispatch(const MasterKvRouterView& view,
                    std::unordered_map<DeleteTargetMember, varnok_framework::Sender<DeleteKeyInfo>, DeleteTargetMemberHash>&
                        workers,
                    const DeleteTargetMember& target, const DeleteKeyInfo& item) {
  for (;;) {
    auto it = workers.find(target);
    if (it == workers.end()) it = workers.emplace(target, spawn_target_worker(view, target)).first;
    const auto sender = it->second;
    DeleteKeyInfo copy = item;
    auto sent = co_await sender.send(std::move(copy));
    if (sent) co_return;
    workers.erase(target);
    if (!target_alive(view, target)) {
      VARNOK_DEBUG(kLog, "Skip delete dispatch because target generation is no longer alive: {}", target);
      co_return;
    }
  }
}

Task<void> delete_broadcast(MasterKvRouterView view, varnok_framework::Receiver<DeleteKeyInfo> rx) {
  using namespace boost::asio::experimental::awaitable_operators;
  VARNOK_INFO(kLog, "Starting delete broadcast task");
  const varnok_framework::ShutdownWaiter waiter = view.delete_shutdown_waiter();
  const MemberLookup lookup = member_lookup(view);
  std::unordered_map<DeleteTargetMember, varnok_framework::Sender<DeleteKeyInfo>, DeleteTargetMemberHash> workers;
  for (;;) {
    auto stopped = waiter.wait();
    auto next = rx.recv();
    auto got = co_await (std::move(stopped) || std::move(next));
    if (got.index() == 0) {
      VARNOK_INFO(kLog, "delete submit actor stopping due to framework shutdown");
      break;
    }
    auto item = std::get<1>(std::move(got));
    if (!item) break;
    if (std::holds_alternative<DeleteStop>(*item)) {
      for (const auto& [target, sender] : workers) {
        auto stop = DeleteKeyInfo(DeleteStop{});
        (void)co_await sender.send(std::move(stop));
      }
      break;
    }
    const auto& key_item = std::get<DeleteKey>(*item);
    for (const auto& target : MasterOwnerMemMgr::collect_delete_targets(lookup, *key_item.route)) {
      co_await dispatch(view, workers, target, *item);
    }
  }
  workers.clear();
  VARNOK_INFO(kLog, "Delete broadcast task ended");
}

}  // namespace

msg_pack::BatchDeleteClientKvMetaCacheReq delete_batch_request(const DeleteTargetMember& target,
                                                               const std::vector<DeleteKeyInfo>& items) {
  msg_pack::BatchDeleteClientKvMetaCacheReq req;
  std::set<std::tuple<std::string, std::uint64_t, std::uint32_t>> seen;
  for (const auto& item : items) {
    const auto* key_item = std::get_if<DeleteKey>(&item);
    if (key_item == nullptr) continue;
    bool live = false;
    key_item->route->for_each_replica([&](const std::string& node, const KvNodeReplicas& replicas) {
      if (node == target.member_id && replicas.memory && !master_seg_manager::is_tombed(replicas.tomb_tag)) live = true;
    });
    const PutId put_id = key_item->route->put_id();
    if (live && seen.emplace(key_item->key, put_id.millis, put_id.counter).second) {
      req.items.push_back(msg_pack::DeleteClientKvMetaCacheItem{key_item->key, put_id});
    }
  }
  return req;
}

Task<std::expected<void, std::string>> send_delete_tasks(MasterKvRouterView view, DeleteTargetMember target,
                                                         std::vector<DeleteKeyInfo> items) {
  auto req = delete_batch_request(target, items);
  if (req.items.empty()) co_return std::expected<void, std::string>{};
  auto p2p = view.p2p_module();
  p2p->register_rpc_response_msg_id(msg_pack::BatchDeleteClientKvMetaCacheResp::kMsgId);
  auto answer = co_await master_calls::call(*p2p, target.member_id, std::move(req), kBatchDeleteCall);
  if (!answer) co_return std::unexpected(answer.error().debug());
  if (answer->serialize_part.code != 0) {
    co_return std::unexpected(fmt::format("code={} error={}", answer->serialize_part.code, answer->serialize_part.error_json));
  }
  co_return std::expected<void, std::string>{};
}

varnok_framework::Sender<DeleteKeyInfo> spawn_target_worker(const MasterKvRouterView& view,
                                                            const DeleteTargetMember& target) {
  auto [tx, rx] = varnok_framework::mpsc_bounded<DeleteKeyInfo>(kWorkerQueue);
  view.spawn("memholder_mgmt_delete_master_target_worker", target_worker(view, target, std::move(rx)));
  return std::move(tx);
}

void spawn_delete_broadcast(const MasterKvRouterView& view, varnok_framework::Receiver<DeleteKeyInfo> rx) {
  view.spawn("delete_broadcast", delete_broadcast(view, std::move(rx)));
}

}  // namespace varnok_kv::master_kv_router
