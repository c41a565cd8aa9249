// DomainGroup<D, N>: the N domains of one provider that one worker thread drives, presented as
// one unit. A region is registered in every domain and described by one descriptor with a pair
// per domain; a peer group is added to every domain; a transfer request is split into child
// writes over the domains and the children's completions fold into one outcome for it; the
// domains' completion queues merge into one stream. Used by its worker thread only.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fabric-lib/interface.h"
#include "varnok_framework/overloaded.h"
#include "varnok_framework/panic.h"

namespace fabric_lib {

// One peer's addresses, one per domain, in the peer's domain order.
using PeerAddresses = SmallVec4<DomainAddress>;

struct PeerGroup {
  std::vector<PeerAddresses> peers;
};

// The bookkeeping of one request split into child writes.
struct WriteOpContext {
  std::optional<FabricLibError> failure;  // the first failure a child reported
  uint64_t total_children = 0;
  uint64_t completed_children = 0;
  std::optional<TransferCounter> counter;
};

// (offset, length) pieces of a contiguous transfer of `length` bytes over at most `count`
// domains: every piece but the last is a multiple of 8 KiB; length 0 gives the one piece (0, 0).
SmallVec4<std::pair<uint64_t, uint64_t>> shard_single_transfer(uint64_t length, uint8_t count);

namespace group_text {
inline constexpr std::string_view kTargetCount = "Number of target addresses must match the number of domains";
inline constexpr std::string_view kPinnedOutOfBounds = "DomainGroupRouting::Pinned.domain_idx is out of bounds";
inline constexpr std::string_view kTooManyShards =
    "DomainGroupRouting::RoundRobinSharded.num_shards is greater than the number of domains";
inline constexpr std::string_view kNoShards = "DomainGroupRouting::RoundRobinSharded.num_shards must be at least 1";
inline constexpr std::string_view kBarrierShards =
    "DomainGroupRouting::RoundRobinSharded should have num_shards = 1 for BarrierTransferRequest";
inline constexpr std::string_view kPageLists = "Length of source and destination page indices must match";
inline constexpr std::string_view kEmptyScatter = "Empty scatter targets";
inline constexpr std::string_view kPeerGroupHandle = "PeerGroupHandle not found";
inline constexpr std::string_view kScatterPeers = "Number of scatter targets must match the number of peer group addresses";
inline constexpr std::string_view kScatterPinned = "ScatterRouting::Pinned.domain_idx is out of bounds";
inline constexpr std::string_view kPieceTooLarge = "Write pieces of 4 GiB or more are not supported";
inline constexpr std::string_view kPeerAddresses = "Every peer of a peer group needs an address for each domain";
}  // namespace group_text

inline constexpr uint64_t kChildIdBit = uint64_t{1} << 63;
inline constexpr uint64_t kMaxWritePiece = (uint64_t{1} << 32) - 1;

template <RdmaDomain D, size_t N>
class DomainGroup {
 public:
  explicit DomainGroup(std::array<std::unique_ptr<D>, N> domains) : domains_(std::move(domains)) {}

  D& domain(size_t i) { return *domains_[i]; }
  static constexpr size_t size() { return N; }

  FabricResult<MemoryRegionHandle> register_mr_local(const MemoryRegion& region) {
    for (auto& d : domains_) {
      if (auto r = d->register_mr_local(region); !r) return std::unexpected(std::move(r).error());
    }
    return region.ptr;
  }

  FabricResult<std::pair<MemoryRegionHandle, MemoryRegionDescriptor>> register_mr_allow_remote(
      const MemoryRegion& region) {
    MemoryRegionDescriptor desc{region.ptr, {}};
    for (auto& d : domains_) {
      auto key = d->register_mr_allow_remote(region);
      if (!key) return std::unexpected(std::move(key).error());
      desc.addr_rkey_list.emplace_back(d->address(), *key);
    }
    return std::pair{region.ptr, std::move(desc)};
  }

  void unregister_mr(MemoryRegionHandle handle) {
    for (auto& d : domains_) d->unregister_mr(handle);
  }

  FabricResult<PeerGroupHandle> add_peer_group(std::vector<PeerAddresses> peers) {
    for (const auto& [handle, group] : peer_groups_) {
      if (group.peers == peers) return handle;
    }
    for (const auto& p : peers) {
      if (p.size() < N) return std::unexpected(FabricLibError::custom(group_text::kPeerAddresses));
    }
    const PeerGroupHandle handle = next_peer_group_handle_++;
    peer_groups_.insert_or_assign(handle, PeerGroup{peers});
    for (size_t i = 0; i < N; ++i) {
      std::vector<DomainAddress> addrs;
      addrs.reserve(peers.size());
      for (const auto& p : peers) addrs.push_back(p[i]);
      if (auto r = domains_[i]->add_peer_group(handle, std::move(addrs)); !r) return std::unexpected(std::move(r).error());
    }
    return handle;
  }

  FabricResult<void> submit_transfer_request(TransferId id, TransferRequest request,
                                             std::optional<TransferCounter> counter) {
    using varnok_framework::Overloaded;
    return std::visit(
        Overloaded{
            [&](ImmRequest& r) {
              std::vector<MemoryRegionDescriptor> dsts;
              dsts.push_back(std::move(r.dst_mr));
              return submit_imm_transfer_request(id, r.imm_data, dsts, r.routing, std::move(counter));
            },
            [&](SingleTransferRequest& r) { return submit_single(id, r, std::move(counter)); },
            [&](PagedTransferRequest& r) { return submit_paged(id, r, std::move(counter)); },
            [&](ScatterTransferRequest& r) { return submit_scatter(id, r, std::move(counter)); },
            [&](BarrierTransferRequest& r) {
              return submit_imm_transfer_request(id, r.imm_data, r.dst_mrs, r.routing, std::move(counter));
            },
        },
        request);
  }

  FabricResult<void> submit_imm_transfer_request(TransferId id, uint32_t imm_data,
                                                 const std::vector<MemoryRegionDescriptor>& dsts,
                                                 const DomainGroupRouting& routing,
                                                 std::optional<TransferCounter> counter) {
    for (const auto& d : dsts) {
      if (d.addr_rkey_list.size() != N) return refuse(group_text::kTargetCount);
    }
    size_t start = 0, chunk = 0;
    if (const auto* pinned = std::get_if<PinnedDomain>(&routing)) {
      if (pinned->domain_idx >= N) return refuse(group_text::kPinnedOutOfBounds);
      start = pinned->domain_idx;
      chunk = dsts.size();
    } else {
      if (std::get<RoundRobinSharded>(routing).num_shards != 1) return refuse(group_text::kBarrierShards);
      start = cursor_;
      chunk = (dsts.size() + N - 1) / N;
    }
    if (dsts.empty()) return complete_at_once(id, std::move(counter));
    if (std::holds_alternative<RoundRobinSharded>(routing)) cursor_ = (cursor_ + std::min(dsts.size(), N)) % N;
    record(id, dsts.size(), std::move(counter));
    for (size_t i = 0; i < dsts.size(); ++i) {
      const size_t d = (start + i / chunk) % N;
      const auto& [addr, rkey] = dsts[i].addr_rkey_list[d];
      domains_[d]->submit_write(next_child(id), addr, ImmWriteOp{dsts[i].ptr, rkey, imm_data});
    }
    return {};
  }

  // Folds a child's outcome into its request; the request's one entry once every child is in.
  std::optional<DomainCompletionEntry> complete_write_child(TransferId child, std::optional<FabricLibError> failure) {
    auto cit = child_writes_.find(child);
    if (cit == child_writes_.end()) return std::nullopt;
    const TransferId parent = cit->second;
    child_writes_.erase(cit);
    auto it = write_op_contexts_.find(parent);
    if (it == write_op_contexts_.end()) return std::nullopt;
    WriteOpContext& ctx = it->second;
    ++ctx.completed_children;
    if (!ctx.failure && failure) ctx.failure = std::move(failure);
    if (ctx.completed_children < ctx.total_children) return std::nullopt;
    WriteOpContext done = std::move(ctx);
    write_op_contexts_.erase(it);
    return finish(parent, std::move(done.failure), std::move(done.counter));
  }

  std::optional<DomainCompletionEntry> get_completion() {
    if (!ready_.empty()) {
      DomainCompletionEntry e = std::move(ready_.front());
      ready_.pop_front();
      return e;
    }
    for (auto& d : domains_) {
      auto e = d->get_completion();
      if (!e) continue;
      if (auto* t = std::get_if<entry::Transfer>(&*e)) {
        if (auto folded = complete_write_child(t->transfer_id, std::nullopt)) return folded;
        if ((t->transfer_id & kChildIdBit) == 0) return e;
      } else if (auto* err = std::get_if<entry::Error>(&*e)) {
        if (auto folded = complete_write_child(err->transfer_id, err->error)) return folded;
        if ((err->transfer_id & kChildIdBit) == 0) return e;
      } else {
        return e;
      }
    }
    return std::nullopt;
  }

  size_t round_robin_cursor() const noexcept { return cursor_; }
  size_t outstanding_requests() const noexcept { return write_op_contexts_.size(); }

 private:
  static std::unexpected<FabricLibError> refuse(std::string_view text) {
    return std::unexpected(FabricLibError::custom(text));
  }

  FabricResult<uint64_t> local_key(size_t d, MemoryRegionHandle mr) const { return domains_[d]->get_mem_desc(mr); }

  FabricResult<void> submit_single(TransferId id, const SingleTransferRequest& r, std::optional<TransferCounter> counter) {
    if (r.dst_mr.addr_rkey_list.size() != N) return refuse(group_text::kTargetCount);
    const auto* pinned = std::get_if<PinnedDomain>(&r.routing);
    uint8_t count = 1;
    if (pinned) {
      if (pinned->domain_idx >= N) return refuse(group_text::kPinnedOutOfBounds);
    } else {
      count = std::get<RoundRobinSharded>(r.routing).num_shards;
      if (count > N) return refuse(group_text::kTooManyShards);
      if (count == 0) return refuse(group_text::kNoShards);
    }
    const auto shards = shard_single_transfer(r.length, count);
    size_t cursor = cursor_;
    SmallVec4<std::pair<size_t, SingleWriteOp>> ops;
    for (const auto& [offset, len] : shards) {
      if (len > kMaxWritePiece) return refuse(group_text::kPieceTooLarge);
      size_t d = pinned ? pinned->domain_idx : std::exchange(cursor, (cursor + 1) % N);
      auto key = local_key(d, r.src_mr);
      if (!key) return std::unexpected(std::move(key).error());
      ops.emplace_back(d, SingleWriteOp{r.imm_data, r.src_mr, *key, r.src_offset + offset, len, r.dst_mr.ptr,
                                        r.dst_mr.addr_rkey_list[d].second, r.dst_offset + offset});
    }
    cursor_ = cursor;
    record(id, ops.size(), std::move(counter));
    for (auto& [d, op] : ops) domains_[d]->submit_write(next_child(id), r.dst_mr.addr_rkey_list[d].first, std::move(op));
    return {};
  }

  FabricResult<void> submit_paged(TransferId id, const PagedTransferRequest& r, std::optional<TransferCounter> counter) {
    if (r.dst_mr.addr_rkey_list.size() != N) return refuse(group_text::kTargetCount);
    if (!r.src_page_indices || !r.dst_page_indices || r.src_page_indices->size() != r.dst_page_indices->size()) {
      return refuse(group_text::kPageLists);
    }
    if (r.length > kMaxWritePiece) return refuse(group_text::kPieceTooLarge);
    const size_t pages = r.src_page_indices->size();
    if (pages == 0) return complete_at_once(id, std::move(counter));
    const size_t chunk = (pages + N - 1) / N;
    size_t cursor = cursor_;
    SmallVec4<std::pair<size_t, PagedWriteOp>> ops;
    for (size_t beg = 0; beg < pages; beg += chunk) {
      const size_t d = std::exchange(cursor, (cursor + 1) % N);
      auto key = local_key(d, r.src_mr);
      if (!key) return std::unexpected(std::move(key).error());
      ops.emplace_back(d, PagedWriteOp{r.imm_data, r.src_page_indices, r.dst_page_indices, r.src_mr, beg,
                                       std::min(beg + chunk, pages), r.length, *key, r.src_stride, r.src_offset,
                                       r.dst_mr.ptr, r.dst_mr.addr_rkey_list[d].second, r.dst_stride, r.dst_offset});
    }
    cursor_ = cursor;
    record(id, ops.size(), std::move(counter));
    for (auto& [d, op] : ops) domains_[d]->submit_write(next_child(id), r.dst_mr.addr_rkey_list[d].first, std::move(op));
    return {};
  }

  FabricResult<void> submit_scatter(TransferId id, const ScatterTransferRequest& r,
                                    std::optional<TransferCounter> counter) {
    if (!r.dsts || r.dsts->empty()) return refuse(group_text::kEmptyScatter);
    const size_t targets = r.dsts->size();
    if (r.peer_group) {
      auto it = peer_groups_.find(*r.peer_group);
      if (it == peer_groups_.end()) return refuse(group_text::kPeerGroupHandle);
      if (it->second.peers.size() != targets) return refuse(group_text::kScatterPeers);
    }
    for (const auto& t : *r.dsts) {
      if (t.dst_mr.addr_rkey_list.size() != N) return refuse(group_text::kTargetCount);
    }
    SmallVec4<std::pair<size_t, GroupWriteOp>> ops;
    auto add = [&](size_t d, size_t beg, size_t end, uint32_t num_parts, uint32_t part_idx) -> FabricResult<void> {
      auto key = local_key(d, r.src_mr);
      if (!key) return std::unexpected(std::move(key).error());
      ops.emplace_back(d, GroupWriteOp{r.imm_data, r.src_mr, r.dsts, d, *key, beg, end, num_parts, part_idx});
      return {};
    };
    if (std::holds_alternative<ShardTargets>(r.routing)) {
      const size_t chunk = (targets + N - 1) / N;
      for (size_t k = 0, beg = 0; beg < targets; ++k, beg += chunk) {
        if (auto a = add(k, beg, std::min(beg + chunk, targets), 1, 0); !a) return a;
      }
    } else if (std::holds_alternative<SplitTargets>(r.routing)) {
      for (size_t d = 0; d < N; ++d) {
        if (auto a = add(d, 0, targets, N, static_cast<uint32_t>(d)); !a) return a;
      }
    } else {
      const size_t d = std::get<PinnedDomain>(r.routing).domain_idx;
      if (d >= N) return refuse(group_text::kScatterPinned);
      if (auto a = add(d, 0, targets, 1, 0); !a) return a;
    }
    record(id, ops.size(), std::move(counter));
    for (auto& [d, op] : ops) domains_[d]->submit_group_write(next_child(id), r.peer_group, std::move(op));
    return {};
  }

  void record(TransferId id, size_t children, std::optional<TransferCounter> counter) {
    write_op_contexts_.insert_or_assign(id, WriteOpContext{std::nullopt, children, 0, std::move(counter)});
  }

  TransferId next_child(TransferId parent) {
    const uint64_t id = next_child_write_id_;
    if (id == std::numeric_limits<uint64_t>::max()) varnok_framework::panic("internal write transfer id overflowed");
    next_child_write_id_ = id + 1;
    const TransferId child = id | kChildIdBit;
    if (!child_writes_.emplace(child, parent).second) varnok_framework::panic("internal write transfer id reused");
    return child;
  }

  FabricResult<void> complete_at_once(TransferId id, std::optional<TransferCounter> counter) {
    if (auto e = finish(id, std::nullopt, std::move(counter))) ready_.push_back(std::move(*e));
    return {};
  }

  static std::optional<DomainCompletionEntry> finish(TransferId id, std::optional<FabricLibError> failure,
                                                     std::optional<TransferCounter> counter) {
    if (!counter) {
      if (failure) return entry::Error{std::move(*failure), id};
      return entry::Transfer{id};
    }
    if (failure) counter->errors->fetch_add(1);
    counter->completed->fetch_add(1);
    return std::nullopt;
  }

  std::array<std::unique_ptr<D>, N> domains_;
  std::unordered_map<TransferId, WriteOpContext> write_op_contexts_;
  std::unordered_map<TransferId, TransferId> child_writes_;
  std::unordered_map<PeerGroupHandle, PeerGroup> peer_groups_;
  std::deque<DomainCompletionEntry> ready_;  // requests that needed no child write
  uint64_t next_child_write_id_ = 0;
  size_t cursor_ = 0;
  PeerGroupHandle next_peer_group_handle_ = 0;
};

}  // namespace fabric_lib
