#include "varnok_kv/client_seg_pool/seg_pool.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "varnok_framework/panic.h"
#include "varnok_framework/runtime.h"
#include "varnok_kv/client_seg_pool/side_transfer.h"
#include "varnok_kv/client_transfer_engine/client_transfer_engine.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::client_seg_pool {

namespace {

constexpr std::string_view kLog = "varnok_kv::client_seg_pool";
constexpr std::string_view kNotMounted = "cpu_allocated_mem is None; segment is not mounted";
constexpr auto kMemHolderRecheck = std::chrono::seconds(3);

std::uint64_t saturated_end(std::uint64_t a, std::uint64_t b) {
  return checked_end(a, b).value_or(std::numeric_limits<std::uint64_t>::max());
}

// Why [addr, addr + len) may not be guarded, or nothing.
std::optional<std::string> mapped_range_refusal(const ClientMappedMem& mem, std::uint64_t addr, std::uint64_t len,
                                                bool writable) {
  const std::string_view what = writable ? "writable" : "readable";
  const auto end = checked_end(addr, len);
  if (!end) return fmt::format("local {} range overflow: addr={:#x}, len={}", what, addr, len);
  const auto rw_end = checked_end(mem.rw_base(), mem.len());
  if (!rw_end) return fmt::format("local RW segment range overflow: base={:#x}, len={}", mem.rw_base(), mem.len());
  const auto ro_end = checked_end(mem.ro_base(), mem.len());
  if (!ro_end) return fmt::format("local RO segment range overflow: base={:#x}, len={}", mem.ro_base(), mem.len());
  const bool in_rw = addr >= mem.rw_base() && *end <= *rw_end;
  const bool in_ro = addr >= mem.ro_base() && *end <= *ro_end;
  if (in_rw || (!writable && in_ro)) return std::nullopt;
  return fmt::format("local {} range [{:#x},{:#x}) is outside segment mappings: rw=[{:#x},{:#x}), ro=[{:#x},{:#x})",
                     what, addr, *end, mem.rw_base(), *rw_end, mem.ro_base(), *ro_end);
}

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

const ClientMappedMem& ClientCpuMemReadGuard::operator*() const {
  if (!slot_->mem) varnok_framework::panic("ClientCpuMemReadGuard requires cpu_allocated_mem to be Some");
  return *slot_->mem;
}

ClientSegPool::ClientSegPool(ClientSegPoolNewArg arg, std::unique_ptr<ClientMappedMem> mem)
    : share_mem_path_(std::move(arg.share_mem_path)),
      large_file_paths_(std::move(arg.large_file_paths)),
      cluster_name_(std::move(arg.cluster_name)),
      etcd_addresses_(std::move(arg.etcd_addresses)),
      side_transfer_owner_(arg.bootstrap_shared_json ? std::optional(std::pair(arg.bootstrap_shared_json->owner_id,
                                                                               arg.bootstrap_shared_json->node_start_time))
                                                     : std::nullopt),
      transfer_rpc_fast_path_ready_timeout_(arg.transfer_rpc_fast_path_ready_timeout),
      is_side_transfer_worker_(arg.is_side_transfer_worker),
      shared_file_access_(arg.shared_file_access) {
  cpu_allocated_mem_->mem = std::move(mem);
}

Task<KvResult<std::shared_ptr<ClientSegPool>>> ClientSegPool::construct(ClientSegPoolNewArg arg) {
  VARNOK_INFO(kLog, "Constructing ClientSegPool in Client mode with share_mem_path: {}", arg.share_mem_path);
  std::unique_ptr<ClientMappedMem> mem;
  if (arg.bootstrap_shared_json) {
    const std::uint64_t len = arg.bootstrap_shared_json->segment_len;
    VARNOK_INFO(kLog, "Attaching existing shared memory for side-transfer worker: path={}, len={}", arg.share_mem_path, len);
    auto attached = ClientMappedMem::attach(arg.share_mem_path, len);
    if (!attached) co_return std::unexpected(std::move(attached.error()));
    mem = std::move(*attached);
  } else if (arg.dram > 0) {
    VARNOK_INFO(kLog, "==============================");
    VARNOK_DEBUG(kLog, "allocating dram memory: {}", arg.dram);
    if (!arg.share_mem_path.empty()) {
      VARNOK_INFO(kLog, "Using share_mem_path: {} for memory-mapped file", arg.share_mem_path);
    }
    auto created = ClientMappedMem::create(arg.share_mem_path, arg.dram, arg.shared_file_access);
    if (!created) co_return std::unexpected(std::move(created.error()));
    mem = std::move(*created);
  }
  co_return std::make_shared<ClientSegPool>(std::move(arg), std::move(mem));
}

void ClientSegPool::attach_view(ClientSegPoolView view) {
  if (!view_.set(std::move(view))) varnok_framework::panic("ClientSegPool view attached twice");
}

const ClientSegPoolView& ClientSegPool::view() const {
  const ClientSegPoolView* view = view_.get();
  if (view == nullptr) varnok_framework::panic("ClientSegPool view accessed before attach_view");
  return *view;
}

// ---- guards ---------------------------------------------------------------------------------------

Task<KvResult<ClientCpuMemReadGuard>> ClientSegPool::cpu_mem_read_guard() const {
  std::shared_ptr<const CpuMemSlot> slot = cpu_allocated_mem_;
  auto permit = co_await slot->lock->read();
  if (!slot->mem) co_return std::unexpected(KvError(ApiError::SegmentNotMounted{std::string(kNotMounted)}));
  co_return ClientCpuMemReadGuard(std::move(slot), std::move(permit));
}

Task<KvResult<ClientCpuMemReadGuard>> ClientSegPool::guard_mapped_range(std::uint64_t addr, std::uint64_t len,
                                                                       bool writable) const {
  auto guard = co_await cpu_mem_read_guard();
  if (!guard) co_return std::move(guard);
  if (auto refusal = mapped_range_refusal(**guard, addr, len, writable)) {
    co_return std::unexpected(KvError(SharedMemError::InvalidAddress{addr, std::move(*refusal)}));
  }
  co_return std::move(guard);
}

Task<std::expected<void, std::string>> ClientSegPool::copy_into_segment(std::uint64_t target_addr,
                                                                       std::span<const std::byte> payload) const {
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<const CpuMemSlot> slot = cpu_allocated_mem_;
  auto permit = co_await slot->lock->read();
  if (!slot->mem) co_return std::unexpected(std::string(kNotMounted));
  const ClientMappedMem& mem = *slot->mem;
  if (auto valid = mem.validate_layout("copy_into_segment"); !valid) co_return std::unexpected(std::move(valid.error()));
  if (!range_inside(target_addr, payload.size(), mem.rw_base(), mem.len())) {
    co_return std::unexpected(fmt::format("target_addr range not in local RW segment: target_addr={:#x}, len={}, rw=[{:#x},{:#x})",
                                          target_addr, payload.size(), mem.rw_base(), saturated_end(mem.rw_base(), mem.len())));
  }
  if (!payload.empty()) std::memcpy(reinterpret_cast<void*>(target_addr), payload.data(), payload.size());
  VARNOK_DEBUG(kLog, "copy_into_segment timing: target_addr={:#x} payload_len={} elapsed_us={}", target_addr,
               payload.size(),
               std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  co_return std::expected<void, std::string>{};
}

Task<std::expected<Bytes, std::string>> ClientSegPool::read_from_segment(std::uint64_t src_addr, std::uint64_t len) const {
  std::shared_ptr<const CpuMemSlot> slot = cpu_allocated_mem_;
  auto permit = co_await slot->lock->read();
  if (!slot->mem) co_return std::unexpected(std::string(kNotMounted));
  const ClientMappedMem& mem = *slot->mem;
  if (auto valid = mem.validate_layout("read_from_segment"); !valid) co_return std::unexpected(std::move(valid.error()));
  if (!range_inside(src_addr, len, mem.rw_base(), mem.len()) && !range_inside(src_addr, len, mem.ro_base(), mem.len())) {
    co_return std::unexpected(fmt::format(
        "src_addr range not in local segment: src_addr={:#x}, len={}, rw=[{:#x},{:#x}), ro=[{:#x},{:#x})", src_addr, len,
        mem.rw_base(), saturated_end(mem.rw_base(), mem.len()), mem.ro_base(), saturated_end(mem.ro_base(), mem.len())));
  }
  co_return Bytes::copy_from(std::span(reinterpret_cast<const std::byte*>(src_addr), len));
}

// ---- init3 ----------------------------------------------------------------------------------------

Task<KvResult<>> ClientSegPool::init3_for_init_dag() {
  const std::shared_ptr<CpuMemSlot> slot = cpu_allocated_mem_;
  bool mapped = false;
  {
    auto permit = co_await slot->lock->read();
    mapped = slot->mem != nullptr;
  }
  if (!mapped) {
    VARNOK_INFO(kLog, "No CPU memory allocated, no segments to register");
    co_return KvResult<>{};
  }
  VARNOK_INFO(kLog, "Client initialized with segments; registering local transfer segment");
  {
    // Exclusive while the engine takes the segment on: no transfer sees it half registered.
    auto exclusive = co_await slot->lock->write();
    auto engine = view().client_transfer_engine();
    auto registering = engine->register_local_segment(slot->mem->rw_base(), slot->mem->len());
    auto registered = co_await std::move(registering);
    if (!registered) co_return std::unexpected(std::move(registered.error()));
  }
  auto publishing = publish_side_transfer_peer();
  co_return co_await std::move(publishing);
}

// ---- side-transfer lanes --------------------------------------------------------------------------

Task<KvResult<>> ClientSegPool::publish_side_transfer_peer() const {
  if (!is_side_transfer_worker_) co_return KvResult<>{};
  if (!side_transfer_owner_) {
    co_return std::unexpected(KvError(ApiError::Unknown{"side-transfer worker missing owner binding"}));
  }
  const ClusterMember self = view().cluster_manager()->get_self_info();
  const auto lane = parse_side_transfer_worker_lane_idx(self.id);
  if (!lane) {
    co_return std::unexpected(KvError(
        ApiError::Unknown{fmt::format("side-transfer worker instance key missing '__side_<idx>' suffix: {}", self.id)}));
  }
  // Held until the file is in place, so the published base cannot be taken away meanwhile.
  std::shared_ptr<const CpuMemSlot> slot = cpu_allocated_mem_;
  auto permit = co_await slot->lock->read();
  if (!slot->mem) {
    co_return std::unexpected(KvError(SharedMemError::NotConfigured{self.id, "side-transfer worker segment not attached"}));
  }
  const SideTransferPeerFileMeta meta{self.id,      side_transfer_owner_->first, side_transfer_owner_->second,
                                      lane,         slot->mem->rw_base(),        self.sub_cluster,
                                      now_us()};
  co_return write_side_transfer_peer_file(share_mem_path_, meta, shared_file_access_);
}

ResolveSideTransferLaneResp ClientSegPool::handle_resolve_side_transfer_lane_request(std::uint16_t lane_idx) const {
  auto cluster = view().cluster_manager();
  const std::string owner = cluster->get_self_info().id;
  return resolve_side_transfer_lane(owner, lane_idx, side_transfer_peers_dir(share_mem_path_),
                                    [&cluster](const std::string& id) -> std::optional<varnok_davad_contract::MemberMetadata> {
                                      auto member = cluster->get_member_info_cached(id);
                                      if (!member) return std::nullopt;
                                      return std::move(member->metadata);
                                    });
}

// ---- shutdown -------------------------------------------------------------------------------------

Task<ClientSegPool::HookResult> ClientSegPool::shutdown() {
  const auto self = shared_from_this();
  if (const ClientSegPoolView* view = view_.get()) {
    if (is_side_transfer_worker_) {
      std::error_code ignored;  // a peer file already gone, or one that cannot go, does not hold the shutdown
      std::filesystem::remove(side_transfer_peer_file_path(share_mem_path_, view->cluster_manager()->get_self_info().id),
                              ignored);
    }
    for (;;) {
      const std::size_t held = view->live_user_memholders();
      if (held == 0) break;
      VARNOK_INFO(kLog,
                  "ClientSegPool waiting ClientKvApi can not be dropped, will try again after 3s ({} user memholder(s) "
                  "still in use)",
                  held);
      co_await varnok_framework::sleep_for(kMemHolderRecheck);
    }
    VARNOK_INFO(kLog, "ClientSegPool can be dropped");
  }
  {
    auto permit = co_await cpu_allocated_mem_->lock->read();
    if (!cpu_allocated_mem_->mem) co_return HookResult{};
  }
  auto unregistering = unregister();
  co_return co_await std::move(unregistering);
}

Task<KvResult<>> ClientSegPool::unregister() {
  const std::shared_ptr<CpuMemSlot> slot = cpu_allocated_mem_;
  auto exclusive = co_await slot->lock->write();
  std::unique_ptr<ClientMappedMem> mem = std::move(slot->mem);
  if (!mem) co_return KvResult<>{};
  VARNOK_DEBUG(kLog, "Unregistering segment global");
  KvResult<> result;
  if (const ClientSegPoolView* view = view_.get()) {
    auto unregistering = view->client_transfer_engine()->unregister_local_segment(mem->rw_base(), mem->len());
    result = co_await std::move(unregistering);
  }
  mem.reset();  // closes the file; the mappings stay
  co_return result;
}

}  // namespace varnok_kv::client_seg_pool
