// The client transfer engine module, its runtime adapter and the serving side of the raw-memory
// transfer RPC, on a real segment pool over the library's real C interface with a scripted
// transfer engine behind it: the answers a peer gets, the local halves of the fallback, and the
// module's life with the leases it lends.
#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

#include "testing/poll.h"
#include "testing/temp_dir.h"
#include "varnok_davad/tests/fake_library.h"
#include "varnok_framework/panic.h"
#include "varnok_kv/client_seg_pool/tests/segment_framework.h"
#include "varnok_kv/client_transfer_engine/p2p_transfer_rpc.h"

namespace {

namespace cr = varnok_davad_contract::closed_runtime;
namespace seg = varnok_kv::client_seg_pool;
namespace te = varnok_kv::client_transfer_engine;
namespace tec = varnok_davad_contract::closed_runtime::transfer_engine_call;
using namespace std::chrono_literals;
using varnok_framework::Bytes;
using varnok_kv::KvError;
using varnok_kv_testing::SegmentFramework;

constexpr std::uint64_t kSegment = 1 << 20;

// The error an answer carries, as the requester rebuilds it.
std::string answer_text(std::uint32_t code, const std::string& json) {
  return KvError::from_json(static_cast<std::int32_t>(code), json).display();
}

class TransferEngineTest : public varnok_davad_testing::FakeLibraryTest<> {
 protected:
  TransferEngineTest() {
    factory_->cluster->id = "owner-a";
    factory_->cluster->self.id = "owner-a";
    factory_->cluster->self.metadata["role"] = "client";
  }
  void SetUp() override {
    FakeLibraryTest::SetUp();
    seg::ClientSegPoolNewArg arg;
    arg.share_mem_path = dir_.path().string();
    arg.dram = kSegment;
    auto pool = run(seg::ClientSegPool::construct(std::move(arg)));
    ASSERT_TRUE(pool);
    pool_ = *pool;
    auto guard = run(pool_->cpu_mem_read_guard());
    ASSERT_TRUE(guard);
    rw_ = (*guard)->rw_base();
    ro_ = (*guard)->ro_base();
  }
  // The pool and an engine in a framework over the fake library, views attached.
  std::shared_ptr<SegmentFramework> frame() {
    attach();
    auto fw = std::make_shared<SegmentFramework>(rt_);
    fw->cluster = cluster_;
    fw->p2p = module_;
    fw->pool = pool_;
    cr::ClientTransferEngineNewArg arg;
    arg.transfer_engine = cr::TransferEngineType::P2p;
    fw->engine = run(te::ClientTransferEngine::construct(arg)).value();
    SegmentFramework::attach_views(fw);
    return fw;
  }
  // No guard of the segment is held.
  bool segment_free() const { return pool_->cpu_allocated_mem()->lock->try_write().has_value(); }
  std::string segment_text(std::uint64_t addr, std::size_t len) const {
    return std::string(reinterpret_cast<const char*>(addr), len);
  }

  varnok_testing::TempDir dir_{"varnok-transfer-engine"};
  std::shared_ptr<seg::ClientSegPool> pool_;
  std::uint64_t rw_ = 0;
  std::uint64_t ro_ = 0;
};

TEST_F(TransferEngineTest, RawMemoryAnswersServeMembersInsideTheSegmentOnly) {
  const std::string text = "0123456789abcdef";
  std::memcpy(reinterpret_cast<void*>(rw_ + 64), text.data(), text.size());

  const struct {
    te::RawMemReadReq req;
    bool member;
    std::string refusal;  // empty: answered with the bytes
  } reads[] = {
      {{ro_ + 64, 16}, true, ""},
      {{rw_ + 64, 0}, true, "len must be > 0"},
      {{rw_ + kSegment - 8, 16}, true, "src_addr range not in local segment"},
      {{rw_ + 64, 16}, false, "requester is not a current cluster member"},
  };
  for (const auto& c : reads) {
    auto answer = run(te::answer_raw_mem_read(*pool_, c.req, c.member));
    const std::string what = fmt::format("read {:#x}+{}", c.req.src_addr, c.req.len);
    if (c.refusal.empty()) {
      ASSERT_EQ(answer.serialize_part.code, 0u) << what;
      ASSERT_EQ(answer.raw_bytes.size(), 1u) << what;
      EXPECT_EQ(answer.raw_bytes[0].as_string_view(), text) << what;
      continue;
    }
    EXPECT_EQ(answer.serialize_part.code, 1000u) << what;
    EXPECT_TRUE(answer.raw_bytes.empty()) << what;
    EXPECT_NE(answer_text(answer.serialize_part.code, answer.serialize_part.detail).find(c.refusal), std::string::npos)
        << what << ": " << answer.serialize_part.detail;
  }

  const std::string payload = "fedcba9876543210";
  auto write = [&](std::uint64_t addr, std::uint64_t len, std::optional<std::string> bytes, bool member) {
    te::MsgPack<te::RawMemWriteReq> req{{addr, len}, {}};
    if (bytes) req.raw_bytes.push_back(Bytes::copy_from(*bytes));
    return run(te::answer_raw_mem_write(*pool_, req, member));
  };
  const struct {
    std::uint64_t addr, len;
    std::optional<std::string> bytes;
    bool member;
    std::uint32_t code;
    std::string refusal;
  } writes[] = {
      {rw_ + 256, 16, payload.substr(0, 15), true, 1000, "payload length mismatch: expected=16, actual=15"},
      {rw_ + 256, 0, "", true, 1000, "len must be > 0"},
      {rw_ + 256, 16, std::nullopt, true, 1001, "p2p_raw_write: missing raw_bytes[0]"},
      {ro_ + 256, 16, payload, true, 1000, "target_addr range not in local RW segment"},
      {rw_ + 256, 16, payload, false, 1000, "requester is not a current cluster member"},
  };
  for (const auto& c : writes) {
    auto answer = write(c.addr, c.len, c.bytes, c.member);
    EXPECT_EQ(answer.code, c.code) << c.refusal;
    EXPECT_NE(answer_text(answer.code, answer.detail).find(c.refusal), std::string::npos) << answer.detail;
    EXPECT_EQ(segment_text(rw_ + 256, 16), std::string(16, '\0')) << "written despite: " << c.refusal;
  }
  auto written = write(rw_ + 256, 16, payload, true);
  EXPECT_EQ(written, te::RawMemWriteRespWire{});
  EXPECT_EQ(segment_text(ro_ + 256, 16), payload);
  EXPECT_TRUE(segment_free());
}

TEST_F(TransferEngineTest, FallbackLocalHalvesCheckTheirRangesAndHoldTheGuardWhileBytesTravel) {
  auto guard = [&] { return run(pool_->cpu_mem_read_guard()).value(); };
  const std::string views = fmt::format("rw=[{:#x},{:#x}), ro=[{:#x},{:#x})", rw_, rw_ + kSegment, ro_, ro_ + kSegment);
  const Bytes fetched = Bytes::copy_from(std::string_view("peer bytes"));
  {
    auto g = guard();
    EXPECT_EQ(te::copy_fetched_to_local(*g, rw_ + 10, 11, fetched).error(),
              "p2p_read_to_local: payload length mismatch: expected=11, actual=10");
    EXPECT_EQ(te::copy_fetched_to_local(*g, ro_ + 10, 10, fetched).error(),
              fmt::format("p2p_read_to_local: local_target not in local RW segment: local_target={:#x}, len=10, {}",
                          ro_ + 10, views));
    EXPECT_FALSE(te::copy_fetched_to_local(*g, rw_ + kSegment - 9, 10, fetched));
    ASSERT_TRUE(te::copy_fetched_to_local(*g, rw_ + kSegment - 10, 10, fetched));
    EXPECT_EQ(segment_text(ro_ + kSegment - 10, 10), "peer bytes");

    EXPECT_TRUE(te::validate_guard_covers_addr(*g, ro_ + kSegment - 1));
    EXPECT_EQ(te::validate_guard_covers_addr(*g, rw_ + kSegment).error(),
              fmt::format("segment guard does not cover local_addr: local_addr={:#x}, {}", rw_ + kSegment, views));
  }
  // A write lends the segment's own bytes, from either view; the guard goes with the last copy.
  auto lent = te::lend_local_source(guard(), ro_ + kSegment - 10, 10);
  ASSERT_TRUE(lent);
  EXPECT_EQ(lent->data(), reinterpret_cast<const std::byte*>(ro_ + kSegment - 10));
  EXPECT_EQ(lent->as_string_view(), "peer bytes");
  EXPECT_FALSE(segment_free());
  lent = std::unexpected(std::string("sent"));
  EXPECT_TRUE(segment_free());
  EXPECT_EQ(te::lend_local_source(guard(), rw_ + kSegment - 5, 10).error(),
            fmt::format("p2p_write_from_local: local_src not in local segment: local_src={:#x}, len=10, {}",
                        rw_ + kSegment - 5, views));
  EXPECT_TRUE(segment_free());

  const struct {
    std::map<std::string, std::string> metadata;
    bool enabled;
  } roles[] = {
      {{{"role", "client"}}, true},
      {{{"role", "master"}}, false},
      {{{"role", "external_client"}}, false},
      {{{"role", "external_client"}, {"side_transfer_worker", "true"}}, true},
      {{{"role", "external_client"}, {"side_transfer_worker", "True"}}, false},
  };
  for (const auto& c : roles) {
    varnok_davad_contract::ClusterMember self;
    self.metadata = c.metadata;
    EXPECT_EQ(te::local_segment_transfer_enabled_for(self), c.enabled) << varnok_davad_contract::codec::debug_string(c.metadata);
  }
}

TEST_F(TransferEngineTest, ModuleStartsTheEngineLendsGuardsAndGivesTheSegmentBack) {
  auto fw = frame();
  auto& engine = *fw->engine;
  auto& lib = *factory_->engine;
  EXPECT_THROW(engine.attach_view(te::ClientTransferEngineView::create(fw)), varnok_framework::Panic);

  // Nothing to unregister before the library's engine exists, and nothing is created for it.
  EXPECT_TRUE(run(engine.unregister_local_segment(rw_, kSegment)));
  EXPECT_EQ(factory_->engine_constructs.load(), 0);

  ASSERT_TRUE(run(engine.init2_for_init_dag()));
  ASSERT_TRUE(run(pool_->init3_for_init_dag()));
  EXPECT_EQ(factory_->engine_constructs.load(), 1);
  ASSERT_EQ(lib.calls_of<tec::Init2ForInitDag>().size(), 1u);
  EXPECT_TRUE(lib.calls_of<tec::Init2ForInitDag>()[0].supports_local_segment_transfer);
  ASSERT_EQ(lib.calls_of<tec::RegisterLocalSegment>().size(), 1u);
  EXPECT_EQ(lib.calls_of<tec::RegisterLocalSegment>()[0].addr, rw_);
  EXPECT_EQ(lib.calls_of<tec::RegisterLocalSegment>()[0].size, kSegment);

  // Each transfer lends its local side; the library gives the lease back when it is over.
  auto put = run(engine.transfer_data_no_copy("owner-b", rw_ + 128, 0x9000, 64, std::nullopt,
                                              te::TransferDirection::WriteFromLocal));
  ASSERT_TRUE(put) << put.error().display();
  EXPECT_TRUE(put->remote_transfer);
  auto get = run(engine.transfer_data_no_copy("owner-b", 0x9000, ro_ + 128, 64, std::nullopt,
                                              te::TransferDirection::ReadToLocal));
  ASSERT_TRUE(get) << get.error().display();
  auto sent = lib.calls_of<tec::TransferData>();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].peer_src_or_target);
  EXPECT_TRUE(sent[1].peer_src_or_target);
  EXPECT_FALSE(sent[1].require_fast_path);
  ASSERT_TRUE(sent[0].lease_handle && sent[1].lease_handle);
  EXPECT_NE(*sent[0].lease_handle, *sent[1].lease_handle);
  EXPECT_TRUE(varnok_testing::eventually([&] { return segment_free(); }));

  // A local side outside the segment cannot be leased: the transfer fails before the library.
  auto outside = run(engine.transfer_data_no_copy(std::nullopt, 0x10, rw_, 8, std::nullopt,
                                                  te::TransferDirection::WriteFromLocal));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code(), 802);
  EXPECT_EQ(lib.calls_of<tec::TransferData>().size(), 2u);

  // The pool's shutdown unregisters the segment; the engine's drops the library's engine.
  ASSERT_TRUE(run(pool_->shutdown()));
  ASSERT_EQ(lib.calls_of<tec::UnregisterLocalSegment>().size(), 1u);
  EXPECT_EQ(lib.calls_of<tec::UnregisterLocalSegment>()[0].addr, rw_);
  ASSERT_TRUE(run(engine.shutdown()));
  ASSERT_TRUE(run(engine.shutdown()));
  EXPECT_TRUE(varnok_testing::eventually([&] { return lib.closes >= 1; }));
}

class MasterTransferEngineTest : public TransferEngineTest {
 protected:
  MasterTransferEngineTest() { factory_->cluster->self.metadata["role"] = "master"; }
};

TEST_F(MasterTransferEngineTest, OnTheMasterNothingLocalIsLentOrServed) {
  auto fw = frame();
  auto started = run(fw->engine->init2_for_init_dag());
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_FALSE(factory_->engine->calls_of<tec::Init2ForInitDag>().at(0).supports_local_segment_transfer);
  auto moved = run(fw->engine->transfer_data_no_copy("owner-b", rw_, 0x9000, 8, std::nullopt,
                                                     te::TransferDirection::WriteFromLocal));
  ASSERT_TRUE(moved);
  EXPECT_EQ(factory_->engine->calls_of<tec::TransferData>().at(0).lease_handle, std::nullopt);

  const auto adapter = fw->engine->runtime();
  auto guard = run(pool_->cpu_mem_read_guard()).value();
  EXPECT_EQ(run(adapter.p2p_read_to_local("owner-b", 0x9000, rw_, 8, std::move(guard))).error(),
            "p2p raw-memory read is not supported on this node role");
  EXPECT_EQ(run(adapter.ensure_local_segment_guard(rw_, std::nullopt)).error(),
            "local segment transfer is not supported on this node role");
  EXPECT_TRUE(segment_free());
}

}  // namespace
