#include "fabric-lib/verbs/verbs_write_iter.h"

#include <arpa/inet.h>

#include <cstring>

#include "varnok_framework/overloaded.h"

namespace fabric_lib::verbs {

namespace {

void fill_common(ibv_send_wr& wr, ibv_sge& sge, uint64_t wr_id, std::optional<uint32_t> imm) {
  std::memset(&wr, 0, sizeof(wr));
  std::memset(&sge, 0, sizeof(sge));
  wr.wr_id = wr_id;
  wr.sg_list = &sge;
  wr.num_sge = 1;
  wr.send_flags = IBV_SEND_SIGNALED;
  if (imm) {
    wr.opcode = IBV_WR_RDMA_WRITE_WITH_IMM;
    wr.imm_data = htonl(*imm);
  } else {
    wr.opcode = IBV_WR_RDMA_WRITE;
  }
}

}  // namespace

SingleWriteOpIter::SingleWriteOpIter(const SingleWriteOp& op, ibv_qp* qp, WorkRequestBlock& block, uint64_t wr_id)
    : qp_(qp), block_(&block) {
  ibv_send_wr& wr = block.wr[0];
  ibv_sge& sge = block.sge[0];
  fill_common(wr, sge, wr_id, op.imm_data);
  sge.addr = op.src_ptr + op.src_offset;
  sge.length = static_cast<uint32_t>(op.length);
  sge.lkey = static_cast<uint32_t>(op.local_key);
  wr.wr.rdma.remote_addr = op.dst_ptr + op.dst_offset;
  wr.wr.rdma.rkey = static_cast<uint32_t>(op.remote_key);
}

SingleWriteOpIter::SingleWriteOpIter(const ImmWriteOp& op, ibv_qp* qp, WorkRequestBlock& block, uint64_t wr_id)
    : qp_(qp), block_(&block) {
  ibv_send_wr& wr = block.wr[0];
  fill_common(wr, block.sge[0], wr_id, op.imm_data);
  wr.sg_list = nullptr;
  wr.num_sge = 0;
  wr.wr.rdma.remote_addr = op.dst_ptr;
  wr.wr.rdma.rkey = static_cast<uint32_t>(op.remote_key);
}

std::optional<WrChain> SingleWriteOpIter::chain() {
  if (posted_) return std::nullopt;
  return WrChain{qp_, &block_->wr[0], 1};
}

void SingleWriteOpIter::advance(size_t n) {
  if (n > 0) posted_ = true;
}

PagedWriteOpIter::PagedWriteOpIter(const PagedWriteOp& op, ibv_qp* qp, WorkRequestBlock& block, uint64_t wr_id)
    : qp_(qp), block_(&block), src_pages_(op.src_page_indices), dst_pages_(op.dst_page_indices),
      src_base_(op.src_ptr + op.src_offset), src_stride_(op.src_stride), dst_base_(op.dst_ptr + op.dst_offset),
      dst_stride_(op.dst_stride), end_(op.page_indices_end), next_page_(op.page_indices_beg) {
  const size_t pages = op.page_indices_end - op.page_indices_beg;
  const size_t slots = pages > 4 ? 4 : pages;
  for (size_t i = 0; i < slots; ++i) {
    fill_common(block.wr[i], block.sge[i], wr_id, op.imm_data);
    block.sge[i].length = static_cast<uint32_t>(op.length);
    block.sge[i].lkey = static_cast<uint32_t>(op.local_key);
    block.wr[i].wr.rdma.rkey = static_cast<uint32_t>(op.remote_key);
  }
  for (size_t i = 0; i < slots; ++i) {
    prepare(i, next_page_++);
    block.wr[i].next = i + 1 < slots ? &block.wr[i + 1] : nullptr;
  }
  ready_ = slots;
  tail_ = slots % 4;
}

void PagedWriteOpIter::prepare(size_t slot, size_t page) {
  block_->sge[slot].addr = src_base_ + src_stride_ * (*src_pages_)[page];
  block_->wr[slot].wr.rdma.remote_addr = dst_base_ + dst_stride_ * (*dst_pages_)[page];
}

std::optional<WrChain> PagedWriteOpIter::chain() {
  if (ready_ == 0) return std::nullopt;
  return WrChain{qp_, &block_->wr[head_], ready_};
}

void PagedWriteOpIter::advance(size_t n) {
  head_ = (head_ + n) % 4;
  ready_ -= n;
  while (next_page_ < end_ && ready_ < 4) {
    prepare(tail_, next_page_);
    block_->wr[(tail_ + 3) % 4].next = &block_->wr[tail_];
    block_->wr[tail_].next = nullptr;
    tail_ = (tail_ + 1) % 4;
    ++ready_;
    ++next_page_;
  }
}

ScatterWriteOpIter::ScatterWriteOpIter(const GroupWriteOp& op, QpList qps, WorkRequestBlock& block, uint64_t wr_id)
    : qps_(std::move(qps)), block_(&block), src_ptr_(op.src_ptr), dsts_(op.dsts), addr_idx_(op.addr_idx),
      current_(op.dst_beg), end_(op.dst_end), num_parts_(op.num_parts), part_idx_(op.part_idx) {
  fill_common(block.wr[0], block.sge[0], wr_id, op.imm_data);
  block.sge[0].lkey = static_cast<uint32_t>(op.local_key);
  prepare();
}

void ScatterWriteOpIter::prepare() {
  if (current_ >= end_) return;
  const ScatterTarget& t = (*dsts_)[current_];
  const ScatterPart part = scatter_part(t.length, num_parts_, part_idx_);
  block_->sge[0].addr = src_ptr_ + t.src_offset + part.offset;
  block_->sge[0].length = part.len;
  block_->wr[0].wr.rdma.remote_addr = t.dst_mr.ptr + part.offset + t.dst_offset;
  block_->wr[0].wr.rdma.rkey = static_cast<uint32_t>(t.dst_mr.addr_rkey_list[addr_idx_].second);
}

std::optional<WrChain> ScatterWriteOpIter::chain() {
  if (current_ >= end_) return std::nullopt;
  return WrChain{(*qps_)[current_], &block_->wr[0], 1};
}

void ScatterWriteOpIter::advance(size_t n) {
  if (n == 0) return;
  ++current_;
  prepare();
}

std::optional<WrChain> next_chain(WriteOpIter& iter) {
  return std::visit([](auto& i) { return i.chain(); }, iter);
}

void advance(WriteOpIter& iter, size_t n) {
  std::visit([n](auto& i) { i.advance(n); }, iter);
}

}  // namespace fabric_lib::verbs
