// Transfer requests, their routing over the domains of a group, the transfer counter and the
// completion entries that workers report.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "fabric-lib/error.h"
#include "fabric-lib/records.h"

namespace fabric_lib {

// How one transfer uses the domains of a group.
struct RoundRobinSharded {
  uint8_t num_shards;  // the most domains one contiguous transfer is cut over
};
struct PinnedDomain {
  uint8_t domain_idx;
};
using DomainGroupRouting = std::variant<RoundRobinSharded, PinnedDomain>;

struct ShardTargets {};  // targets cut into contiguous chunks, one chunk per domain
struct SplitTargets {};  // every target cut into N parts, one part per domain
using ScatterRouting = std::variant<ShardTargets, SplitTargets, PinnedDomain>;

struct ScatterTarget {
  MemoryRegionDescriptor dst_mr;
  uint32_t length;
  uint64_t src_offset;
  uint64_t dst_offset;
};

using PageIndices = std::shared_ptr<const std::vector<uint32_t>>;
using ScatterTargets = std::shared_ptr<const std::vector<ScatterTarget>>;

struct ImmRequest {
  MemoryRegionDescriptor dst_mr;
  uint32_t imm_data;
  DomainGroupRouting routing;
};

struct SingleTransferRequest {
  std::optional<uint32_t> imm_data;
  MemoryRegionHandle src_mr;
  uint64_t src_offset;
  uint64_t length;
  MemoryRegionDescriptor dst_mr;
  uint64_t dst_offset;
  DomainGroupRouting routing;
};

struct PagedTransferRequest {
  std::optional<uint32_t> imm_data;
  MemoryRegionHandle src_mr;
  PageIndices src_page_indices;
  PageIndices dst_page_indices;
  uint64_t length;  // bytes per page
  uint64_t src_stride;
  uint64_t src_offset;
  MemoryRegionDescriptor dst_mr;
  uint64_t dst_stride;
  uint64_t dst_offset;
};

struct ScatterTransferRequest {
  std::optional<PeerGroupHandle> peer_group;
  std::optional<uint32_t> imm_data;
  MemoryRegionHandle src_mr;
  ScatterTargets dsts;
  ScatterRouting routing;
};

struct BarrierTransferRequest {
  std::vector<MemoryRegionDescriptor> dst_mrs;
  uint32_t imm_data;
  DomainGroupRouting routing;
};

using TransferRequest = std::variant<ImmRequest, SingleTransferRequest, PagedTransferRequest,
                                     ScatterTransferRequest, BarrierTransferRequest>;

// A transfer submitted with a counter reports its end here instead of through a completion: the
// error count (on failure) and then the completion count rise by one.
struct TransferCounter {
  std::shared_ptr<std::atomic<uint64_t>> completed = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> errors = std::make_shared<std::atomic<uint64_t>>(0);
};

namespace entry {
struct Error {
  FabricLibError error;
  TransferId transfer_id;
};
struct Recv {
  TransferId transfer_id;
  uint64_t data_len;
};
struct Send {
  TransferId transfer_id;
};
struct Transfer {
  TransferId transfer_id;
};
struct ImmData {
  uint32_t imm;
};
struct ImmCount {
  uint32_t imm;
};
}  // namespace entry

// A worker's report to the callback thread; domains and groups report the same kinds.
using TransferCompletionEntry =
    std::variant<entry::Error, entry::Recv, entry::Send, entry::Transfer, entry::ImmData, entry::ImmCount>;
using DomainCompletionEntry = TransferCompletionEntry;

}  // namespace fabric_lib
