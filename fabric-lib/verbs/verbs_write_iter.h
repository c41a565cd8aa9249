// Write iterators of the verbs domain: they cut one write operation into work requests and hand
// them out in chains for ibv_post_send. A block of four (work request, scatter element) pairs
// serves every kind; a paged write uses it as a ring of four prepared work requests. Also the
// flow-control step that posts an operation's chains until the send queue is full.
#pragma once

#include <infiniband/verbs.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "fabric-lib/interface.h"

namespace fabric_lib::verbs {

struct WorkRequestBlock {
  std::array<ibv_send_wr, 4> wr;
  std::array<ibv_sge, 4> sge;
};

// A chain of linked work requests for one queue pair.
struct WrChain {
  ibv_qp* qp;
  ibv_send_wr* first;
  size_t len;
};

using QpList = std::shared_ptr<const std::vector<ibv_qp*>>;

// Single and Imm writes: one work request.
class SingleWriteOpIter {
 public:
  SingleWriteOpIter(const SingleWriteOp& op, ibv_qp* qp, WorkRequestBlock& block, uint64_t wr_id);
  SingleWriteOpIter(const ImmWriteOp& op, ibv_qp* qp, WorkRequestBlock& block, uint64_t wr_id);
  std::optional<WrChain> chain();
  void advance(size_t n);

 private:
  ibv_qp* qp_;
  WorkRequestBlock* block_;
  bool posted_ = false;
};

class PagedWriteOpIter {
 public:
  // Preconditions (the group guarantees them): beg < end <= the length of both page lists.
  PagedWriteOpIter(const PagedWriteOp& op, ibv_qp* qp, WorkRequestBlock& block, uint64_t wr_id);
  std::optional<WrChain> chain();
  // `n` leading work requests of the chain were accepted.
  void advance(size_t n);

  size_t head() const noexcept { return head_; }
  size_t tail() const noexcept { return tail_; }
  size_t ready() const noexcept { return ready_; }

 private:
  void prepare(size_t slot, size_t page);

  ibv_qp* qp_;
  WorkRequestBlock* block_;
  PageIndices src_pages_, dst_pages_;
  uint64_t src_base_, src_stride_, dst_base_, dst_stride_;
  size_t end_;
  size_t head_ = 0, tail_ = 0, ready_ = 0, next_page_;
};

class ScatterWriteOpIter {
 public:
  // Preconditions: dst_beg < dst_end <= targets, one queue pair per target.
  ScatterWriteOpIter(const GroupWriteOp& op, QpList qps, WorkRequestBlock& block, uint64_t wr_id);
  std::optional<WrChain> chain();
  void advance(size_t n);

 private:
  void prepare();

  QpList qps_;
  WorkRequestBlock* block_;
  uint64_t src_ptr_;
  ScatterTargets dsts_;
  size_t addr_idx_;
  size_t current_, end_;
  uint32_t num_parts_, part_idx_;
};

using WriteOpIter = std::variant<SingleWriteOpIter, PagedWriteOpIter, ScatterWriteOpIter>;

std::optional<WrChain> next_chain(WriteOpIter& iter);
void advance(WriteOpIter& iter, size_t n);

// The verbs domain's state of one posted write.
struct WriteOpContext {
  WriteOpIter iter;
  WorkRequestBlock* block;
  TransferId transfer_id;
  WriteProgress progress;
};

enum class PostOutcome {
  AllPosted,  // nothing left to post
  QueueFull,  // the send queue took what it could; the rest waits for the next progress
  Failed,     // ibv_post_send failed otherwise; the write has failed
};

// Posts the context's chains with `post(qp, first, &bad)` (ibv_post_send's contract) until the
// iterator is done or the queue is full. A failed context posts nothing.
template <class Post>
PostOutcome progress_write(WriteOpContext& ctx, Post&& post, int* error = nullptr) {
  if (ctx.progress.failed) return PostOutcome::AllPosted;
  while (auto c = next_chain(ctx.iter)) {
    ibv_send_wr* bad = nullptr;
    const int rc = post(c->qp, c->first, &bad);
    if (rc == 0) {
      advance(ctx.iter, c->len);
      ctx.progress.posted += c->len;
      continue;
    }
    size_t accepted = 0;
    for (ibv_send_wr* w = c->first; w != nullptr && w != bad && accepted < c->len; w = w->next) ++accepted;
    if (accepted > 0) {
      advance(ctx.iter, accepted);
      ctx.progress.posted += accepted;
    }
    if (rc == ENOMEM) return PostOutcome::QueueFull;
    ctx.progress.failed = true;
    if (error) *error = rc;
    return PostOutcome::Failed;
  }
  return PostOutcome::AllPosted;
}

}  // namespace fabric_lib::verbs
