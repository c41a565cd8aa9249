#include <gtest/gtest.h>

#include "varnok_davad_closed_sdk/closed_runtime.h"

namespace cr = varnok_davad_contract::closed_runtime;
namespace codec = varnok_davad_contract::codec;

namespace {
std::vector<std::uint8_t> bytes_of(const auto& value) {
  const auto out = codec::encode(value);
  return {reinterpret_cast<const std::uint8_t*>(out.data()),
          reinterpret_cast<const std::uint8_t*>(out.data()) + out.size()};
}
template <class T>
auto decode_bytes(const std::vector<std::uint8_t>& b) {
  return codec::decode<T>(std::span(reinterpret_cast<const std::byte*>(b.data()), b.size()));
}
}  // namespace

TEST(ClosedRuntimeRecords, GoldenBytes) {
  // Drop { ClosedRuntimeHandle { P2pModule, 7 } }: variant 8, kind 1, raw 7.
  const cr::ClosedRuntimeRequest drop = cr::request::Drop{{cr::ClosedRuntimeHandleKind::P2pModule, 7}};
  EXPECT_EQ(bytes_of(drop), (std::vector<std::uint8_t>{8, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}));
  // Fieldless variants are the index alone.
  EXPECT_EQ(bytes_of(cr::ClosedRuntimeResponse{cr::response::Dropped{}}), (std::vector<std::uint8_t>{6, 0, 0, 0}));
  // Newtype payloads carry no extra tag: P2p(BoolValue(true)).
  EXPECT_EQ(bytes_of(cr::ClosedRuntimeResponse{cr::response::P2p{cr::p2p_response::BoolValue{true}}}),
            (std::vector<std::uint8_t>{2, 0, 0, 0, 1, 0, 0, 0, 1}));
  // InvalidHandle { ClusterEventStream, 12 }.
  const cr::ClosedRuntimeError invalid = cr::error::InvalidHandle{cr::ClosedRuntimeHandleKind::ClusterEventStream, 12};
  EXPECT_EQ(bytes_of(invalid), (std::vector<std::uint8_t>{3, 0, 0, 0, 3, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0}));
  // Detail strings: u64 length then the bytes.
  EXPECT_EQ(bytes_of(cr::ClosedRuntimeError{cr::error::Internal{"ab"}}),
            (std::vector<std::uint8_t>{8, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'}));
}

TEST(ClosedRuntimeRecords, StrictDecoding) {
  auto constructed = bytes_of(cr::ClosedRuntimeResponse{cr::response::Constructed{{cr::ClosedRuntimeHandleKind::ClusterManager, 1}}});
  ASSERT_TRUE(decode_bytes<cr::ClosedRuntimeResponse>(constructed));
  auto trailing = constructed;
  trailing.push_back(0);
  EXPECT_FALSE(decode_bytes<cr::ClosedRuntimeResponse>(trailing));
  for (std::uint8_t kind = 0; kind <= 5; ++kind) {
    auto b = constructed;
    b[4] = kind;  // the handle kind
    EXPECT_EQ(decode_bytes<cr::ClosedRuntimeResponse>(b).has_value(), kind <= 4) << int(kind);
  }
  EXPECT_FALSE(decode_bytes<cr::ClosedRuntimeError>({}));
  // Cluster call 19: a transfer-engine state above 4 fails the whole request.
  cr::ClosedRuntimeRequest call = cr::request::ClusterManager{
      {cr::ClosedRuntimeHandleKind::ClusterManager, 1},
      cr::cmc::SetSelfRdmaTransferEngineRuntime{cr::MemberRdmaTransferEngineState::Running, 3}};
  auto b = bytes_of(call);
  ASSERT_TRUE(decode_bytes<cr::ClosedRuntimeRequest>(b));
  b[20] = 5;  // request index, handle (12 bytes), call index 19, then the state
  EXPECT_FALSE(decode_bytes<cr::ClosedRuntimeRequest>(b));
}

TEST(ClosedRuntimeRecords, RoundTripsEveryRequestShape) {
  cr::ClusterManagerNewArg arg;
  arg.etcd_endpoints = {"127.0.0.1:2379"};
  arg.cluster_name = "c";
  arg.metadata = {{"role", "client"}};
  const std::vector<cr::ClosedRuntimeRequest> requests = {
      cr::request::ConstructClusterManager{arg},
      cr::request::ConstructP2pModule{{cr::ClosedRuntimeHandleKind::ClusterManager, 1}, {}},
      cr::request::ConstructClientTransferEngineCore{{}, {cr::ClosedRuntimeHandleKind::P2pModule, 2}, {.metadata_uri = "m", .instance_name = "i", .engine_number = 12345, .rdma_device_names = {}}},
      cr::request::P2p{{cr::ClosedRuntimeHandleKind::P2pModule, 2},
                       cr::p2p_call::SendRespRaw{"a", "b", 9, 7002, {{1, 2}, {{3}, {}}}, cr::RpcTransportPolicy::ForceTransport, {1, 2, 3, 4}}},
      cr::request::TransferEngine{{cr::ClosedRuntimeHandleKind::ClientTransferEngineCore, 3},
                                  cr::tec::RegisterLocalSegment{16, 32, cr::local_memory_kind::Cuda{1}}},
      cr::request::NextClusterEventStreamItem{{cr::ClosedRuntimeHandleKind::ClusterEventStream, 4}},
  };
  for (const auto& request : requests) {
    auto back = decode_bytes<cr::ClosedRuntimeRequest>(bytes_of(request));
    ASSERT_TRUE(back) << cr::display(request);
    EXPECT_EQ(cr::display(*back), cr::display(request));
  }
}

TEST(ClosedRuntimeRecords, DisplayForms) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {cr::display(cr::ClosedRuntimeHandle{cr::ClosedRuntimeHandleKind::P2pModule, 7}),
       "ClosedRuntimeHandle { kind: P2pModule, raw: 7 }"},
      {cr::display(cr::ClosedRuntimeResponse{cr::response::Constructed{{cr::ClosedRuntimeHandleKind::ClusterManager, 1}}}),
       "Constructed { handle: ClosedRuntimeHandle { kind: ClusterManager, raw: 1 } }"},
      {cr::display(cr::ClosedRuntimeResponse{cr::response::P2p{cr::p2p_response::Unit{}}}), "P2p { response: Unit }"},
      {cr::display(cr::ClosedRuntimeP2pResponse{cr::p2p_response::BoolValue{true}}), "BoolValue(true)"},
      {cr::display(cr::ClosedRuntimeResponse{cr::response::Dropped{}}), "Dropped"},
      {cr::display(cr::ClosedRuntimeClusterEventStreamItem{cr::cluster_event_item::Lagged{0}}), "Lagged { skipped: 0 }"},
      {cr::display(cr::ClosedRuntimeError{cr::error::HandleKindMismatch{cr::ClosedRuntimeHandleKind::P2pModule, cr::ClosedRuntimeHandleKind::ClusterManager, 4}}),
       "HandleKindMismatch { expected: P2pModule, actual: ClusterManager, raw: 4 }"},
      {cr::display(cr::ClosedRuntimeError{cr::error::InvalidHandle{cr::ClosedRuntimeHandleKind::ClusterEventStream, 12}}),
       "InvalidHandle { kind: ClusterEventStream, raw: 12 }"},
      {cr::display(cr::ClosedRuntimeError{cr::error::Internal{"say \"hi\""}}), "Internal { detail: \"say \\\"hi\\\"\" }"},
      {cr::display(cr::ClosedRuntimeTransferEngineResponse{cr::ter::TransferBreakdownValue{}}).substr(0, 41),
       "TransferBreakdownValue(TransferBreakdown "},
      {cr::display(cr::ClosedRuntimeWireMessageBodyOwned{{1, 2}, {}}), "ClosedRuntimeWireMessageBodyOwned { serialize_part: [1, 2], raw_parts: [] }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

// The refusals the interface carries as text: built in one place, read back into their kind.
TEST(ClosedRuntimeRecords, TextRefusalsRoundTrip) {
  using R = cr::ClosedRuntimeRefusal;
  const auto built = cr::live_dependents_refusal(cr::ClosedRuntimeHandleKind::ClusterManager, 1, "runtime");
  EXPECT_EQ(built, (cr::ClosedRuntimeError{cr::error::Internal{"ClusterManager handle 1 still has live runtime dependents"}}));
  const std::pair<cr::ClosedRuntimeError, R> cases[] = {
      {built, R::LiveDependents},
      {cr::live_dependents_refusal(cr::ClosedRuntimeHandleKind::P2pModule, 2, "ClientTransferEngineCore"), R::LiveDependents},
      {cr::error::Internal{"P2pModule handle 2 is bound"}, R::None},
      {cr::error::Cluster{"still has live"}, R::None},
      {cr::error::TransferEngine{"varnok_direct_fast_path_not_ready"}, R::DirectFastPathNotReady},
      {cr::error::TransferEngine{"Submit transfer failed: detail=varnok_direct_fast_path_not_ready: no backend"},
       R::DirectFastPathNotReady},
      {cr::error::TransferEngine{"varnok_direct_fast_path_ready"}, R::None},
      {cr::error::P2p{"varnok_direct_fast_path_not_ready"}, R::None},
  };
  for (const auto& [error, want] : cases) EXPECT_EQ(cr::refusal_of(error), want) << cr::display(error);
}
