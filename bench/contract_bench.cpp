// Message contract: encoding and decoding a typical head plus typed part, and building and
// decoding a package with large raw parts (whose cost must not grow with the raw-part size).
#include <benchmark/benchmark.h>

#include "varnok_davad_contract/msg_ids.h"
#include "varnok_davad_contract/msg_pack.h"
#include "varnok_davad_contract/surface.h"
#include "varnok_davad_contract/wire.h"

namespace {

using namespace varnok_davad_contract;
using namespace varnok_davad_contract::p2p;
using varnok_framework::Bytes;

wire::MsgPackHeadMeta typical_head() {
  return {msg_id::UserRpcReq, 123456789, {"owner-10.0.0.1-31000", 1712345678901, "master-10.0.0.2-31000", 1712345670000, 2},
          40, {4096, 228}};
}

surface::UserRpcReq typical_part() { return {"varnok_fs/agent/read_range/v1"}; }

void BM_EncodeHeadAndTypedPart(benchmark::State& state) {
  const auto head = typical_head();
  const auto part = typical_part();
  std::vector<std::byte> out;
  for (auto _ : state) {
    out.clear();
    codec::encode_into(out, head);
    codec::encode_into(out, part);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeHeadAndTypedPart);

void BM_DecodeHeadAndTypedPart(benchmark::State& state) {
  auto head_bytes = codec::encode(typical_head());
  const auto part_bytes = codec::encode(typical_part());
  for (auto _ : state) {
    auto head = wire::decode_head_meta(head_bytes);
    auto part = rpc::decode_from<surface::UserRpcReq>(part_bytes);
    benchmark::DoNotOptimize(head);
    benchmark::DoNotOptimize(part);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (head_bytes.size() + part_bytes.size())));
}
BENCHMARK(BM_DecodeHeadAndTypedPart);

// Package with four raw parts of state.range(0) bytes each: into_wire_body, then the borrowed
// decode of the received body.
void BM_PackageWithLargeRawParts(benchmark::State& state) {
  const auto part_size = static_cast<std::size_t>(state.range(0));
  std::vector<Bytes> raw;
  for (int i = 0; i < 4; ++i) raw.push_back(Bytes::from_vector(std::vector<std::byte>(part_size)));
  const auto typed = codec::encode(typical_part());
  std::vector<std::byte> flat(typed);
  flat.resize(typed.size() + 4 * part_size);
  const Bytes body = Bytes::from_vector(std::move(flat));
  const std::vector<std::uint32_t> lens(4, static_cast<std::uint32_t>(part_size));
  for (auto _ : state) {
    rpc::MsgPack<surface::UserRpcReq> pack{typical_part(), raw};
    auto wire_body = std::move(pack).into_wire_body();
    benchmark::DoNotOptimize(wire_body);
    auto decoded = rpc::MsgPack<surface::UserRpcReq>::decode_from_body_view(typed.size(), lens, body);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_PackageWithLargeRawParts)->RangeMultiplier(16)->Range(1 << 10, 1 << 26);

}  // namespace

BENCHMARK_MAIN();
