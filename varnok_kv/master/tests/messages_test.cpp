// The KV master's messages: golden bytes of representative records, round trips of every record,
// and the ids each request and its answer name against the message catalogue.
#include "varnok_kv/master/messages.h"

#include <gtest/gtest.h>

#include <tuple>

#include "varnok_davad/rpc.h"
#include "varnok_kv/error/kv_error.h"
#include "varnok_davad_contract/tests/test_support.h"

namespace {

namespace codec = varnok_davad_contract::codec;
namespace router = varnok_kv::master_kv_router::msg_pack;
namespace seg = varnok_kv::master_seg_manager::msg_pack;
namespace lease = varnok_kv::master_lease_manager::msg_pack;
using varnok_davad_contract::testing::hex;

TEST(MasterMessages, GoldenBytes) {
  EXPECT_EQ(codec::encode(router::GetStartReq{"k"}), hex("0100000000000000 6b"));
  // An absent lease id and a present 0 differ by the option tag.
  EXPECT_EQ(codec::encode(router::PutDoneReq{"k", {0x0102, 3}, std::nullopt}),
            hex("0100000000000000 6b 0201000000000000 03000000 00"));
  EXPECT_EQ(codec::encode(router::PutDoneReq{"k", {0x0102, 3}, 0}),
            hex("0100000000000000 6b 0201000000000000 03000000 01 0000000000000000"));
  EXPECT_EQ(codec::encode(router::PutStartReq{"ab", 5, true, false, std::nullopt, "n"}),
            hex("0200000000000000 6162 0500000000000000 01 00 00 01 0100000000000000 6e"));
  // The target kind is one byte; the source kind a u32 index.
  EXPECT_EQ(codec::encode(router::GetDoneResp{7, router::GetTargetKind::Durable, 0, "", 5}),
            hex("0700000000000000 02 00000000 0000000000000000 0500000000000000"));
  router::GetStartResp ssd;
  ssd.get_id = 1;
  ssd.source_kind = router::GetSourceKind::Ssd;
  ssd.code = 105;
  EXPECT_EQ(codec::encode(ssd),
            hex("0100000000000000 0000000000000000 0000000000000000 00000000 01000000"
                "0000000000000000 0000000000000000 0000000000000000 0000000000000000 0000000000000000"
                "0000000000000000 69000000 0000000000000000 0000000000000000"));
  EXPECT_EQ(codec::encode(seg::RequestSegmentRegistrationResp{
                0, "", {{"cpu:0", {seg::SegmentDeviceDescription::Cpu, {0x1000, 0x2000}}}}}),
            hex("00000000 0000000000000000 0100000000000000 0500000000000000 6370753a30 01000000"
                "0010000000000000 0020000000000000"));
  EXPECT_EQ(codec::encode(lease::AllocateClientLeaseResp{900, "{}", 0, 0}),
            hex("84030000 0200000000000000 7b7d 0000000000000000 0000000000000000"));
  EXPECT_EQ(codec::encode(lease::ClientLeaseKeepaliveReq{9, 0}), hex("0900000000000000 0000000000000000"));
}

TEST(MasterMessages, DecodingIsStrict) {
  // A target kind byte beyond Durable, and a source kind index beyond Ssd.
  EXPECT_FALSE(codec::decode<router::GetDoneResp>(hex("0700000000000000 03 00000000 0000000000000000 0500000000000000")));
  auto start = codec::encode(router::GetStartResp{});
  start[8 + 8 + 8 + 4] = std::byte{2};
  EXPECT_FALSE(codec::decode<router::GetStartResp>(start));
  // Empty texts and lists are values like any other.
  EXPECT_EQ(codec::decode<router::BatchDeleteAckReq>(hex("0000000000000000")), router::BatchDeleteAckReq{});
  EXPECT_EQ(codec::debug_string(router::GetDoneResp{1, router::GetTargetKind::LocalReplica, 0, "", 2}),
            R"(GetDoneResp { holder_id: 1, target_kind: LocalReplica, code: 0, error_json: "", master_elapsed_us: 2 })");
}

TEST(MasterMessages, AFailedAnswerCarriesOnlyTheErrorAndTheClientRebuildsIt) {
  const varnok_kv::KvError error{varnok_kv::ApiError::KeyBeingWritten{"k"}};
  auto answer = varnok_kv::from_error<router::PutStartResp>(error);
  answer.master_elapsed_us = 12;  // the receiver stamps every answer
  EXPECT_EQ(answer.put_id, router::PutId{});
  EXPECT_TRUE(answer.target_node_id.empty());
  EXPECT_EQ(answer.code, 122u);
  const auto decoded = codec::decode<router::PutStartResp>(codec::encode(answer));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->master_elapsed_us, 12);
  EXPECT_EQ(varnok_kv::to_result(*decoded).error(), error);
  EXPECT_TRUE(varnok_kv::to_result(lease::ClientLeaseKeepaliveResp{}));
}

// Every request of the master with a sample value, and the answer it names.
const auto kSamples = std::make_tuple(
    router::GetStartReq{"key"}, router::GetRevokeReq{4, true}, router::GetDoneReq{4},
    router::PutStartReq{"key", 10, false, true, "sub", std::nullopt}, router::PutRevokeReq{"key", {1, 2}},
    router::PutDoneReq{"key", {1, 2}, 7}, router::DeleteReq{"key"}, router::GetMetaReq{"key"},
    router::DeleteAckReq{"key", "client", 3}, router::CountPrefixReq{"pre"},
    router::GetMasterOnlyMetricPartReq{"segment_bytes"},
    router::BatchDeleteAckReq{{{"a", "c", 1}, {"b", "c", 2}}}, router::SsdReplicaCommitReq{"key", {1, 2}, 512},
    router::BatchSsdReplicaEvictReq{{{"a", {1, 2}}}}, router::SsdStageBeginReq{9},
    router::BatchDeleteClientKvMetaCacheReq{{{"a", {3, 4}}}}, seg::RequestSegmentRegistrationReq{17},
    lease::AllocateClientLeaseReq{90}, lease::ClientLeaseKeepaliveReq{5, 30});

TEST(MasterMessages, EveryRecordRoundTripsAndIsAnsweredUnderTheNextId) {
  const auto catalogue = varnok_davad_contract::message_type_catalogue();
  std::apply(
      [&](const auto&... sample) {
        (
            [&] {
              using R = std::decay_t<decltype(sample)>;
              using Resp = varnok_davad::p2p::rpc::ResponseOf<R>;
              static_assert(varnok_davad::p2p::rpc::RpcRequest<R>);
              SCOPED_TRACE(std::string(codec::record_name<R>()));
              EXPECT_EQ(codec::decode<R>(codec::encode(sample)), sample);
              EXPECT_EQ(codec::decode<Resp>(codec::encode(Resp{})), Resp{});
              EXPECT_EQ(Resp::kMsgId, R::kMsgId + 1);
              const auto listed = std::ranges::find_if(
                  catalogue, [](const auto& pair) { return pair.request == codec::record_name<R>(); });
              ASSERT_NE(listed, catalogue.end());
              EXPECT_EQ(listed->request_id, R::kMsgId);
              EXPECT_EQ(listed->response, codec::record_name<Resp>());
            }(),
            ...);
      },
      kSamples);
  EXPECT_EQ(codec::decode<seg::RequestSegmentRegistrationResp>(codec::encode(seg::RequestSegmentRegistrationResp{
                0, "", {{"cpu:0", {seg::SegmentDeviceDescription::Cpu, {1, 2}}}, {"nvme", {}}}})),
            (seg::RequestSegmentRegistrationResp{
                0, "", {{"cpu:0", {seg::SegmentDeviceDescription::Cpu, {1, 2}}}, {"nvme", {}}}}));
}

}  // namespace
