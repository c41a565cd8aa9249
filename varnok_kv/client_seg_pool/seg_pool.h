// ClientSegPool: the owner client's module that owns its CPU segment ("mmap.file" in the
// shared-memory directory, mapped read-write and read-only), lends guarded ranges of it, answers
// the master's segment registration, publishes "shared.json" once per process for external clients,
// resolves side-transfer lanes and, in a side-transfer worker, attaches the owner's segment and
// publishes the worker's peer file.
//
// The mapping sits behind one fair asynchronous read-write lock. Guards and copies are readers and
// hold their permit only while bytes move; the writers are the init3 step (while it registers the
// segment with the transfer engine) and the shutdown, which empties the slot for good. A guard kept
// alive stalls the shutdown, so every path drops its guard when its transfer ends. Once the lock
// has a writer waiting, later readers queue behind it.
//
// Life: construct (create or attach and map; never suspends), attach_view, init2 (the registration
// and lane handlers, the share-group binding), init3 (the segment registered with the transfer
// engine; a worker's peer file), shutdown (the worker's peer file removed, the wait for user memory
// holders, the segment unregistered and its file closed). The mappings, "mmap.file" and
// "shared.json" stay until the process ends or the next owner run replaces them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varnok_davad_contract/membership/cluster_member.h"
#include "varnok_framework/bytes.h"
#include "varnok_framework/sync.h"
#include "varnok_kv/client_seg_pool/messages.h"
#include "varnok_kv/client_seg_pool/segment_mapping.h"
#include "varnok_kv/client_seg_pool/shared_json.h"
#include "varnok_kv/client_seg_pool/views.h"
#include "varnok_kv/error/kv_error.h"
#include "varnok_kv/master/messages.h"

namespace varnok_kv::client_seg_pool {

using varnok_davad_contract::ClusterMember;
using varnok_framework::Bytes;
using varnok_framework::Task;
template <class T = void>
using KvResult = std::expected<T, KvError>;

struct ClientSegPoolNewArg {
  // A side-transfer worker's copy of its owner's "shared.json": the worker attaches that segment.
  std::optional<SharedJsonMeta> bootstrap_shared_json;
  std::string share_mem_path;
  std::vector<std::string> large_file_paths;
  std::string cluster_name;
  std::vector<std::string> etcd_addresses;
  // The transfer-RPC fast-path readiness gate; off when absent.
  std::optional<std::chrono::seconds> transfer_rpc_fast_path_ready_timeout;
  std::uint64_t dram = 0;  // the segment length; 0: no CPU segment
  bool is_side_transfer_worker = false;
  SharedFileAccess shared_file_access = SharedFileAccess::Owner;
};

// The mapping slot: the segment's record, none without CPU memory and after the shutdown.
struct CpuMemSlot {
  const std::shared_ptr<varnok_framework::RwLock> lock = std::make_shared<varnok_framework::RwLock>();
  std::unique_ptr<ClientMappedMem> mem;  // read and written under `lock`
};

// A held reader permit of the slot: the mapping it shows stays in place until the guard goes. It
// owns its references, so it moves between tasks and outlives any borrow of the pool.
class ClientCpuMemReadGuard {
 public:
  ClientCpuMemReadGuard(ClientCpuMemReadGuard&&) noexcept = default;
  ClientCpuMemReadGuard& operator=(ClientCpuMemReadGuard&&) noexcept = default;

  const ClientMappedMem& operator*() const;
  const ClientMappedMem* operator->() const { return &**this; }

 private:
  friend class ClientSegPool;
  ClientCpuMemReadGuard(std::shared_ptr<const CpuMemSlot> slot, varnok_framework::ReadGuard permit)
      : slot_(std::move(slot)), permit_(std::move(permit)) {}

  std::shared_ptr<const CpuMemSlot> slot_;
  varnok_framework::ReadGuard permit_;
};

class ClientSegPool final : public varnok_framework::LogicalModule<ClientSegPoolView, KvError>,
                            public std::enable_shared_from_this<ClientSegPool> {
 public:
  // The construct step (see the top of this file); failures are SharedMemError::MappingFailed.
  static Task<KvResult<std::shared_ptr<ClientSegPool>>> construct(ClientSegPoolNewArg arg);

  // Panics "ClientSegPool view attached twice" on a second call.
  void attach_view(ClientSegPoolView view) override;
  // Panics before attach_view.
  const ClientSegPoolView& view() const;

  Task<KvResult<>> init2_for_init_dag();
  Task<KvResult<>> init3_for_init_dag();
  Task<HookResult> shutdown() override;

  // ---- guards -------------------------------------------------------------------------------------
  // ApiError::SegmentNotMounted when the slot is empty.
  Task<KvResult<ClientCpuMemReadGuard>> cpu_mem_read_guard() const;
  // The guard once [addr, addr + len) lies wholly in the read-write view, or (when not writable)
  // wholly in the read-only view; otherwise SharedMemError::InvalidAddress naming `addr`.
  Task<KvResult<ClientCpuMemReadGuard>> guard_mapped_range(std::uint64_t addr, std::uint64_t len, bool writable) const;
  Task<KvResult<ClientCpuMemReadGuard>> guard_readable_range(std::uint64_t addr, std::uint64_t len) const {
    return guard_mapped_range(addr, len, false);
  }
  Task<KvResult<ClientCpuMemReadGuard>> guard_writable_range(std::uint64_t addr, std::uint64_t len) const {
    return guard_mapped_range(addr, len, true);
  }
  Task<KvResult<ClientCpuMemReadGuard>> get_guard_of_address(std::uint64_t addr) const {
    return guard_mapped_range(addr, 1, false);
  }
  // Copies into the read-write view only, under a reader permit held for the copy. Text errors.
  Task<std::expected<void, std::string>> copy_into_segment(std::uint64_t target_addr,
                                                           std::span<const std::byte> payload) const;
  // A snapshot of `len` bytes from either view, taken under a reader permit.
  Task<std::expected<Bytes, std::string>> read_from_segment(std::uint64_t src_addr, std::uint64_t len) const;

  // ---- registration and "shared.json" --------------------------------------------------------------
  // The answer to the master's registration request for the run `expected_start_time`: the single
  // segment "cpu:0" (and, after it, one publication task), or the error answer.
  Task<master_seg_manager::msg_pack::RequestSegmentRegistrationResp> answer_segment_registration(
      std::uint64_t expected_start_time);
  // Writes "shared.json" once per process; success without writing in a side-transfer worker, once
  // written, or without CPU memory.
  Task<KvResult<>> notify_external_ready();
  // Waits (polling every 200 ms) until the transfer-RPC fast path to every eligible owner is ready;
  // ApiError::Unknown once the time-out passes. Passes at once when no time-out is configured and
  // in a side-transfer worker.
  Task<KvResult<>> wait_required_transfer_rpc_fast_path_ready() const;
  std::vector<ClusterMember> transfer_rpc_fast_path_eligible_members() const;
  std::string format_transfer_rpc_fast_path_pending_details(const std::vector<ClusterMember>& members) const;

  // ---- side-transfer lanes -------------------------------------------------------------------------
  // A worker's peer file (nothing to do for an owner).
  Task<KvResult<>> publish_side_transfer_peer() const;
  ResolveSideTransferLaneResp handle_resolve_side_transfer_lane_request(std::uint16_t lane_idx) const;

  const std::string& share_mem_path() const { return share_mem_path_; }
  bool is_side_transfer_worker() const { return is_side_transfer_worker_; }
  const std::shared_ptr<CpuMemSlot>& cpu_allocated_mem() const { return cpu_allocated_mem_; }

  explicit ClientSegPool(ClientSegPoolNewArg arg, std::unique_ptr<ClientMappedMem> mem);

 private:
  Task<KvResult<>> publish_shared_json();
  Task<KvResult<>> unregister();

  const std::string share_mem_path_;
  const std::vector<std::string> large_file_paths_;
  const std::string cluster_name_;
  const std::vector<std::string> etcd_addresses_;
  const std::optional<std::pair<std::string, std::int64_t>> side_transfer_owner_;  // (owner id, its start time)
  const std::optional<std::chrono::seconds> transfer_rpc_fast_path_ready_timeout_;
  const bool is_side_transfer_worker_;
  const SharedFileAccess shared_file_access_;
  const std::shared_ptr<CpuMemSlot> cpu_allocated_mem_ = std::make_shared<CpuMemSlot>();
  varnok_framework::OnceCell<ClientSegPoolView> view_;
  std::atomic<bool> external_ready_notified_{false};
  // One publication of "shared.json" at a time, so that it is written once.
  const std::shared_ptr<varnok_framework::AsyncMutex> publishing_ = std::make_shared<varnok_framework::AsyncMutex>();
};

}  // namespace varnok_kv::client_seg_pool
