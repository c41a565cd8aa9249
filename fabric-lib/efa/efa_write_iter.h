// EFA write operations: a write becomes a sequence of libfabric RMA write messages, all posted
// with fi_writemsg from one reusable message buffer that the iterator rewrites in place; the
// context counts posted and completed messages. Also the classification of completion-queue
// entries by their flags.
#pragma once

#include <rdma/fabric.h>
#include <rdma/fi_rma.h>
#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "fabric-lib/interface.h"

namespace fabric_lib::efa {

// One iovec, one remote range and the message that points at both.
struct MessageBuffer {
  iovec iov;
  fi_rma_iov rma_iov;
  fi_msg_rma msg;
};

using AddrList = std::shared_ptr<const std::vector<fi_addr_t>>;

class EfaWriteIter {
 public:
  // `desc` is the local key of the operation: the address of the region's descriptor slot.
  EfaWriteIter(const SingleWriteOp& op, fi_addr_t dst, MessageBuffer& buf, void* context);
  EfaWriteIter(const ImmWriteOp& op, fi_addr_t dst, MessageBuffer& buf, void* context);
  EfaWriteIter(const PagedWriteOp& op, fi_addr_t dst, MessageBuffer& buf, void* context);
  EfaWriteIter(const GroupWriteOp& op, AddrList addrs, MessageBuffer& buf, void* context);

  bool has_message() const noexcept { return current_ < end_; }
  // FI_REMOTE_CQ_DATA when the operation carries an immediate.
  uint64_t flags() const noexcept { return flags_; }
  const fi_msg_rma* message() const noexcept { return &buf_->msg; }
  // Moves to the next message and rewrites the buffer for it.
  void advance();
  uint64_t total() const noexcept { return end_ - begin_; }

 private:
  void init(uint64_t local_key, fi_addr_t dst, void* context, std::optional<uint32_t> imm);
  void fill();

  enum class Kind { Single, Paged, Scatter };
  Kind kind_;
  MessageBuffer* buf_;
  uint64_t flags_ = 0;
  size_t begin_ = 0, current_ = 0, end_ = 1;
  // Paged
  PageIndices src_pages_, dst_pages_;
  uint64_t src_base_ = 0, src_stride_ = 0, dst_base_ = 0, dst_stride_ = 0, length_ = 0;
  // Scatter
  AddrList addrs_;
  ScatterTargets dsts_;
  uint64_t src_ptr_ = 0;
  size_t addr_idx_ = 0;
  uint32_t num_parts_ = 1, part_idx_ = 0;
};

struct WriteOpContext {
  EfaWriteIter iter;
  MessageBuffer* buffer;
  TransferId transfer_id;
  WriteProgress progress;
};

enum class PostResult { Done, Again };

// Posts up to `limit` messages with `post(msg, flags)` (fi_writemsg's contract: 0, -FI_EAGAIN or
// an error that is returned through `error`). Done when nothing is left; Again when the
// provider asked to retry or the limit was reached.
template <class Post>
PostResult progress_write(WriteOpContext& ctx, size_t limit, Post&& post, ssize_t* error) {
  if (ctx.progress.failed) return PostResult::Done;
  for (size_t i = 0; i < limit; ++i) {
    if (!ctx.iter.has_message()) return PostResult::Done;
    const ssize_t rc = post(ctx.iter.message(), ctx.iter.flags());
    if (rc == -FI_EAGAIN) return PostResult::Again;
    if (rc != 0) {
      *error = rc;
      return PostResult::Again;
    }
    ++ctx.progress.posted;
    ctx.iter.advance();
  }
  return ctx.iter.has_message() ? PostResult::Again : PostResult::Done;
}

enum class EfaCqAction { RemoteWrite, Write, Send, Recv, Ignore };

// First match wins: FI_REMOTE_WRITE, FI_WRITE, FI_SEND, FI_RECV.
EfaCqAction classify_cq_flags(uint64_t flags);

}  // namespace fabric_lib::efa
