#include "fabric-lib/efa/efa_write_iter.h"

#include <cstring>

namespace fabric_lib::efa {

void EfaWriteIter::init(uint64_t local_key, fi_addr_t dst, void* context, std::optional<uint32_t> imm) {
  std::memset(buf_, 0, sizeof(*buf_));
  buf_->msg.msg_iov = &buf_->iov;
  buf_->msg.desc = reinterpret_cast<void**>(local_key);
  buf_->msg.iov_count = 1;
  buf_->msg.addr = dst;
  buf_->msg.rma_iov = &buf_->rma_iov;
  buf_->msg.rma_iov_count = 1;
  buf_->msg.context = context;
  buf_->msg.data = imm.value_or(0);
  flags_ = imm ? FI_REMOTE_CQ_DATA : 0;
}

EfaWriteIter::EfaWriteIter(const SingleWriteOp& op, fi_addr_t dst, MessageBuffer& buf, void* context)
    : kind_(Kind::Single), buf_(&buf) {
  init(op.local_key, dst, context, op.imm_data);
  buf.iov = {reinterpret_cast<void*>(op.src_ptr + op.src_offset), op.length};
  buf.rma_iov = {op.dst_ptr + op.dst_offset, op.length, op.remote_key};
}

EfaWriteIter::EfaWriteIter(const ImmWriteOp& op, fi_addr_t dst, MessageBuffer& buf, void* context)
    : kind_(Kind::Single), buf_(&buf) {
  init(0, dst, context, op.imm_data);
  buf.msg.msg_iov = nullptr;
  buf.msg.desc = nullptr;
  buf.msg.iov_count = 0;
  buf.rma_iov = {op.dst_ptr, 0, op.remote_key};
}

EfaWriteIter::EfaWriteIter(const PagedWriteOp& op, fi_addr_t dst, MessageBuffer& buf, void* context)
    : kind_(Kind::Paged), buf_(&buf), begin_(op.page_indices_beg), current_(op.page_indices_beg),
      end_(op.page_indices_end), src_pages_(op.src_page_indices), dst_pages_(op.dst_page_indices),
      src_base_(op.src_ptr + op.src_offset), src_stride_(op.src_stride), dst_base_(op.dst_ptr + op.dst_offset),
      dst_stride_(op.dst_stride), length_(op.length) {
  init(op.local_key, dst, context, op.imm_data);
  buf.rma_iov.key = op.remote_key;
  fill();
}

EfaWriteIter::EfaWriteIter(const GroupWriteOp& op, AddrList addrs, MessageBuffer& buf, void* context)
    : kind_(Kind::Scatter), buf_(&buf), begin_(op.dst_beg), current_(op.dst_beg), end_(op.dst_end),
      addrs_(std::move(addrs)), dsts_(op.dsts), src_ptr_(op.src_ptr), addr_idx_(op.addr_idx),
      num_parts_(op.num_parts), part_idx_(op.part_idx) {
  init(op.local_key, 0, context, op.imm_data);
  fill();
}

void EfaWriteIter::fill() {
  if (current_ >= end_) return;
  if (kind_ == Kind::Paged) {
    const uint64_t src = src_base_ + (*src_pages_)[current_] * src_stride_;
    buf_->iov = {reinterpret_cast<void*>(src), length_};
    buf_->rma_iov.addr = dst_base_ + (*dst_pages_)[current_] * dst_stride_;
    buf_->rma_iov.len = length_;
  } else if (kind_ == Kind::Scatter) {
    const ScatterTarget& t = (*dsts_)[current_];
    const ScatterPart part = scatter_part(t.length, num_parts_, part_idx_);
    buf_->iov = {reinterpret_cast<void*>(src_ptr_ + t.src_offset + part.offset), part.len};
    buf_->rma_iov = {t.dst_mr.ptr + t.dst_offset + part.offset, part.len, t.dst_mr.addr_rkey_list[addr_idx_].second};
    buf_->msg.addr = (*addrs_)[current_];
  }
}

void EfaWriteIter::advance() {
  ++current_;
  fill();
}

EfaCqAction classify_cq_flags(uint64_t flags) {
  if (flags & FI_REMOTE_WRITE) return EfaCqAction::RemoteWrite;
  if (flags & FI_WRITE) return EfaCqAction::Write;
  if (flags & FI_SEND) return EfaCqAction::Send;
  if (flags & FI_RECV) return EfaCqAction::Recv;
  return EfaCqAction::Ignore;
}

}  // namespace fabric_lib::efa
