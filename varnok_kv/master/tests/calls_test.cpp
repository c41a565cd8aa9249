// The master's calls over the library's real C interface with a fake P2P module: each step sends its
// request under the request's id with its attempt timeout (or none) and reads the typed answer.
#include "varnok_kv/master/calls.h"

#include <gtest/gtest.h>

#include "varnok_davad/tests/fake_library.h"
#include "varnok_davad_contract/tests/test_support.h"

namespace {

namespace calls = varnok_kv::master_calls;
namespace codec = varnok_davad_contract::codec;
namespace router = varnok_kv::master_kv_router::msg_pack;
namespace seg = varnok_kv::master_seg_manager::msg_pack;
namespace lease = varnok_kv::master_lease_manager::msg_pack;
using varnok_framework::Bytes;
using namespace std::chrono_literals;

class MasterCallsTest : public varnok_davad_testing::FakeLibraryTest<> {
 protected:
  void SetUp() override {
    FakeLibraryTest::SetUp();
    attach();
  }

  // Answers `request` with `answer`, sends it with `shape`, and returns the timeout the raw call
  // submitted.
  template <class R>
  std::optional<std::chrono::milliseconds> send(R request, varnok_davad::p2p::rpc::ResponseOf<R> answer,
                                                calls::CallShape shape) {
    {
      std::lock_guard lock(fake().mu);
      fake().canned[R::kMsgId] = Bytes::from_vector(codec::encode(answer));
    }
    auto got = run(calls::call(*module_, "master", std::move(request), shape));
    EXPECT_TRUE(got) << got.error().debug();
    if (got) {
      EXPECT_EQ(got->serialize_part, answer);
      EXPECT_TRUE(got->raw_bytes.empty());
    }
    std::lock_guard lock(fake().mu);
    EXPECT_EQ(fake().raw_calls.back().first, R::kMsgId);
    return fake().raw_calls.back().second;
  }
};

// A record with the named fields set: filled by `set`.
template <class T, class F>
T with(F set) {
  T value;
  set(value);
  return value;
}

TEST_F(MasterCallsTest, EachStepSendsItsRequestWithItsTimeout) {
  using std::nullopt;
  const std::optional<std::chrono::milliseconds> s60 = 60000ms, s10 = 10000ms, s30 = 30000ms;
  EXPECT_EQ(send(with<router::PutStartReq>([](auto& r) { r.key = "k"; }),
                 with<router::PutStartResp>([](auto& r) { r.target_node_id = "t"; }),
                 calls::kPutStart),
            s60);
  EXPECT_EQ(send(router::PutDoneReq{"k", {1, 2}, 4}, router::PutDoneResp{}, calls::kPutDone), s60);
  EXPECT_EQ(send(router::PutRevokeReq{"k", {1, 2}}, router::PutRevokeResp{}, calls::kPutRevoke), s60);
  EXPECT_EQ(send(router::GetStartReq{"k"}, with<router::GetStartResp>([](auto& r) { r.code = 105; }), calls::kGetStart), nullopt);
  EXPECT_EQ(send(router::GetDoneReq{8}, with<router::GetDoneResp>([](auto& r) { r.holder_id = 2; }), calls::kGetDone), s60);
  EXPECT_EQ(send(router::GetRevokeReq{8, false}, router::GetRevokeResp{}, calls::kGetRevoke), s60);
  EXPECT_EQ(send(router::GetDoneReq{8}, router::GetDoneResp{}, calls::kSsdTerminalReport), s10);
  EXPECT_EQ(send(router::GetRevokeReq{8, true}, router::GetRevokeResp{}, calls::kSsdTerminalReport), s10);
  EXPECT_EQ(send(router::GetMetaReq{"k"}, with<router::GetMetaResp>([](auto& r) { r.exists = true; }), calls::kGetMeta), nullopt);
  EXPECT_EQ(send(router::DeleteReq{"k"}, with<router::DeleteResp>([](auto& r) { r.put_id = {1, 2}; }), calls::kDelete), nullopt);
  EXPECT_EQ(send(router::CountPrefixReq{"p"}, with<router::CountPrefixResp>([](auto& r) { r.count = 4; }), calls::kCountPrefix), s10);
  EXPECT_EQ(send(lease::AllocateClientLeaseReq{90}, lease::AllocateClientLeaseResp{0, "", 11, 90},
                 calls::kAllocateClientLease),
            s10);
  EXPECT_EQ(send(lease::ClientLeaseKeepaliveReq{11, 0}, lease::ClientLeaseKeepaliveResp{}, calls::kClientLeaseKeepalive),
            s10);
  EXPECT_EQ(send(seg::RequestSegmentRegistrationReq{5}, seg::RequestSegmentRegistrationResp{},
                 calls::kRequestSegmentRegistration),
            s30);
}

}  // namespace
