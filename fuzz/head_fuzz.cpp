// Fuzz target: the head reader and the body decoders. The input is a head (2-byte little-endian
// length, then the head) followed by a body; the body is split and decoded as a user RPC request
// through both the owned-body and the borrowed-body paths.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_check.h"
#include "varnok_davad_contract/msg_pack.h"
#include "varnok_davad_contract/surface.h"
#include "varnok_davad_contract/wire.h"

namespace {

using namespace varnok_davad_contract::p2p;
using varnok_framework::Bytes;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t head_len = static_cast<std::size_t>(data[0]) | (static_cast<std::size_t>(data[1]) << 8);
  const std::span<const std::byte> rest(reinterpret_cast<const std::byte*>(data) + 2, size - 2);
  varnok_fuzz::check_canonical<wire::MsgPackHeadMeta>(rest);
  if (head_len > rest.size()) return 0;
  auto head = wire::decode_head_meta(rest.first(head_len));
  if (!head) return 0;

  // The body is foreign memory, as a lent dispatch body is; every path must release it once.
  int releases = 0;
  {
    const auto body_span = rest.subspan(head_len);
    const Bytes body = Bytes::wrap_foreign(body_span.data(), body_span.size(), [&releases] { ++releases; });
    if (auto parts = wire::decode_wire_body(*head, body)) {
      std::size_t total = parts->serialize_part.size();
      for (const auto& part : parts->raw_bytes) total += part.size();
      varnok_fuzz::require(total <= body.size(), "parts exceed the body");
    }
    auto owned = rpc::MsgPack<surface::UserRpcReq>::decode_from_body(*head, body);
    auto borrowed = rpc::MsgPack<surface::UserRpcReq>::decode_from_body_view(head->serialize_part_length,
                                                                             head->raw_bytes_length, body);
    if (borrowed) {
      varnok_fuzz::require(owned.has_value(), "borrowed decode accepts what the owned decode refuses");
      varnok_fuzz::require(borrowed->raw_bytes.size() == head->raw_bytes_length.size(), "raw part count");
    }
  }
  varnok_fuzz::require(releases == 1, "lent body not released exactly once");
  return 0;
}
