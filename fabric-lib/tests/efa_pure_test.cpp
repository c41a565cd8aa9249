// The parts of the EFA domain that need no device: the write-message iterators, their posting
// with a provider that asks to retry, and completion classification.
#include <gtest/gtest.h>
#include <rdma/fi_errno.h>

#include "fabric-lib/efa/efa_write_iter.h"

namespace fabric_lib::efa {
namespace {

TEST(EfaWriteIterTest, PagedMessagesCarryTheImmediateOnEveryPage) {
  MessageBuffer buf;
  auto src = std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{0, 2, 4, 6, 8});
  auto dst = std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{1, 2, 3, 4, 5});
  void* const desc_slot = reinterpret_cast<void*>(0x77);
  PagedWriteOp op{9, src, dst, 0x1000, 0, 5, 512, reinterpret_cast<uint64_t>(&desc_slot), 1024, 16, 0x80000, 33, 2048, 8};
  EfaWriteIter it(op, 42, buf, &buf);
  EXPECT_EQ(it.total(), 5u);
  EXPECT_EQ(it.flags(), uint64_t{FI_REMOTE_CQ_DATA});
  std::vector<std::pair<uint64_t, uint64_t>> messages;
  while (it.has_message()) {
    const fi_msg_rma* m = it.message();
    EXPECT_EQ(m->data, 9u);
    EXPECT_EQ(m->addr, 42u);
    EXPECT_EQ(m->rma_iov->key, 33u);
    EXPECT_EQ(m->desc[0], desc_slot);
    messages.emplace_back(reinterpret_cast<uint64_t>(m->msg_iov->iov_base), m->rma_iov->addr);
    it.advance();
  }
  ASSERT_EQ(messages.size(), 5u);
  for (uint64_t k = 0; k < 5; ++k) {
    EXPECT_EQ(messages[k].first, 0x1000 + 16 + 2 * k * 1024);
    EXPECT_EQ(messages[k].second, 0x80000 + 8 + (k + 1) * 2048);
  }
}

TEST(EfaWriteIterTest, ImmWritesHaveNoLocalBuffer) {
  MessageBuffer buf;
  EfaWriteIter it(ImmWriteOp{0x9000, 5, 77}, 3, buf, nullptr);
  EXPECT_EQ(it.message()->iov_count, 0u);
  EXPECT_EQ(it.message()->msg_iov, nullptr);
  EXPECT_EQ(it.message()->rma_iov->len, 0u);
  EXPECT_EQ(it.message()->data, 77u);
  it.advance();
  EXPECT_FALSE(it.has_message());
}

TEST(EfaWriteIterTest, GroupWritePartsAndTheirAddresses) {
  MessageBuffer buf;
  MemoryRegionDescriptor d{0x40000, {}};
  d.addr_rkey_list.emplace_back(DomainAddress(), 11);
  d.addr_rkey_list.emplace_back(DomainAddress(), 12);
  auto targets = std::make_shared<const std::vector<ScatterTarget>>(std::vector<ScatterTarget>{{d, 8192, 0, 0}});
  auto addrs = std::make_shared<const std::vector<fi_addr_t>>(1, 5);
  EfaWriteIter part0(GroupWriteOp{std::nullopt, 0x1000, targets, 0, 0, 0, 1, 2, 0}, addrs, buf, nullptr);
  EXPECT_EQ(reinterpret_cast<uint64_t>(buf.iov.iov_base), 0x1000u);
  EXPECT_EQ(buf.iov.iov_len, 4096u);
  EXPECT_EQ(buf.rma_iov.key, 11u);
  EfaWriteIter part1(GroupWriteOp{std::nullopt, 0x1000, targets, 1, 0, 0, 1, 2, 1}, addrs, buf, nullptr);
  EXPECT_EQ(reinterpret_cast<uint64_t>(buf.iov.iov_base), 0x1000u + 4096);
  EXPECT_EQ(buf.rma_iov.addr, 0x40000u + 4096);
  EXPECT_EQ(buf.rma_iov.key, 12u);
  EXPECT_EQ(buf.msg.addr, 5u);
  EXPECT_EQ(part1.flags(), 0u);
}

TEST(EfaWriteIterTest, ARefusedPostKeepsTheMessageCurrent) {
  MessageBuffer buf;
  auto pages = std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{0, 1, 2});
  WriteOpContext ctx{EfaWriteIter(PagedWriteOp{std::nullopt, pages, pages, 0, 0, 3, 64, 0, 64, 0, 0, 0, 64, 0}, 1, buf, nullptr),
                     &buf, 7, WriteProgress{3}};
  int room = 1;
  auto post = [&](const fi_msg_rma*, uint64_t) -> ssize_t { return room-- > 0 ? 0 : -FI_EAGAIN; };
  ssize_t error = 0;
  EXPECT_EQ(progress_write(ctx, 32, post, &error), PostResult::Again);
  EXPECT_EQ(ctx.progress.posted, 1u);
  EXPECT_EQ(buf.rma_iov.addr, 64u);  // still the second page
  room = 10;
  EXPECT_EQ(progress_write(ctx, 1, post, &error), PostResult::Again);  // the limit, not the provider
  EXPECT_EQ(progress_write(ctx, 32, post, &error), PostResult::Done);
  EXPECT_EQ(ctx.progress.posted, 3u);
  EXPECT_EQ(error, 0);
}

TEST(EfaCompletionTest, FlagsDecideAndTheFirstMatchWins) {
  EXPECT_EQ(classify_cq_flags(FI_REMOTE_WRITE | FI_RMA), EfaCqAction::RemoteWrite);
  EXPECT_EQ(classify_cq_flags(FI_WRITE | FI_RMA), EfaCqAction::Write);
  EXPECT_EQ(classify_cq_flags(FI_SEND | FI_MSG), EfaCqAction::Send);
  EXPECT_EQ(classify_cq_flags(FI_RECV | FI_MSG), EfaCqAction::Recv);
  EXPECT_EQ(classify_cq_flags(FI_REMOTE_WRITE | FI_RECV), EfaCqAction::RemoteWrite);
  EXPECT_EQ(classify_cq_flags(FI_READ), EfaCqAction::Ignore);
}

}  // namespace
}  // namespace fabric_lib::efa
