// The domain group over loopback domains: two groups on one fabric, the source writing into
// regions the destination group registered.
#include <gtest/gtest.h>

#include <numeric>

#include "fabric-lib/domain_group.h"
#include "fabric-lib/loopback/loopback_domain.h"

namespace fabric_lib {
namespace {

using loopback::LoopbackDomain;
using loopback::LoopbackFabric;

template <size_t N>
DomainGroup<LoopbackDomain, N> open_group(const std::shared_ptr<LoopbackFabric>& fabric,
                                          const std::shared_ptr<ImmCountMap>& imm) {
  std::array<std::unique_ptr<LoopbackDomain>, N> domains;
  for (auto& d : domains) d = LoopbackDomain::open({fabric, "lo", 1}, imm, nullptr).value();
  return DomainGroup<LoopbackDomain, N>(std::move(domains));
}

template <size_t N>
struct Pair {
  std::shared_ptr<LoopbackFabric> fabric = LoopbackFabric::create();
  std::shared_ptr<ImmCountMap> imm = std::make_shared<ImmCountMap>();
  DomainGroup<LoopbackDomain, N> src = open_group<N>(fabric, imm);
  DomainGroup<LoopbackDomain, N> dst = open_group<N>(fabric, imm);
  std::vector<uint8_t> src_buf = std::vector<uint8_t>(1 << 16);
  std::vector<uint8_t> dst_buf = std::vector<uint8_t>(1 << 16);
  MemoryRegionHandle src_mr = 0;
  MemoryRegionDescriptor dst_desc;

  Pair() {
    std::iota(src_buf.begin(), src_buf.end(), uint8_t{1});
    src_mr = src.register_mr_local({addr(src_buf), src_buf.size(), HostDevice{}, std::nullopt}).value();
    dst_desc = dst.register_mr_allow_remote({addr(dst_buf), dst_buf.size(), HostDevice{}, std::nullopt}).value().second;
  }
  static uint64_t addr(const std::vector<uint8_t>& v) { return reinterpret_cast<uint64_t>(v.data()); }

  // Progresses both groups until the source reports an entry.
  std::optional<DomainCompletionEntry> next() {
    for (int i = 0; i < 1000; ++i) {
      for (size_t d = 0; d < N; ++d) {
        src.domain(d).poll_progress();
        dst.domain(d).poll_progress();
      }
      if (auto e = src.get_completion()) return e;
    }
    return std::nullopt;
  }
  uint64_t writes_by(size_t d) { return fabric->writes_executed_by(src.domain(d).address()); }
  bool copied(uint64_t src_off, uint64_t dst_off, uint64_t len) {
    return std::equal(src_buf.begin() + src_off, src_buf.begin() + src_off + len, dst_buf.begin() + dst_off);
  }
  SingleTransferRequest single(uint64_t len, DomainGroupRouting routing) {
    return {std::nullopt, src_mr, 0, len, dst_desc, 0, routing};
  }
};

bool is_transfer(const std::optional<DomainCompletionEntry>& e, TransferId id) {
  return e && std::holds_alternative<entry::Transfer>(*e) && std::get<entry::Transfer>(*e).transfer_id == id;
}

std::string refusal(const FabricResult<void>& r) { return r ? "accepted" : r.error().to_string(); }

TEST(ShardSingleTransferTest, CutsIn8KiBMultiples) {
  using V = std::vector<std::pair<uint64_t, uint64_t>>;
  auto shards = [](uint64_t len, uint8_t n) {
    auto s = shard_single_transfer(len, n);
    return V(s.begin(), s.end());
  };
  EXPECT_EQ(shards(0, 4), (V{{0, 0}}));
  EXPECT_EQ(shards(8192, 4), (V{{0, 8192}}));
  EXPECT_EQ(shards(20000, 2), (V{{0, 16384}, {16384, 3616}}));
  EXPECT_EQ(shards(65536, 4), (V{{0, 16384}, {16384, 16384}, {32768, 16384}, {49152, 16384}}));
  EXPECT_EQ(shards(1, 8), (V{{0, 1}}));
}

TEST(DomainGroupTest, RegistersOnEveryDomainInGroupOrder) {
  auto fabric = LoopbackFabric::create();
  auto group = open_group<8>(fabric, std::make_shared<ImmCountMap>());
  std::vector<uint8_t> buf(64);
  auto [handle, desc] = group.register_mr_allow_remote({Pair<1>::addr(buf), buf.size(), HostDevice{}, std::nullopt}).value();
  EXPECT_EQ(handle, Pair<1>::addr(buf));
  ASSERT_EQ(desc.addr_rkey_list.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(desc.addr_rkey_list[i].first, group.domain(i).address());
  for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(group.domain(i).get_mem_desc(handle));
  group.unregister_mr(handle);
  for (size_t i = 0; i < 8; ++i) EXPECT_FALSE(group.domain(i).get_mem_desc(handle));
}

TEST(DomainGroupTest, PeerGroupsAreDeduplicatedAndNeedAnAddressPerDomain) {
  Pair<2> p;
  const auto a = p.dst.domain(0).address(), b = p.dst.domain(1).address();
  std::vector<PeerAddresses> peers{PeerAddresses{a, b}};
  const auto first = p.src.add_peer_group(peers).value();
  EXPECT_EQ(p.src.add_peer_group(peers).value(), first);
  auto other = p.src.add_peer_group({PeerAddresses{b, a}});
  ASSERT_TRUE(other);
  EXPECT_NE(*other, first);
  EXPECT_TRUE(p.src.add_peer_group({}));  // no peers: a handle all the same
  EXPECT_EQ(refusal([&]() -> FabricResult<void> {
              auto r = p.src.add_peer_group({PeerAddresses{a}});
              if (!r) return std::unexpected(r.error());
              return {};
            }()),
            "FabricLibError: Every peer of a peer group needs an address for each domain");
}

TEST(DomainGroupTest, RoundRobinSingleShardsOverTheCursorDomains) {
  Pair<2> p;
  ASSERT_TRUE(p.src.submit_transfer_request(1, p.single(20000, RoundRobinSharded{2}), std::nullopt));
  EXPECT_TRUE(is_transfer(p.next(), 1));
  EXPECT_TRUE(p.copied(0, 0, 20000));
  EXPECT_EQ(p.writes_by(0), 1u);
  EXPECT_EQ(p.writes_by(1), 1u);
  EXPECT_EQ(p.src.round_robin_cursor(), 0u);  // two shards moved it round once
  EXPECT_FALSE(p.next());                     // one entry for the whole request

  Pair<4> q;
  ASSERT_TRUE(q.src.submit_transfer_request(2, q.single(4096, RoundRobinSharded{4}), std::nullopt));
  EXPECT_TRUE(is_transfer(q.next(), 2));
  EXPECT_EQ(q.writes_by(0), 1u);
  EXPECT_EQ(q.src.round_robin_cursor(), 1u);
}

TEST(DomainGroupTest, PinnedSingleUsesItsDomainOnly) {
  Pair<4> p;
  ASSERT_TRUE(p.src.submit_transfer_request(3, p.single(40000, PinnedDomain{3}), std::nullopt));
  EXPECT_TRUE(is_transfer(p.next(), 3));
  EXPECT_TRUE(p.copied(0, 0, 40000));
  EXPECT_EQ(p.writes_by(3), 1u);
  EXPECT_EQ(p.writes_by(0), 0u);
}

TEST(DomainGroupTest, RefusesBadRequestsBeforePostingAnything) {
  Pair<4> p;
  auto unshared = p.dst_desc;
  unshared.addr_rkey_list.pop_back();
  auto paged = PagedTransferRequest{std::nullopt, p.src_mr, std::make_shared<const std::vector<uint32_t>>(2, 0u),
                                    std::make_shared<const std::vector<uint32_t>>(3, 0u), 64, 64, 0, p.dst_desc, 64, 0};
  auto targets = std::make_shared<const std::vector<ScatterTarget>>(3, ScatterTarget{p.dst_desc, 64, 0, 0});
  struct Case {
    TransferRequest request;
    std::string text;
  };
  const Case cases[] = {
      {p.single(64, PinnedDomain{4}), "DomainGroupRouting::Pinned.domain_idx is out of bounds"},
      {p.single(64, RoundRobinSharded{5}), "DomainGroupRouting::RoundRobinSharded.num_shards is greater than the number of domains"},
      {p.single(64, RoundRobinSharded{0}), "DomainGroupRouting::RoundRobinSharded.num_shards must be at least 1"},
      {p.single(uint64_t{1} << 32, PinnedDomain{0}), "Write pieces of 4 GiB or more are not supported"},
      {SingleTransferRequest{std::nullopt, p.src_mr, 0, 64, unshared, 0, PinnedDomain{0}},
       "Number of target addresses must match the number of domains"},
      {SingleTransferRequest{std::nullopt, 0x1000, 0, 64, p.dst_desc, 0, PinnedDomain{0}}, "Local MR not found"},
      {paged, "Length of source and destination page indices must match"},
      {ScatterTransferRequest{std::nullopt, std::nullopt, p.src_mr, std::make_shared<const std::vector<ScatterTarget>>(),
                              ShardTargets{}},
       "Empty scatter targets"},
      {ScatterTransferRequest{77, std::nullopt, p.src_mr, targets, ShardTargets{}}, "PeerGroupHandle not found"},
      {ScatterTransferRequest{std::nullopt, std::nullopt, p.src_mr, targets, PinnedDomain{4}},
       "ScatterRouting::Pinned.domain_idx is out of bounds"},
      {BarrierTransferRequest{{p.dst_desc}, 1, RoundRobinSharded{2}},
       "DomainGroupRouting::RoundRobinSharded should have num_shards = 1 for BarrierTransferRequest"},
      {ImmRequest{unshared, 1, PinnedDomain{0}}, "Number of target addresses must match the number of domains"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(p.src.submit_transfer_request(9, c.request, std::nullopt)), "FabricLibError: " + c.text);
  }
  EXPECT_EQ(p.src.outstanding_requests(), 0u);
  EXPECT_EQ(p.src.round_robin_cursor(), 0u);

  const auto peers = p.src.add_peer_group({PeerAddresses(p.dst_desc.addr_rkey_list.size(), p.dst.domain(0).address()),
                                           PeerAddresses(4, p.dst.domain(1).address())});
  ASSERT_TRUE(peers);
  EXPECT_EQ(refusal(p.src.submit_transfer_request(
                9, ScatterTransferRequest{*peers, std::nullopt, p.src_mr, targets, ShardTargets{}}, std::nullopt)),
            "FabricLibError: Number of scatter targets must match the number of peer group addresses");
}

TEST(DomainGroupTest, PagedRangesGoToConsecutiveCursorDomains) {
  Pair<4> p;
  // Five pages of 256 bytes, copied from source pages 4..0 to destination pages 0..4.
  auto src_pages = std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{4, 3, 2, 1, 0});
  auto dst_pages = std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{0, 1, 2, 3, 4});
  PagedTransferRequest r{7, p.src_mr, src_pages, dst_pages, 256, 512, 16, p.dst_desc, 1024, 8};
  ASSERT_TRUE(p.src.submit_transfer_request(4, r, std::nullopt));
  EXPECT_TRUE(is_transfer(p.next(), 4));
  for (uint32_t k = 0; k < 5; ++k) EXPECT_TRUE(p.copied(16 + 512 * (4 - k), 8 + 1024 * k, 256)) << k;
  EXPECT_EQ(p.writes_by(0) + p.writes_by(1) + p.writes_by(2), 3u);  // [0,2) [2,4) [4,5)
  EXPECT_EQ(p.writes_by(3), 0u);
  EXPECT_EQ(p.src.round_robin_cursor(), 3u);
  // Every page carried the immediate to the destination.
  int imms = 0;
  for (size_t d = 0; d < 4; ++d) {
    while (auto e = p.dst.domain(d).get_completion()) imms += std::holds_alternative<entry::ImmData>(*e);
  }
  EXPECT_EQ(imms, 5);

  PagedTransferRequest none{std::nullopt, p.src_mr, std::make_shared<const std::vector<uint32_t>>(),
                            std::make_shared<const std::vector<uint32_t>>(), 256, 0, 0, p.dst_desc, 0, 0};
  ASSERT_TRUE(p.src.submit_transfer_request(5, none, std::nullopt));
  EXPECT_TRUE(is_transfer(p.src.get_completion(), 5));  // nothing to write: done at once
}

TEST(DomainGroupTest, ScatterSplitsEveryTargetOverAllDomainsWithoutDroppingTheRemainder) {
  Pair<4> p;
  auto targets = std::make_shared<const std::vector<ScatterTarget>>(std::vector<ScatterTarget>{
      {p.dst_desc, 4096, 0, 0}, {p.dst_desc, 4099, 5000, 9000}});
  ASSERT_TRUE(p.src.submit_transfer_request(
      6, ScatterTransferRequest{std::nullopt, std::nullopt, p.src_mr, targets, SplitTargets{}}, std::nullopt));
  EXPECT_TRUE(is_transfer(p.next(), 6));
  EXPECT_TRUE(p.copied(0, 0, 4096));
  EXPECT_TRUE(p.copied(5000, 9000, 4099));
  for (size_t d = 0; d < 4; ++d) EXPECT_EQ(p.writes_by(d), 1u);
}

TEST(DomainGroupTest, ScatterShardTargetsPutsChunkKOnDomainK) {
  Pair<4> p;
  ASSERT_TRUE(p.src.submit_transfer_request(0, p.single(64, RoundRobinSharded{1}), std::nullopt));  // moves the cursor
  ASSERT_TRUE(is_transfer(p.next(), 0));
  auto targets = std::make_shared<const std::vector<ScatterTarget>>(std::vector<ScatterTarget>{
      {p.dst_desc, 100, 0, 20000}, {p.dst_desc, 100, 100, 20100}, {p.dst_desc, 100, 200, 20200}});
  ASSERT_TRUE(p.src.submit_transfer_request(
      7, ScatterTransferRequest{std::nullopt, std::nullopt, p.src_mr, targets, ShardTargets{}}, std::nullopt));
  EXPECT_TRUE(is_transfer(p.next(), 7));
  EXPECT_TRUE(p.copied(0, 20000, 300));
  EXPECT_EQ(p.writes_by(0), 2u);  // the single write and chunk 0
  EXPECT_EQ(p.writes_by(1), 1u);
  EXPECT_EQ(p.writes_by(2), 1u);
  EXPECT_EQ(p.writes_by(3), 0u);
}

TEST(DomainGroupTest, BarrierChunksDestinationsFromTheCursor) {
  Pair<2> p;
  ASSERT_TRUE(p.src.submit_transfer_request(0, p.single(64, RoundRobinSharded{1}), std::nullopt));
  ASSERT_TRUE(is_transfer(p.next(), 0));
  ASSERT_EQ(p.src.round_robin_cursor(), 1u);
  const uint64_t before0 = p.writes_by(0), before1 = p.writes_by(1);
  BarrierTransferRequest barrier{std::vector<MemoryRegionDescriptor>(5, p.dst_desc), 42, RoundRobinSharded{1}};
  ASSERT_TRUE(p.src.submit_transfer_request(8, barrier, std::nullopt));
  EXPECT_TRUE(is_transfer(p.next(), 8));
  EXPECT_EQ(p.writes_by(1) - before1, 3u);
  EXPECT_EQ(p.writes_by(0) - before0, 2u);
  EXPECT_EQ(p.src.round_robin_cursor(), 1u);

  ASSERT_TRUE(p.src.submit_transfer_request(9, BarrierTransferRequest{{}, 1, PinnedDomain{0}}, std::nullopt));
  EXPECT_TRUE(is_transfer(p.src.get_completion(), 9));
}

TEST(DomainGroupTest, ChildFailuresFoldIntoOneOutcome) {
  Pair<2> p;
  p.fabric->fail_next_writes(2);
  ASSERT_TRUE(p.src.submit_transfer_request(10, p.single(20000, RoundRobinSharded{2}), std::nullopt));
  auto e = p.next();
  ASSERT_TRUE(e && std::holds_alternative<entry::Error>(*e));
  EXPECT_EQ(std::get<entry::Error>(*e).transfer_id, 10u);
  EXPECT_EQ(std::get<entry::Error>(*e).error.to_string(), "Libfabric CompletionError: injected write failure");
  EXPECT_FALSE(p.next());

  TransferCounter counter;
  p.fabric->fail_next_writes(1);
  ASSERT_TRUE(p.src.submit_transfer_request(11, p.single(20000, RoundRobinSharded{2}), counter));
  EXPECT_FALSE(p.next());  // a counted request reports through its counter only
  EXPECT_EQ(counter.errors->load(), 1u);
  EXPECT_EQ(counter.completed->load(), 1u);
  EXPECT_EQ(p.src.outstanding_requests(), 0u);
}

TEST(DomainGroupTest, EntriesOfCallerIdsPassAndUnknownChildIdsAreDropped) {
  Pair<2> p;
  const auto key = p.src.domain(1).get_mem_desc(p.src_mr).value();
  SingleWriteOp op{std::nullopt, p.src_mr, key, 0, 8, p.dst_desc.ptr, p.dst_desc.addr_rkey_list[1].second, 0};
  p.src.domain(1).submit_write(5, p.dst_desc.addr_rkey_list[1].first, op);
  EXPECT_TRUE(is_transfer(p.next(), 5));
  p.src.domain(1).submit_write(kChildIdBit | 77, p.dst_desc.addr_rkey_list[1].first, op);
  EXPECT_FALSE(p.next());
}

TEST(DomainGroupTest, ALoopbackWriteMustUseTheTargetsOwnKey) {
  Pair<2> p;
  auto crossed = p.dst_desc;
  std::swap(crossed.addr_rkey_list[0].second, crossed.addr_rkey_list[1].second);
  ASSERT_TRUE(p.src.submit_transfer_request(12, SingleTransferRequest{std::nullopt, p.src_mr, 0, 64, crossed, 0, PinnedDomain{0}},
                                            std::nullopt));
  auto e = p.next();
  ASSERT_TRUE(e && std::holds_alternative<entry::Error>(*e));
  EXPECT_EQ(std::get<entry::Error>(*e).error.to_string(), "Libfabric CompletionError: remote access error");
}

}  // namespace
}  // namespace fabric_lib
