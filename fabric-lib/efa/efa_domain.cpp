#include "fabric-lib/efa/efa_domain.h"

#include <rdma/fi_cm.h>
#include <rdma/fi_endpoint.h>
#include <rdma/fi_errno.h>

#include <cstring>

#include "varnok_framework/overloaded.h"
#include "varnok_framework/panic.h"
#include "varnok_util/log/log.h"

namespace fabric_lib::efa {

using varnok_framework::Overloaded;

namespace {

constexpr std::string_view kTarget = "fabric_lib::efa::efa_domain";
constexpr size_t kPoolChunk = 1024;
constexpr size_t kMessagesPerPass = 32;

[[noreturn]] void undocumented(std::string_view call, ssize_t value) {
  varnok_framework::panic(fmt::format("{} returned undocumented error: {}", call, value));
}

std::string err_entry_text(const fi_cq_err_entry& e) {
  return fmt::format("{{ err: {}, prov_errno: {}, flags: {:#x}, len: {} }}", e.err, e.prov_errno, e.flags, e.len);
}

}  // namespace

FabricResult<std::unique_ptr<EfaDomain>> EfaDomain::open(Info info, std::shared_ptr<ImmCountMap> imm_counts,
                                                         std::shared_ptr<const KnownPeers>) {
  std::unique_ptr<EfaDomain> d(new EfaDomain(std::move(info)));
  VARNOK_DEBUG(kTarget, "Domain::open: name: {}", d->info_.name());
  fi_info* fi = d->info_.get();
  auto fail = [](std::string_view step, int rc) { return std::unexpected(FabricLibError::libfabric(step, rc)); };
  if (int rc = ::fi_fabric(fi->fabric_attr, &d->fabric_, nullptr); d->fabric_ == nullptr) return fail("fi_fabric", rc);
  if (int rc = ::fi_domain(d->fabric_, fi, &d->domain_, nullptr); d->domain_ == nullptr) return fail("fi_domain", rc);
  fi_cq_attr cq_attr{};
  cq_attr.format = FI_CQ_FORMAT_DATA;
  cq_attr.wait_obj = FI_WAIT_NONE;
  if (int rc = ::fi_cq_open(d->domain_, &cq_attr, &d->cq_, nullptr); d->cq_ == nullptr) return fail("fi_cq_open", rc);
  fi_av_attr av_attr{};
  if (int rc = ::fi_av_open(d->domain_, &av_attr, &d->av_, nullptr); d->av_ == nullptr) return fail("fi_av_open", rc);
  if (int rc = ::fi_endpoint(d->domain_, fi, &d->ep_, nullptr); d->ep_ == nullptr) return fail("fi_endpoint", rc);
  if (int rc = ::fi_ep_bind(d->ep_, &d->cq_->fid, FI_TRANSMIT | FI_RECV); rc != 0) return fail("fi_ep_bind cq", rc);
  if (int rc = ::fi_ep_bind(d->ep_, &d->av_->fid, 0); rc != 0) return fail("fi_ep_bind av", rc);
  if (int rc = ::fi_enable(d->ep_); rc != 0) return fail("fi_enable", rc);
  uint8_t name[128] = {};
  size_t len = sizeof(name);
  if (int rc = ::fi_getname(&d->ep_->fid, name, &len); rc != 0) return fail("fi_getname", rc);
  d->address_ = DomainAddress::copy_from(std::span<const uint8_t>(name, len));
  d->imm_counts_ = std::move(imm_counts);
  d->contexts_.emplace(ObjectPool<WriteOpContext>::with_chunk_size(kPoolChunk));
  d->buffers_.emplace(ObjectPool<MessageBuffer>::with_chunk_size(kPoolChunk));
  return d;
}

EfaDomain::~EfaDomain() {
  VARNOK_DEBUG(kTarget, "Domain::drop. name: {}", info_.name());
  for (auto& [start, mr] : mrs_) ::fi_close(&mr->fid);
  mrs_.clear();
  if (ep_) ::fi_close(&ep_->fid);
  if (av_) ::fi_close(&av_->fid);
  if (cq_) ::fi_close(&cq_->fid);
  if (domain_) ::fi_close(&domain_->fid);
  if (fabric_) ::fi_close(&fabric_->fid);
}

FabricResult<uint64_t> EfaDomain::register_mr(const MemoryRegion& region, bool remote) {
  if (auto it = mrs_.find(region.ptr); it != mrs_.end()) return ::fi_mr_key(it->second);
  if (!std::holds_alternative<HostDevice>(region.device)) return std::unexpected(FabricLibError::custom(kCudaDisabled));
  iovec iov{reinterpret_cast<void*>(region.ptr), region.len};
  fi_mr_attr attr{};
  attr.mr_iov = &iov;
  attr.iov_count = 1;
  attr.access = FI_READ | FI_WRITE | FI_RECV | FI_SEND;
  if (remote) attr.access |= FI_REMOTE_READ | FI_REMOTE_WRITE;
  attr.iface = FI_HMEM_SYSTEM;
  fid_mr* mr = nullptr;
  const int rc = ::fi_mr_regattr(domain_, &attr, 0, &mr);
  if (mr == nullptr) return std::unexpected(FabricLibError::libfabric("fi_mr_regattr", rc));
  mrs_.emplace(region.ptr, mr);
  return ::fi_mr_key(mr);
}

FabricResult<void> EfaDomain::register_mr_local(const MemoryRegion& region) {
  auto r = register_mr(region, false);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

FabricResult<MemoryRegionRemoteKey> EfaDomain::register_mr_allow_remote(const MemoryRegion& region) {
  return register_mr(region, true);
}

void EfaDomain::unregister_mr(MemoryRegionHandle handle) {
  auto it = mrs_.find(handle);
  if (it == mrs_.end()) return;
  ::fi_close(&it->second->fid);
  mrs_.erase(it);
}

FabricResult<uint64_t> EfaDomain::get_mem_desc(MemoryRegionHandle handle) const {
  auto it = mrs_.find(handle);
  if (it == mrs_.end()) return std::unexpected(FabricLibError::custom(kLocalMrNotFound));
  return reinterpret_cast<uint64_t>(&it->second->mem_desc);
}

FabricResult<fi_addr_t> EfaDomain::get_or_add_remote_addr(const DomainAddress& address) {
  if (auto it = remote_addrs_.find(address); it != remote_addrs_.end()) return it->second;
  fi_addr_t out = FI_ADDR_NOTAVAIL;
  const int rc = ::fi_av_insert(av_, address.bytes().data(), 1, &out, 0, nullptr);
  if (rc != 1) return std::unexpected(FabricLibError::libfabric("fi_av_insert", rc));
  remote_addrs_.emplace(address, out);
  return out;
}

FabricResult<void> EfaDomain::add_peer_group(PeerGroupHandle handle, std::vector<DomainAddress> addresses) {
  if (peer_groups_.contains(handle)) return {};
  std::vector<fi_addr_t> resolved;
  for (const auto& a : addresses) {
    auto r = get_or_add_remote_addr(a);
    if (!r) return std::unexpected(std::move(r).error());
    resolved.push_back(*r);
  }
  peer_groups_.emplace(handle, std::make_shared<const std::vector<fi_addr_t>>(std::move(resolved)));
  return {};
}

void EfaDomain::submit_send(TransferId id, const DomainAddress& dst, LocalBuffer buf) {
  auto addr = get_or_add_remote_addr(dst);
  if (!addr) return queue_error(id, FabricLibError::completion("Failed to resolve remote address: " + dst.to_string()));
  sends_.push_back({buf.addr, buf.len, buf.desc, id, *addr});
}

void EfaDomain::submit_recv(TransferId id, LocalBuffer buf) { recvs_.push_back({buf.addr, buf.len, buf.desc, id}); }

void EfaDomain::submit_write(TransferId id, const DomainAddress& dst, WriteOp op) {
  auto addr = get_or_add_remote_addr(dst);
  if (!addr) return queue_error(id, FabricLibError::completion("Failed to resolve remote address: " + dst.to_string()));
  MessageBuffer* buf = buffers_->alloc_uninit();
  WriteOpContext* ctx = contexts_->alloc_uninit();
  std::visit(
      [&](const auto& w) {
        EfaWriteIter iter(w, *addr, *buf, ctx);
        const uint64_t total = iter.total();
        std::construct_at(ctx, WriteOpContext{std::move(iter), buf, id, WriteProgress{total}});
      },
      op);
  start_write(ctx);
}

void EfaDomain::submit_group_write(TransferId id, std::optional<PeerGroupHandle> group, GroupWriteOp op) {
  AddrList addrs;
  if (group) {
    auto it = peer_groups_.find(*group);
    if (it == peer_groups_.end()) return queue_error(id, FabricLibError::custom(kPeerGroupNotFound));
    addrs = it->second;
  } else {
    std::vector<fi_addr_t> resolved;
    for (const ScatterTarget& t : *op.dsts) {
      const DomainAddress& a = t.dst_mr.addr_rkey_list[op.addr_idx].first;
      auto r = get_or_add_remote_addr(a);
      if (!r) return queue_error(id, FabricLibError::completion("Failed to resolve remote address: " + a.to_string()));
      resolved.push_back(*r);
    }
    addrs = std::make_shared<const std::vector<fi_addr_t>>(std::move(resolved));
  }
  MessageBuffer* buf = buffers_->alloc_uninit();
  WriteOpContext* ctx = contexts_->alloc_uninit();
  EfaWriteIter iter(op, std::move(addrs), *buf, ctx);
  const uint64_t total = iter.total();
  std::construct_at(ctx, WriteOpContext{std::move(iter), buf, id, WriteProgress{total}});
  start_write(ctx);
}

bool EfaDomain::progress_rdma_write_op_context(WriteOpContext* ctx, size_t limit) {
  ssize_t error = 0;
  const auto r = progress_write(*ctx, limit, [&](const fi_msg_rma* msg, uint64_t flags) {
    return ::fi_writemsg(ep_, msg, flags);
  }, &error);
  if (error != 0) undocumented("fi_writemsg", error);
  return r == PostResult::Done;
}

void EfaDomain::start_write(WriteOpContext* ctx) {
  if (!progress_rdma_write_op_context(ctx, 1)) {
    ctx->progress.queued = true;
    pending_writes_.push_back(ctx);
  }
}

void EfaDomain::release(WriteOpContext* ctx) {
  buffers_->free_and_drop(ctx->buffer);
  contexts_->free_and_drop(ctx);
}

void EfaDomain::write_completed(WriteOpContext* ctx, const fi_cq_err_entry* err) {
  const bool already_failed = ctx->progress.failed;
  const auto out = ctx->progress.on_completion(err == nullptr);
  if (out.report_transfer) completions_.push_back(entry::Transfer{ctx->transfer_id});
  if (err != nullptr) {
    const std::string msg = ::fi_cq_strerror(cq_, err->prov_errno, err->err_data, nullptr, 0);
    if (out.report_error) {
      VARNOK_EVENT(Level::Warn, kTarget,
                   VARNOK_FIELDS(kv("domain", info_.name()), kv("err_entry", err_entry_text(*err)), kv("msg", msg)),
                   "Encountered RDMA op error. Send DomainCompletionEntry::Error to the caller.");
      queue_error(ctx->transfer_id, FabricLibError::completion(msg));
    } else if (already_failed) {
      VARNOK_EVENT(Level::Error, kTarget,
                   VARNOK_FIELDS(kv("domain", info_.name()), kv("err_entry", err_entry_text(*err)), kv("msg", msg)),
                   "Unhandled RDMA op error.");
    }
  }
  if (out.release) release(ctx);
}

void EfaDomain::poll_progress() {
  while (!recvs_.empty()) {
    const PendingRecv& r = recvs_.front();
    iovec iov{reinterpret_cast<void*>(r.addr), r.len};
    fi_msg msg{&iov, reinterpret_cast<void**>(r.desc), 1, FI_ADDR_UNSPEC, reinterpret_cast<void*>(r.id), 0};
    const ssize_t rc = ::fi_recvmsg(ep_, &msg, 0);
    if (rc == -FI_EAGAIN) break;
    if (rc != 0) undocumented("fi_recvmsg", rc);
    recvs_.pop_front();
  }
  while (!sends_.empty()) {
    const PendingSend& s = sends_.front();
    iovec iov{reinterpret_cast<void*>(s.addr), s.len};
    fi_msg msg{&iov, reinterpret_cast<void**>(s.desc), 1, s.dst, reinterpret_cast<void*>(s.id), 0};
    const ssize_t rc = ::fi_sendmsg(ep_, &msg, 0);
    if (rc == -FI_EAGAIN) break;
    if (rc != 0) undocumented("fi_sendmsg", rc);
    sends_.pop_front();
  }
  while (!pending_writes_.empty()) {
    WriteOpContext* ctx = pending_writes_.front();
    if (ctx->progress.completed > ctx->progress.posted) {
      varnok_framework::panic("Invariant: context in queue should have more ops to post");
    }
    if (!ctx->progress.failed && !progress_rdma_write_op_context(ctx, kMessagesPerPass)) break;
    ctx->progress.queued = false;
    pending_writes_.pop_front();
    if (ctx->progress.releasable()) release(ctx);
  }
  poll_cq();
}

void EfaDomain::poll_cq() {
  fi_cq_data_entry entries[16];
  for (;;) {
    const ssize_t n = ::fi_cq_read(cq_, entries, 16);
    if (n == -FI_EAGAIN) return;
    if (n == -FI_EAVAIL) {
      fi_cq_err_entry err{};
      const ssize_t rc = ::fi_cq_readerr(cq_, &err, 0);
      if (rc <= 0) undocumented("fi_cq_readerr", rc);
      if (err.flags & (FI_SEND | FI_RECV)) {
        const std::string msg = ::fi_cq_strerror(cq_, err.prov_errno, err.err_data, nullptr, 0);
        VARNOK_EVENT(Level::Warn, kTarget,
                     VARNOK_FIELDS(kv("domain", info_.name()), kv("err_entry", err_entry_text(err)), kv("msg", msg)),
                     "Encountered RDMA op error. Send DomainCompletionEntry::Error to the caller.");
        queue_error(reinterpret_cast<TransferId>(err.op_context), FabricLibError::completion(msg));
      } else if ((err.flags & FI_WRITE) && err.op_context != nullptr) {
        write_completed(static_cast<WriteOpContext*>(err.op_context), &err);
      } else {
        VARNOK_EVENT(Level::Error, kTarget, VARNOK_FIELDS(kv("domain", info_.name()), kv("err_entry", err_entry_text(err))),
                     "Unhandled RDMA op error.");
      }
      return;
    }
    if (n < 0) undocumented("fi_cq_read", n);
    if (n == 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      const fi_cq_data_entry& e = entries[i];
      switch (classify_cq_flags(e.flags)) {
        case EfaCqAction::RemoteWrite: {
          const auto imm = static_cast<uint32_t>(e.data);
          switch (imm_counts_->inc(imm)) {
            case ImmCountOutcome::NotRegistered: completions_.push_back(entry::ImmData{imm}); break;
            case ImmCountOutcome::TargetReached: completions_.push_back(entry::ImmCount{imm}); break;
            case ImmCountOutcome::Counted: break;
          }
          break;
        }
        case EfaCqAction::Write:
          if (e.op_context != nullptr) write_completed(static_cast<WriteOpContext*>(e.op_context), nullptr);
          break;
        case EfaCqAction::Send: completions_.push_back(entry::Send{reinterpret_cast<TransferId>(e.op_context)}); break;
        case EfaCqAction::Recv:
          completions_.push_back(entry::Recv{reinterpret_cast<TransferId>(e.op_context), e.len});
          break;
        case EfaCqAction::Ignore: break;
      }
    }
  }
}

std::optional<DomainCompletionEntry> EfaDomain::get_completion() {
  if (completions_.empty()) return std::nullopt;
  DomainCompletionEntry e = std::move(completions_.front());
  completions_.pop_front();
  return e;
}

}  // namespace fabric_lib::efa
