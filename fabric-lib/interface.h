// The interface every RDMA domain implements (verbs, EFA, and the in-process loopback domain),
// the description of a domain before it is opened, the regions and buffers the domains are
// handed, and the write records the domain group builds and the domains consume.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fabric-lib/error.h"
#include "fabric-lib/imm_count.h"
#include "fabric-lib/rdma_op.h"
#include "fabric-lib/records.h"

namespace fabric_lib {

// A region to register: start address, length, device and an optional dma-buf descriptor that
// the worker closes after the registration.
struct MemoryRegion {
  uint64_t ptr = 0;
  uint64_t len = 0;
  Device device = HostDevice{};
  std::optional<int> dmabuf_fd;
};

// A registered local buffer as a domain posts it: address, length and the registration's local
// descriptor in that domain (`get_mem_desc`).
struct LocalBuffer {
  uint64_t addr = 0;
  uint64_t len = 0;
  uint64_t desc = 0;
};

// One-sided write to one destination.
struct PagedWriteOp {
  std::optional<uint32_t> imm_data;
  PageIndices src_page_indices;
  PageIndices dst_page_indices;
  uint64_t src_ptr = 0;
  size_t page_indices_beg = 0;  // half-open range of list positions this write covers
  size_t page_indices_end = 0;
  uint64_t length = 0;  // bytes per page
  uint64_t local_key = 0;
  uint64_t src_stride = 0;
  uint64_t src_offset = 0;
  uint64_t dst_ptr = 0;
  uint64_t remote_key = 0;
  uint64_t dst_stride = 0;
  uint64_t dst_offset = 0;
};
struct SingleWriteOp {
  std::optional<uint32_t> imm_data;
  uint64_t src_ptr = 0;
  uint64_t local_key = 0;
  uint64_t src_offset = 0;
  uint64_t length = 0;
  uint64_t dst_ptr = 0;
  uint64_t remote_key = 0;
  uint64_t dst_offset = 0;
};
// A zero-length write that carries only the immediate.
struct ImmWriteOp {
  uint64_t dst_ptr = 0;
  uint64_t remote_key = 0;
  uint32_t imm_data = 0;
};
using WriteOp = std::variant<PagedWriteOp, SingleWriteOp, ImmWriteOp>;

// One source region written to the targets [dst_beg, dst_end) of a scatter request; each target
// receives part `part_idx` of `num_parts` (scatter_part) through pair `addr_idx` of its descriptor.
struct GroupWriteOp {
  std::optional<uint32_t> imm_data;
  uint64_t src_ptr = 0;
  ScatterTargets dsts;
  size_t addr_idx = 0;
  uint64_t local_key = 0;
  size_t dst_beg = 0;
  size_t dst_end = 0;
  uint32_t num_parts = 1;
  uint32_t part_idx = 0;
};

// The bytes of a target that part `part_idx` of `num_parts` covers: equal parts of
// length / num_parts, the last one taking the remainder as well, so the parts cover the target.
struct ScatterPart {
  uint64_t offset;
  uint32_t len;
};
constexpr ScatterPart scatter_part(uint32_t length, uint32_t num_parts, uint32_t part_idx) {
  const uint32_t part = length / num_parts;
  const uint64_t offset = uint64_t{part} * part_idx;
  return {offset, part_idx + 1 == num_parts ? static_cast<uint32_t>(length - offset) : part};
}

// The accounting of one posted write, shared by the device domains: work requests (or messages)
// needed, accepted by the device and completed, and whether the context waits in its domain's
// pending-write queue or has failed.
struct WriteProgress {
  uint64_t total = 0;
  uint64_t posted = 0;
  uint64_t completed = 0;
  bool queued = false;
  bool failed = false;

  struct Outcome {
    bool report_transfer = false;  // queue Transfer for the write
    bool report_error = false;     // queue Error for the write (its first failure)
    bool release = false;          // the context can go back to its pool
  };
  Outcome on_completion(bool success) {
    ++completed;
    Outcome out;
    if (success) {
      out.report_transfer = completed == total;
    } else if (!failed) {
      failed = true;
      out.report_error = true;
    }
    out.release = completed == posted && !queued;
    return out;
  }
  bool releasable() const noexcept { return completed == posted && !queued; }
};

// A description of one domain before it is opened.
template <class I>
concept RdmaDomainInfo = requires(const I& info) {
  { info.name() } -> std::convertible_to<std::string>;
  { info.link_speed() } -> std::same_as<uint64_t>;
};

// One opened domain. Owned and driven by exactly one worker thread; nothing in it is locked.
// Data-path operations never fail at once: failures arrive as Error completions. An internal
// error (a provider call answering outside its documented results) panics, which ends the
// worker thread.
template <class D>
concept RdmaDomain = requires(D& d, const D& cd, typename D::Info info, std::shared_ptr<ImmCountMap> imm,
                              std::shared_ptr<const KnownPeers> known, const MemoryRegion& region,
                              MemoryRegionHandle handle, const DomainAddress& addr, std::vector<DomainAddress> addrs,
                              WriteOp op, GroupWriteOp group_op, LocalBuffer buf) {
  requires RdmaDomainInfo<typename D::Info>;
  { D::open(std::move(info), imm, known) } -> std::same_as<FabricResult<std::unique_ptr<D>>>;
  { cd.address() } -> std::same_as<DomainAddress>;
  { cd.link_speed() } -> std::same_as<uint64_t>;
  { cd.name() } -> std::convertible_to<std::string>;
  { d.register_mr_local(region) } -> std::same_as<FabricResult<void>>;
  { d.register_mr_allow_remote(region) } -> std::same_as<FabricResult<MemoryRegionRemoteKey>>;
  { d.unregister_mr(handle) } -> std::same_as<void>;
  { cd.get_mem_desc(handle) } -> std::same_as<FabricResult<uint64_t>>;
  { d.add_peer_group(PeerGroupHandle{}, std::move(addrs)) } -> std::same_as<FabricResult<void>>;
  { d.submit_write(TransferId{}, addr, std::move(op)) } -> std::same_as<void>;
  { d.submit_group_write(TransferId{}, std::optional<PeerGroupHandle>{}, std::move(group_op)) } -> std::same_as<void>;
  { d.submit_send(TransferId{}, addr, buf) } -> std::same_as<void>;
  { d.submit_recv(TransferId{}, buf) } -> std::same_as<void>;
  { d.poll_progress() } -> std::same_as<void>;
  { d.get_completion() } -> std::same_as<std::optional<DomainCompletionEntry>>;
};

}  // namespace fabric_lib
