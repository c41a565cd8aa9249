#include "fabric-lib/loopback/loopback_domain.h"

#include <cstring>

#include "varnok_framework/overloaded.h"

namespace fabric_lib::loopback {

using Clock = std::chrono::steady_clock;
using varnok_framework::Overloaded;

std::shared_ptr<LoopbackFabric> LoopbackFabric::create() { return std::shared_ptr<LoopbackFabric>(new LoopbackFabric()); }

bool LoopbackFabric::take_fault(std::atomic<uint64_t>& counter) {
  uint64_t n = counter.load();
  while (n > 0) {
    if (counter.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

void LoopbackFabric::fail_open_of(std::string name) {
  std::lock_guard lock(mu_);
  failing_opens_.push_back(std::move(name));
}

bool LoopbackFabric::take_open_fault(const std::string& name) {
  std::lock_guard lock(mu_);
  return std::erase(failing_opens_, name) > 0;
}

uint64_t LoopbackFabric::writes_executed_by(const DomainAddress& address) const {
  std::lock_guard lock(mu_);
  auto it = writes_executed_.find(address);
  return it == writes_executed_.end() ? 0 : it->second;
}

void LoopbackFabric::count_write(const DomainAddress& address) {
  std::lock_guard lock(mu_);
  ++writes_executed_[address];
}

size_t LoopbackFabric::open_domains() const {
  std::lock_guard lock(mu_);
  return inboxes_.size();
}

DomainAddress LoopbackFabric::attach(const std::shared_ptr<Inbox>& inbox) {
  std::lock_guard lock(mu_);
  const uint64_t n = next_domain_++;
  uint8_t bytes[10] = {'l', 'o'};
  std::memcpy(bytes + 2, &n, sizeof(n));
  auto address = DomainAddress::copy_from(std::span<const uint8_t>(bytes));
  inboxes_.emplace(address, inbox);
  return address;
}

void LoopbackFabric::detach(const DomainAddress& address) {
  std::lock_guard lock(mu_);
  inboxes_.erase(address);
}

std::shared_ptr<LoopbackFabric::Inbox> LoopbackFabric::inbox(const DomainAddress& address) const {
  std::lock_guard lock(mu_);
  auto it = inboxes_.find(address);
  return it == inboxes_.end() ? nullptr : it->second;
}

uint64_t LoopbackFabric::add_region(Region region) {
  std::unique_lock lock(regions_mu_);
  const uint64_t rkey = next_rkey_++;
  regions_.emplace(rkey, region);
  return rkey;
}

void LoopbackFabric::remove_region(uint64_t rkey) {
  std::unique_lock lock(regions_mu_);
  regions_.erase(rkey);
}

bool LoopbackFabric::write_remote(const DomainAddress& target, uint64_t rkey, uint64_t dst, const void* src,
                                  uint64_t len) const {
  std::shared_lock lock(regions_mu_);
  auto it = regions_.find(rkey);
  if (it == regions_.end() || !(it->second.owner == target)) return false;
  const Region& r = it->second;
  if (dst < r.ptr || dst - r.ptr > r.len || len > r.len - (dst - r.ptr)) return false;
  if (len != 0) std::memcpy(reinterpret_cast<void*>(dst), src, len);
  return true;
}

LoopbackDomain::LoopbackDomain(Info info, std::shared_ptr<ImmCountMap> imm_counts)
    : info_(std::move(info)), imm_counts_(std::move(imm_counts)),
      inbox_(std::make_shared<LoopbackFabric::Inbox>()) {
  address_ = info_.fabric->attach(inbox_);
}

FabricResult<std::unique_ptr<LoopbackDomain>> LoopbackDomain::open(Info info, std::shared_ptr<ImmCountMap> imm_counts,
                                                                   std::shared_ptr<const KnownPeers>) {
  if (info.fabric->take_open_fault(info.domain_name)) {
    return std::unexpected(FabricLibError::domain("injected open failure of " + info.domain_name));
  }
  return std::unique_ptr<LoopbackDomain>(new LoopbackDomain(std::move(info), std::move(imm_counts)));
}

LoopbackDomain::~LoopbackDomain() {
  info_.fabric->detach(address_);
  for (const auto& [start, mr] : mrs_) {
    if (mr.rkey) info_.fabric->remove_region(*mr.rkey);
  }
}

FabricResult<uint64_t> LoopbackDomain::register_mr(const MemoryRegion& region, bool remote) {
  if (auto it = mrs_.find(region.ptr); it != mrs_.end()) return it->second.rkey.value_or(0);
  if (!std::holds_alternative<HostDevice>(region.device)) return std::unexpected(FabricLibError::custom(kCudaDisabled));
  if (LoopbackFabric::take_fault(info_.fabric->fail_registrations_)) {
    return std::unexpected(FabricLibError::domain("injected registration failure"));
  }
  Mr mr{region.len, next_lkey_++, std::nullopt};
  if (remote) mr.rkey = info_.fabric->add_region({region.ptr, region.len, address_});
  lkeys_.emplace(mr.lkey, region.ptr);
  mrs_.emplace(region.ptr, mr);
  return mr.rkey.value_or(0);
}

FabricResult<void> LoopbackDomain::register_mr_local(const MemoryRegion& region) {
  auto r = register_mr(region, false);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

FabricResult<MemoryRegionRemoteKey> LoopbackDomain::register_mr_allow_remote(const MemoryRegion& region) {
  return register_mr(region, true);
}

void LoopbackDomain::unregister_mr(MemoryRegionHandle handle) {
  auto it = mrs_.find(handle);
  if (it == mrs_.end()) return;
  if (it->second.rkey) info_.fabric->remove_region(*it->second.rkey);
  lkeys_.erase(it->second.lkey);
  mrs_.erase(it);
}

FabricResult<uint64_t> LoopbackDomain::get_mem_desc(MemoryRegionHandle handle) const {
  auto it = mrs_.find(handle);
  if (it == mrs_.end()) return std::unexpected(FabricLibError::custom(kLocalMrNotFound));
  return it->second.lkey;
}

FabricResult<void> LoopbackDomain::add_peer_group(PeerGroupHandle handle, std::vector<DomainAddress> addresses) {
  if (peer_groups_.contains(handle)) return {};
  for (const auto& a : addresses) {
    if (!info_.fabric->inbox(a)) return std::unexpected(FabricLibError::domain("unknown loopback address " + a.to_string()));
  }
  peer_groups_.emplace(handle, std::move(addresses));
  return {};
}

void LoopbackDomain::enqueue(TransferId id, std::variant<WriteJob, GroupJob, SendJob> job) {
  ops_.push_back(Op{id, Clock::now() + std::chrono::nanoseconds(info_.fabric->delay_ns_.load()), std::move(job)});
}

void LoopbackDomain::submit_write(TransferId id, const DomainAddress& dst, WriteOp op) {
  enqueue(id, WriteJob{dst, std::move(op)});
}

void LoopbackDomain::submit_group_write(TransferId id, std::optional<PeerGroupHandle> group, GroupWriteOp op) {
  std::vector<DomainAddress> addrs;
  if (group) {
    auto it = peer_groups_.find(*group);
    if (it == peer_groups_.end()) {
      completions_.push_back(entry::Error{FabricLibError::custom(kPeerGroupNotFound), id});
      return;
    }
    addrs = it->second;
  } else {
    addrs.reserve(op.dsts->size());
    for (const auto& t : *op.dsts) addrs.push_back(t.dst_mr.addr_rkey_list[op.addr_idx].first);
  }
  enqueue(id, GroupJob{std::move(addrs), std::move(op)});
}

void LoopbackDomain::submit_send(TransferId id, const DomainAddress& dst, LocalBuffer buf) {
  enqueue(id, SendJob{dst, buf});
}

void LoopbackDomain::submit_recv(TransferId id, LocalBuffer buf) {
  if (!local_covers(buf.desc, buf.addr, buf.len)) {
    completions_.push_back(entry::Error{FabricLibError::completion("local protection error"), id});
    return;
  }
  recvs_to_post_.push_back({buf.addr, buf.len, id});
}

bool LoopbackDomain::local_covers(uint64_t desc, uint64_t addr, uint64_t len) const {
  auto k = lkeys_.find(desc);
  if (k == lkeys_.end()) return false;
  const uint64_t start = k->second;
  const Mr& mr = mrs_.at(start);
  return addr >= start && addr - start <= mr.len && len <= mr.len - (addr - start);
}

std::optional<FabricLibError> LoopbackDomain::run_pieces(const std::vector<Piece>& pieces,
                                                         std::optional<uint32_t> imm) {
  for (const Piece& p : pieces) {
    auto target = info_.fabric->inbox(*p.target);
    if (!target) return FabricLibError::completion("Failed to resolve remote address: " + p.target->to_string());
    if (!info_.fabric->write_remote(*p.target, p.rkey, p.dst, reinterpret_cast<const void*>(p.src), p.len)) {
      return FabricLibError::completion("remote access error");
    }
    if (imm) {
      std::lock_guard lock(target->mu);
      target->imms.push_back(*imm);
    }
  }
  return std::nullopt;
}

void LoopbackDomain::finish_write(TransferId id, bool local_ok, const std::vector<Piece>& pieces,
                                  std::optional<uint32_t> imm) {
  if (!local_ok) {
    completions_.push_back(entry::Error{FabricLibError::completion("local protection error"), id});
  } else if (auto e = run_pieces(pieces, imm)) {
    completions_.push_back(entry::Error{std::move(*e), id});
  } else {
    completions_.push_back(entry::Transfer{id});
  }
}

bool LoopbackDomain::execute(Op& op) {
  auto fail = [&](FabricLibError e) { completions_.push_back(entry::Error{std::move(e), op.id}); };
  return std::visit(
      Overloaded{
          [&](WriteJob& w) {
            info_.fabric->count_write(address_);
            if (LoopbackFabric::take_fault(info_.fabric->fail_writes_)) {
              fail(FabricLibError::completion("injected write failure"));
              return true;
            }
            std::vector<Piece> pieces;
            std::optional<uint32_t> imm;
            bool local_ok = true;
            std::visit(Overloaded{
                           [&](const PagedWriteOp& p) {
                             imm = p.imm_data;
                             for (size_t i = p.page_indices_beg; i < p.page_indices_end; ++i) {
                               const uint64_t src = p.src_ptr + p.src_offset + p.src_stride * (*p.src_page_indices)[i];
                               local_ok = local_ok && local_covers(p.local_key, src, p.length);
                               pieces.push_back({src, p.length,
                                                 p.dst_ptr + p.dst_offset + p.dst_stride * (*p.dst_page_indices)[i],
                                                 p.remote_key, &w.dst});
                             }
                           },
                           [&](const SingleWriteOp& s) {
                             imm = s.imm_data;
                             local_ok = local_covers(s.local_key, s.src_ptr + s.src_offset, s.length);
                             pieces.push_back({s.src_ptr + s.src_offset, s.length, s.dst_ptr + s.dst_offset,
                                               s.remote_key, &w.dst});
                           },
                           [&](const ImmWriteOp& i) {
                             imm = i.imm_data;
                             pieces.push_back({0, 0, i.dst_ptr, i.remote_key, &w.dst});
                           },
                       },
                       w.op);
            finish_write(op.id, local_ok, pieces, imm);
            return true;
          },
          [&](GroupJob& g) {
            info_.fabric->count_write(address_);
            if (LoopbackFabric::take_fault(info_.fabric->fail_writes_)) {
              fail(FabricLibError::completion("injected write failure"));
              return true;
            }
            std::vector<Piece> pieces;
            bool local_ok = true;
            for (size_t t = g.op.dst_beg; t < g.op.dst_end; ++t) {
              const ScatterTarget& target = (*g.op.dsts)[t];
              const ScatterPart part = scatter_part(target.length, g.op.num_parts, g.op.part_idx);
              const uint64_t src = g.op.src_ptr + target.src_offset + part.offset;
              local_ok = local_ok && local_covers(g.op.local_key, src, part.len);
              pieces.push_back({src, part.len, target.dst_mr.ptr + target.dst_offset + part.offset,
                                target.dst_mr.addr_rkey_list[g.op.addr_idx].second, &g.addrs[t]});
            }
            finish_write(op.id, local_ok, pieces, g.op.imm_data);
            return true;
          },
          [&](SendJob& s) {
            if (LoopbackFabric::take_fault(info_.fabric->fail_sends_)) {
              fail(FabricLibError::completion("injected send failure"));
              return true;
            }
            if (!local_covers(s.buf.desc, s.buf.addr, s.buf.len)) {
              fail(FabricLibError::completion("local protection error"));
              return true;
            }
            auto target = info_.fabric->inbox(s.dst);
            if (!target) {
              fail(FabricLibError::completion("Failed to resolve remote address: " + s.dst.to_string()));
              return true;
            }
            std::lock_guard lock(target->mu);
            if (target->recvs.empty()) return false;  // no receive posted yet: retried later
            const auto recv = target->recvs.front();
            target->recvs.pop_front();
            if (s.buf.len > recv.len) {
              target->arrivals.push_back(
                  entry::Error{FabricLibError::completion("message larger than the receive buffer"), recv.id});
              fail(FabricLibError::completion("message larger than the receive buffer"));
              return true;
            }
            if (s.buf.len != 0) {
              std::memcpy(reinterpret_cast<void*>(recv.addr), reinterpret_cast<const void*>(s.buf.addr), s.buf.len);
            }
            target->arrivals.push_back(entry::Recv{recv.id, s.buf.len});
            completions_.push_back(entry::Send{op.id});
            return true;
          },
      },
      op.job);
}

void LoopbackDomain::poll_progress() {
  if (!recvs_to_post_.empty()) {
    std::lock_guard lock(inbox_->mu);
    for (auto& r : recvs_to_post_) inbox_->recvs.push_back(r);
    recvs_to_post_.clear();
  }
  if (!info_.fabric->paused_.load()) {
    const auto now = Clock::now();
    while (!ops_.empty() && ops_.front().ready_at <= now) {
      if (!execute(ops_.front())) break;
      ops_.pop_front();
    }
  }
  imms_.clear();
  {
    std::lock_guard lock(inbox_->mu);
    while (!inbox_->arrivals.empty()) {
      completions_.push_back(std::move(inbox_->arrivals.front()));
      inbox_->arrivals.pop_front();
    }
    imms_.insert(imms_.end(), inbox_->imms.begin(), inbox_->imms.end());
    inbox_->imms.clear();
  }
  for (uint32_t imm : imms_) {
    switch (imm_counts_->inc(imm)) {
      case ImmCountOutcome::NotRegistered: completions_.push_back(entry::ImmData{imm}); break;
      case ImmCountOutcome::TargetReached: completions_.push_back(entry::ImmCount{imm}); break;
      case ImmCountOutcome::Counted: break;
    }
  }
}

std::optional<DomainCompletionEntry> LoopbackDomain::get_completion() {
  if (completions_.empty()) return std::nullopt;
  DomainCompletionEntry e = std::move(completions_.front());
  completions_.pop_front();
  return e;
}

}  // namespace fabric_lib::loopback
