#include "varnok_kv/client_transfer_engine/runtime_adapter.h"

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "varnok_kv/client_transfer_engine/p2p_transfer_rpc.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::client_transfer_engine {

namespace {

constexpr std::string_view kLog = "varnok_kv::client_transfer_engine";
using client_seg_pool::checked_end;
using client_seg_pool::range_inside;

// The range description, or its own failure, to end an error text with.
std::string ranges_or_failure(const ClientMappedMem& mem) {
  auto ranges = segment_ranges(mem);
  return ranges ? std::move(*ranges) : std::move(ranges.error());
}

}  // namespace

bool local_segment_transfer_enabled_for(const varnok_davad_contract::ClusterMember& self) {
  if (self.node_role() == varnok_davad_contract::NodeRole::Client) return true;
  const auto marker = self.metadata.find("side_transfer_worker");
  return marker != self.metadata.end() && marker->second == "true";
}

std::expected<void, std::string> validate_guard_covers_addr(const ClientMappedMem& mem, std::uint64_t addr) {
  const auto rw_end = checked_end(mem.rw_base(), mem.len());
  if (!rw_end) return std::unexpected(fmt::format("segment range overflow: rw_base={:#x}, len={}", mem.rw_base(), mem.len()));
  const auto ro_end = checked_end(mem.ro_base(), mem.len());
  if (!ro_end) return std::unexpected(fmt::format("segment range overflow: ro_base={:#x}, len={}", mem.ro_base(), mem.len()));
  if ((addr >= mem.rw_base() && addr < *rw_end) || (addr >= mem.ro_base() && addr < *ro_end)) return {};
  return std::unexpected(
      fmt::format("segment guard does not cover local_addr: local_addr={:#x}, rw=[{:#x},{:#x}), ro=[{:#x},{:#x})", addr,
                  mem.rw_base(), *rw_end, mem.ro_base(), *ro_end));
}

std::expected<std::string, std::string> segment_ranges(const ClientMappedMem& mem) {
  const auto rw_end = checked_end(mem.rw_base(), mem.len());
  if (!rw_end) {
    return std::unexpected(fmt::format("segment range overflow: rw_base={:#x}, seg_len={}", mem.rw_base(), mem.len()));
  }
  const auto ro_end = checked_end(mem.ro_base(), mem.len());
  if (!ro_end) {
    return std::unexpected(fmt::format("segment range overflow: ro_base={:#x}, seg_len={}", mem.ro_base(), mem.len()));
  }
  return fmt::format("rw=[{:#x},{:#x}), ro=[{:#x},{:#x})", mem.rw_base(), *rw_end, mem.ro_base(), *ro_end);
}

std::expected<void, std::string> copy_fetched_to_local(const ClientMappedMem& mem, std::uint64_t local_target,
                                                       std::uint64_t len, const varnok_framework::Bytes& fetched) {
  if (fetched.size() != len) {
    return std::unexpected(
        fmt::format("p2p_read_to_local: payload length mismatch: expected={}, actual={}", len, fetched.size()));
  }
  if (auto valid = mem.validate_layout("p2p_read_to_local"); !valid) return valid;
  if (!range_inside(local_target, len, mem.rw_base(), mem.len())) {
    auto ranges = segment_ranges(mem);
    if (!ranges) return std::unexpected(std::move(ranges.error()));
    return std::unexpected(fmt::format("p2p_read_to_local: local_target not in local RW segment: local_target={:#x}, len={}, {}",
                                       local_target, len, *ranges));
  }
  std::memcpy(reinterpret_cast<void*>(local_target), fetched.data(), len);
  return {};
}

std::expected<varnok_framework::Bytes, std::string> lend_local_source(ClientCpuMemReadGuard guard,
                                                                      std::uint64_t local_src, std::uint64_t len) {
  const ClientMappedMem& mem = *guard;
  if (auto valid = mem.validate_layout("p2p_write_from_local"); !valid) return std::unexpected(std::move(valid.error()));
  if (!range_inside(local_src, len, mem.rw_base(), mem.len()) && !range_inside(local_src, len, mem.ro_base(), mem.len())) {
    return std::unexpected(fmt::format("p2p_write_from_local: local_src not in local segment: local_src={:#x}, len={}, {}",
                                       local_src, len, ranges_or_failure(mem)));
  }
  // The request carries the segment's own bytes; the guard keeps them mapped until it is released.
  auto held = std::make_shared<ClientCpuMemReadGuard>(std::move(guard));
  return varnok_framework::Bytes::wrap_foreign(reinterpret_cast<const void*>(local_src), len, [held] {});
}

bool ClientTransferRuntimeAdapter::local_segment_transfer_enabled() const {
  return local_segment_transfer_enabled_for(view_.cluster_manager()->get_self_info());
}

void ClientTransferRuntimeAdapter::register_p2p_transfer_rpc() const {
  if (local_segment_transfer_enabled()) register_transfer_rpc(view_);
}

Task<std::expected<varnok_davad::transfer_engine::ClosedRuntimeHandles, std::string>>
ClientTransferRuntimeAdapter::closed_sdk_runtime_handles() const {
  const cr::ClosedRuntimeHandle cluster = view_.cluster_manager()->closed_runtime_handle();
  auto p2p = view_.p2p_module();
  auto ensuring = p2p->ensure_closed_runtime_handle();
  auto handle = co_await std::move(ensuring);
  if (!handle) co_return std::unexpected(handle.error().display());
  co_return varnok_davad::transfer_engine::ClosedRuntimeHandles{cluster, *handle};
}

Task<std::expected<ClientCpuMemReadGuard, std::string>> ClientTransferRuntimeAdapter::ensure_local_segment_guard(
    std::uint64_t addr, std::optional<Lease> previous) const {
  if (!local_segment_transfer_enabled()) {
    co_return std::unexpected(std::string("local segment transfer is not supported on this node role"));
  }
  if (previous) {
    if (auto covered = validate_guard_covers_addr(**previous, addr); !covered) co_return std::unexpected(std::move(covered.error()));
    co_return std::move(*previous);
  }
  auto pool = view_.client_seg_pool();
  auto guarding = pool->get_guard_of_address(addr);
  auto guard = co_await std::move(guarding);
  if (!guard) co_return std::unexpected(guard.error().display());
  co_return std::move(*guard);
}

Task<std::expected<void, std::string>> ClientTransferRuntimeAdapter::p2p_read_to_local(std::string peer,
                                                                                      std::uint64_t remote_src,
                                                                                      std::uint64_t local_target,
                                                                                      std::uint64_t len,
                                                                                      Lease guard) const {
  if (!local_segment_transfer_enabled()) {
    co_return std::unexpected(std::string("p2p raw-memory read is not supported on this node role"));
  }
  if (len == 0) co_return std::expected<void, std::string>{};
  auto p2p = view_.p2p_module();
  auto fetching = call_raw_mem_read(*p2p, peer, remote_src, len);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(fetched.error().display());
  if (auto copied = copy_fetched_to_local(*guard, local_target, len, *fetched); !copied) co_return std::move(copied);
  VARNOK_DEBUG(kLog, "p2p_read_to_local copied: peer={} remote_src={:#x} local_target={:#x} len={}", peer, remote_src,
               local_target, len);
  co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> ClientTransferRuntimeAdapter::p2p_write_from_local(
    std::string peer, std::uint64_t local_src, std::uint64_t remote_target, std::uint64_t len,
    std::span<const std::byte> direct_source, Lease guard) const {
  if (!local_segment_transfer_enabled()) {
    co_return std::unexpected(std::string("p2p raw-memory write is not supported on this node role"));
  }
  if (len == 0) co_return std::expected<void, std::string>{};
  std::expected<varnok_framework::Bytes, std::string> payload;
  if (!direct_source.empty()) {
    if (direct_source.size() != len) {
      co_return std::unexpected(fmt::format("p2p_write_from_local: source length mismatch: expected={}, actual={}", len,
                                            direct_source.size()));
    }
    payload = varnok_framework::Bytes::copy_from(direct_source);
  } else {
    payload = lend_local_source(std::move(guard), local_src, len);
    if (!payload) co_return std::unexpected(std::move(payload.error()));
  }
  auto p2p = view_.p2p_module();
  auto writing = call_raw_mem_write(*p2p, std::move(peer), remote_target, len, std::move(*payload));
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(written.error().display());
  co_return std::expected<void, std::string>{};
}

}  // namespace varnok_kv::client_transfer_engine
