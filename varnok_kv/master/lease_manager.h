// MasterLeaseManager: the KV master's module for client leases. It grants leases (TTL at least
// 90 s), renews them on keepalive, lets PUT done attach keys, and runs "lease_cleanup_task", which
// expires the leases nobody renewed and deletes the keys still attached to them at the version
// they were attached with. Leases end only by expiry.
//
// The cleanup task sleeps until the earliest due time in a min-heap of (due time, lease id);
// renewals push a new entry and leave the old one to be recognised as stale when it comes due.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <utility>
#include <vector>

#include "varnok_davad/rpc.h"
#include "varnok_framework/logical_module.h"
#include "varnok_framework/sync.h"
#include "varnok_kv/error/kv_error.h"
#include "varnok_kv/master/view_slot.h"
#include "varnok_kv/master/lease.h"
#include "varnok_kv/master/views.h"

namespace varnok_kv::master_lease_manager {

using varnok_framework::Task;

inline constexpr std::uint64_t MIN_CLIENT_TTL_SECONDS = 90;

class MasterLeaseManager final : public varnok_framework::LogicalModule<MasterLeaseManagerView, KvError>,
                                 public std::enable_shared_from_this<MasterLeaseManager> {
 public:
  // The construct step.
  static std::shared_ptr<MasterLeaseManager> construct();
  MasterLeaseManager();
  ~MasterLeaseManager() override;

  void attach_view(MasterLeaseManagerView view) override;
  const MasterLeaseManagerView& view() const;
  // The init step: the receivers of 5001 and 5003, then the cleanup task.
  Task<std::expected<void, KvError>> init2_for_init_dag();
  Task<void> register_rpc_handlers();
  // Waits for the cleanup task, which ends once the framework stopped its shutdown pollers.
  Task<HookResult> shutdown() override;

  // Answers of the two requests.
  msg_pack::AllocateClientLeaseResp handle_allocate_client_lease(const msg_pack::AllocateClientLeaseReq& req);
  msg_pack::ClientLeaseKeepaliveResp handle_client_lease_keepalive(const msg_pack::ClientLeaseKeepaliveReq& req);

  std::uint64_t grant_lease_unchecked(std::uint64_t ttl_seconds);
  std::expected<void, KvError> client_lease_keepalive(std::uint64_t lease_id, std::optional<std::uint64_t> custom_ttl);
  std::expected<void, KvError> attach_key(const std::string& key, std::uint64_t lease_id, PutId put_id);
  std::optional<std::uint64_t> lease_expiration_time(std::uint64_t lease_id) const;
  std::size_t lease_count() const { return leases_.size(); }
  std::size_t cleanup_heap_size() const;

  // Expires one lease and deletes its unchanged keys through the router.
  static std::expected<void, KvError> cleanup_single_lease_static(const MasterLeaseManagerView& view,
                                                                  std::uint64_t lease_id);
  // One pass of the cleanup task over the due heap entries; the number of leases cleaned.
  std::uint32_t run_cleanup_pass(std::uint64_t now_ms);
  // How long the task sleeps after a pass that read `now_ms`.
  std::chrono::milliseconds next_wait(std::uint64_t now_ms) const;

 private:
  using HeapEntry = std::pair<std::uint64_t, std::uint64_t>;  // (due time, lease id)
  void push_to_cleanup_heap(std::uint64_t lease_id);
  static Task<void> cleanup_task(MasterLeaseManagerView view);

  varnok_util::ShardedMap<std::uint64_t, std::shared_ptr<Lease>> leases_;
  master::ViewSlot<MasterLeaseManagerView> view_;
  std::atomic<std::uint64_t> next_lease_id_{1};
  std::mutex cleanup_task_mu_;
  std::optional<varnok_framework::JoinHandle<void>> cleanup_task_;
  mutable std::mutex heap_mu_;
  std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<>> cleanup_heap_;
  varnok_framework::Notify cleanup_notify_;
};

}  // namespace varnok_kv::master_lease_manager
