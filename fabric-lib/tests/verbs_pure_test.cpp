// The parts of the verbs domain that need no device: addresses and their codecs, the write
// iterators and their flow control, completion classification, the bootstrap profile and the
// handshake retry.
#include <gtest/gtest.h>

#include "fabric-lib/verbs/verbs_address.h"
#include "fabric-lib/verbs/verbs_completion.h"
#include "fabric-lib/verbs/verbs_write_iter.h"

namespace fabric_lib::verbs {
namespace {

Gid sample_gid() {
  Gid g{};
  g[0] = 0xfe;
  g[1] = 0x80;
  g[15] = 0x01;
  return g;
}

TEST(VerbsAddressTest, RawFormIsLittleEndianAfterTheGid) {
  const VerbsUDAddress a{sample_gid(), 1, 0x1234, 0xa1b2c3d4};
  const auto raw = a.to_raw();
  EXPECT_EQ(raw[16], 0x01);
  EXPECT_EQ(raw[17], 0x00);
  EXPECT_EQ((std::vector<uint8_t>(raw.begin() + 18, raw.begin() + 26)),
            (std::vector<uint8_t>{0x34, 0x12, 0x00, 0x00, 0xd4, 0xc3, 0xb2, 0xa1}));
  EXPECT_EQ(VerbsUDAddress::from_raw(raw), a);
  EXPECT_FALSE(VerbsUDAddress::from_raw(std::span<const uint8_t>(raw).first(25)));
  EXPECT_EQ(gid_text(sample_gid()), "fe80" + std::string(26, '0') + "01");
  EXPECT_EQ(a.debug_string(), "VerbsUDAddress { gid: " + gid_text(a.gid) + ", lid: 1, qp_num: 4660, qkey: 2712847316 }");
}

TEST(VerbsAddressTest, VarintsRoundTripAndOverlongOnesAreRefused) {
  for (uint32_t v : {0u, 1u, 127u, 128u, 300u, 65535u, 0xffffffffu}) {
    std::vector<uint8_t> out;
    put_varint(out, v);
    size_t pos = 0;
    EXPECT_EQ(get_varint_u32(out, pos), v);
    EXPECT_EQ(pos, out.size());
  }
  const std::vector<std::vector<uint8_t>> bad_u16 = {{0x80, 0x80, 0x04}, {0x80, 0x80, 0x83}, {0x80}};
  for (const auto& b : bad_u16) {
    size_t pos = 0;
    EXPECT_FALSE(get_varint_u16(b, pos));
  }
  size_t pos = 0;
  EXPECT_EQ(get_varint_u16(std::vector<uint8_t>{0xff, 0xff, 0x03}, pos), 0xffff);
  const std::vector<std::vector<uint8_t>> bad_u32 = {{0x80, 0x80, 0x80, 0x80, 0x10}, {0xff, 0xff, 0xff, 0xff, 0x8f}};
  for (const auto& b : bad_u32) {
    size_t p = 0;
    EXPECT_FALSE(get_varint_u32(b, p));
  }
}

TEST(VerbsAddressTest, HandshakeRecordHasItsCompactSize) {
  PeerHandshakeInfo h{{sample_gid(), 1, 100, kSystemQkey}, 1, sample_gid(), 17, 123, 18, 456};
  const auto bytes = h.serialize();
  std::vector<uint8_t> qkey;
  put_varint(qkey, kSystemQkey);
  EXPECT_EQ(bytes.size(), 40 + qkey.size());
  EXPECT_EQ(PeerHandshakeInfo::deserialize(bytes), h);
  auto trailing = bytes;
  trailing.push_back(0xff);
  EXPECT_EQ(PeerHandshakeInfo::deserialize(trailing), h);
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(PeerHandshakeInfo::deserialize(std::span<const uint8_t>(bytes).first(cut))) << cut;
  }
  // A LID varint whose third byte is 4 is refused.
  auto bad = bytes;
  const size_t lid_at = 16 + 1 + 1 + qkey.size();
  bad.erase(bad.begin() + lid_at);
  bad.insert(bad.begin() + lid_at, {0x80, 0x80, 0x04});
  EXPECT_FALSE(PeerHandshakeInfo::deserialize(bad));
}

struct Fixture {
  WorkRequestBlock block{};
  std::vector<uint32_t> src_pages, dst_pages;
  ibv_qp* qp = reinterpret_cast<ibv_qp*>(0x1000);

  PagedWriteOp paged(size_t pages, std::optional<uint32_t> imm = std::nullopt) {
    src_pages.resize(pages);
    dst_pages.resize(pages);
    for (size_t i = 0; i < pages; ++i) {
      src_pages[i] = uint32_t(i);
      dst_pages[i] = uint32_t(10 + i);
    }
    return PagedWriteOp{imm, std::make_shared<const std::vector<uint32_t>>(src_pages),
                        std::make_shared<const std::vector<uint32_t>>(dst_pages), 0x10000, 0, pages, 4096, 7, 4096, 0,
                        0x90000, 9, 4096, 0};
  }
};

std::vector<uint64_t> chain_sources(const WrChain& c) {
  std::vector<uint64_t> out;
  size_t n = 0;
  for (ibv_send_wr* w = c.first; w != nullptr && n < 8; w = w->next, ++n) out.push_back(w->sg_list->addr);
  return out;
}

TEST(VerbsWriteIterTest, PagedRingRefillsTheSlotsThatWerePosted) {
  Fixture f;
  {
    PagedWriteOpIter four(f.paged(4, 5), f.qp, f.block, 1);
    auto c = four.chain();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->len, 4u);
    EXPECT_EQ(chain_sources(*c), (std::vector<uint64_t>{0x10000, 0x11000, 0x12000, 0x13000}));
    EXPECT_EQ(f.block.wr[0].opcode, IBV_WR_RDMA_WRITE_WITH_IMM);
    four.advance(4);
    EXPECT_FALSE(four.chain());
  }
  PagedWriteOpIter six(f.paged(6), f.qp, f.block, 1);
  six.advance(3);
  EXPECT_EQ(six.head(), 3u);
  EXPECT_EQ(six.tail(), 2u);
  EXPECT_EQ(six.ready(), 3u);
  auto c = six.chain();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, &f.block.wr[3]);
  EXPECT_EQ(chain_sources(*c), (std::vector<uint64_t>{0x13000, 0x14000, 0x15000}));
  EXPECT_EQ(f.block.wr[1].wr.rdma.remote_addr, 0x90000u + 15 * 4096);
  EXPECT_EQ(f.block.wr[0].opcode, IBV_WR_RDMA_WRITE);
}

TEST(VerbsWriteIterTest, ScatterPartsCoverTheWholeTarget) {
  WorkRequestBlock block{};
  MemoryRegionDescriptor dst{0x5000, {}};
  for (int i = 0; i < 4; ++i) dst.addr_rkey_list.emplace_back(DomainAddress(), 100 + i);
  auto targets = std::make_shared<const std::vector<ScatterTarget>>(std::vector<ScatterTarget>{{dst, 10, 0, 0}});
  auto qps = std::make_shared<const std::vector<ibv_qp*>>(1, reinterpret_cast<ibv_qp*>(0x2000));
  ScatterWriteOpIter middle(GroupWriteOp{std::nullopt, 0x1000, targets, 2, 7, 0, 1, 4, 1}, qps, block, 1);
  EXPECT_EQ(block.sge[0].addr, 0x1002u);
  EXPECT_EQ(block.sge[0].length, 2u);
  EXPECT_EQ(block.wr[0].wr.rdma.rkey, 102u);
  ScatterWriteOpIter last(GroupWriteOp{std::nullopt, 0x1000, targets, 3, 7, 0, 1, 4, 3}, qps, block, 1);
  EXPECT_EQ(block.sge[0].addr, 0x1006u);
  EXPECT_EQ(block.sge[0].length, 4u);  // bytes 6 to 9: the remainder is not dropped
  EXPECT_EQ(block.wr[0].wr.rdma.remote_addr, 0x5006u);
  EXPECT_EQ(last.chain()->qp, (*qps)[0]);
  last.advance(1);
  EXPECT_FALSE(last.chain());
}

TEST(VerbsFlowControlTest, AFullSendQueueKeepsTheRestForLater) {
  Fixture f;
  WriteOpContext ctx{PagedWriteOpIter(f.paged(10), f.qp, f.block, 1), &f.block, 1, WriteProgress{10}};
  size_t room = 6;
  auto post = [&](ibv_qp*, ibv_send_wr* first, ibv_send_wr** bad) {
    for (ibv_send_wr* w = first; w != nullptr; w = w->next) {
      if (room == 0) {
        *bad = w;
        return ENOMEM;
      }
      --room;
    }
    return 0;
  };
  EXPECT_EQ(progress_write(ctx, post), PostOutcome::QueueFull);
  EXPECT_EQ(ctx.progress.posted, 6u);
  room = 100;
  EXPECT_EQ(progress_write(ctx, post), PostOutcome::AllPosted);
  EXPECT_EQ(ctx.progress.posted, 10u);

  WriteOpContext failing{PagedWriteOpIter(f.paged(3), f.qp, f.block, 1), &f.block, 2, WriteProgress{3}};
  int rc = 0;
  EXPECT_EQ(progress_write(failing, [](ibv_qp*, ibv_send_wr* first, ibv_send_wr** bad) {
              *bad = first;
              return EINVAL;
            }, &rc),
            PostOutcome::Failed);
  EXPECT_EQ(rc, EINVAL);
  EXPECT_TRUE(failing.progress.failed);
  EXPECT_EQ(progress_write(failing, post), PostOutcome::AllPosted);  // a failed write posts nothing more
  EXPECT_EQ(failing.progress.posted, 0u);
}

TEST(WriteProgressTest, OneOutcomePerWriteAndReleaseAfterTheLastCompletion) {
  WriteProgress p{5, 5, 0, false, false};
  EXPECT_FALSE(p.on_completion(true).report_transfer);
  EXPECT_FALSE(p.on_completion(true).report_transfer);
  auto third = p.on_completion(false);
  EXPECT_TRUE(third.report_error);
  EXPECT_FALSE(third.release);
  auto fourth = p.on_completion(false);
  EXPECT_FALSE(fourth.report_error);  // a flushed request is only logged
  auto fifth = p.on_completion(false);
  EXPECT_TRUE(fifth.release);
  EXPECT_FALSE(fifth.report_transfer);

  WriteProgress queued{3, 1, 0, true, false};
  EXPECT_FALSE(queued.on_completion(true).release);  // still waiting to post the rest
}

TEST(VerbsCompletionTest, ClassifiesByOpcodeOrByQueuePair) {
  auto wc = [](ibv_wc_status status, ibv_wc_opcode opcode, uint64_t wr_id = 1) {
    ibv_wc w{};
    w.status = status;
    w.opcode = opcode;
    w.wr_id = wr_id;
    return w;
  };
  struct Case {
    ibv_wc wc;
    QpKind kind;
    CqeAction action;
  };
  const Case cases[] = {
      {wc(IBV_WC_SUCCESS, IBV_WC_RECV), QpKind::Ud, CqeAction::UdRecv},
      {wc(IBV_WC_SUCCESS, IBV_WC_SEND), QpKind::Ud, CqeAction::UdSend},
      {wc(IBV_WC_SUCCESS, IBV_WC_RDMA_WRITE), QpKind::Ud, CqeAction::UdUnhandled},
      {wc(IBV_WC_WR_FLUSH_ERR, IBV_WC_SEND), QpKind::Ud, CqeAction::UdFailed},
      {wc(IBV_WC_SUCCESS, IBV_WC_SEND), QpKind::Msg, CqeAction::Send},
      {wc(IBV_WC_SUCCESS, IBV_WC_RDMA_WRITE), QpKind::Rma, CqeAction::WriteDone},
      {wc(IBV_WC_SUCCESS, IBV_WC_RECV), QpKind::Msg, CqeAction::Recv},
      {wc(IBV_WC_SUCCESS, IBV_WC_RECV_RDMA_WITH_IMM, 0), QpKind::Rma, CqeAction::RecvImm},
      {wc(IBV_WC_SUCCESS, IBV_WC_COMP_SWAP), QpKind::Rma, CqeAction::Unhandled},
      {wc(IBV_WC_REM_ACCESS_ERR, IBV_WC_SEND), QpKind::Msg, CqeAction::FailedSendRecv},
      {wc(IBV_WC_WR_FLUSH_ERR, IBV_WC_RECV), QpKind::Msg, CqeAction::FailedSendRecv},
      {wc(IBV_WC_REM_ACCESS_ERR, IBV_WC_RDMA_WRITE), QpKind::Rma, CqeAction::FailedWrite},
      {wc(IBV_WC_WR_FLUSH_ERR, IBV_WC_RECV, 0), QpKind::Rma, CqeAction::FailedImmRecv},
      {wc(IBV_WC_GENERAL_ERR, IBV_WC_SEND), QpKind::Unknown, CqeAction::FailedOther},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(classify_cqe(cases[i].wc, cases[i].kind), cases[i].action) << i;
}

TEST(VerbsProfileTest, ASmallMemlockLimitChoosesTheConstrainedProfile) {
  EXPECT_EQ(choose_profile(MemlockLimits{65536, 1 << 30}).name, "constrained");
  EXPECT_EQ(choose_profile(MemlockLimits{1 << 30, 65536}).name, "constrained");
  EXPECT_EQ(choose_profile(MemlockLimits{65537, 65537}).name, "standard");
  EXPECT_EQ(choose_profile(MemlockLimits{UINT64_MAX, UINT64_MAX}).name, "standard");
  EXPECT_EQ(choose_profile(std::nullopt).name, "standard");
  EXPECT_EQ(kConstrainedProfile.num_ud_recvs + kConstrainedProfile.max_ud_sends, 256u);
}

TEST(HandshakeRetryTest, RetriesEveryIntervalUpToTheBound) {
  HandshakeRetry r;
  auto t = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  EXPECT_TRUE(r.due(t));
  r.on_sent(t);
  EXPECT_FALSE(r.due(t + HandshakeRetry::kInterval / 2));
  EXPECT_TRUE(r.due(t + HandshakeRetry::kInterval));
  for (uint32_t i = 1; i < HandshakeRetry::kAttempts; ++i) r.on_sent(t);
  EXPECT_TRUE(r.exhausted());
}

}  // namespace
}  // namespace fabric_lib::verbs
