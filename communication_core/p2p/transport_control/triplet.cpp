#include "communication_core/p2p/transport_control/triplet.h"

#include <fmt/format.h>

#include <limits>

#include "communication_core/p2p/transport_control/byte_order.h"

namespace communication_core::p2p {

namespace codec = varnok_davad_contract::codec;
using varnok_framework::Bytes;

namespace {

constexpr uint64_t kU32Limit = uint64_t{1} << 32;

void append_le32(std::vector<std::byte>& out, uint32_t v) {
  std::byte raw[4];
  store_le32(raw, v);
  out.insert(out.end(), raw, raw + 4);
}

}  // namespace

std::expected<SendBuf, P2pError> pack_triplet_buf(const TransportHead& head, const SendBuf& body,
                                                  uint64_t verify) {
  std::vector<std::byte> head_bytes = codec::encode(head);
  std::vector<std::byte> verify_bytes = codec::encode(verify);
  if (head_bytes.size() >= kU32Limit) {
    return std::unexpected(
        P2pError::invalid_message(fmt::format("p2p triplet head too large: len={}", head_bytes.size())));
  }
  if (body.total_len() >= kU32Limit) {
    return std::unexpected(
        P2pError::invalid_message(fmt::format("p2p triplet body too large: len={}", body.total_len())));
  }
  if (verify_bytes.size() >= kU32Limit) {
    return std::unexpected(P2pError::invalid_message(
        fmt::format("p2p triplet verify too large: len={}", verify_bytes.size())));
  }
  std::vector<std::byte> prefix;
  prefix.reserve(8 + head_bytes.size());
  append_le32(prefix, static_cast<uint32_t>(head_bytes.size()));
  prefix.insert(prefix.end(), head_bytes.begin(), head_bytes.end());
  append_le32(prefix, static_cast<uint32_t>(body.total_len()));

  std::vector<std::byte> suffix;
  suffix.reserve(4 + verify_bytes.size());
  append_le32(suffix, static_cast<uint32_t>(verify_bytes.size()));
  suffix.insert(suffix.end(), verify_bytes.begin(), verify_bytes.end());

  std::vector<Bytes> parts;
  parts.reserve(body.parts().size() + 2);
  parts.push_back(Bytes::from_vector(std::move(prefix)));
  parts.insert(parts.end(), body.parts().begin(), body.parts().end());
  parts.push_back(Bytes::from_vector(std::move(suffix)));
  return SendBuf::from_parts(std::move(parts));
}

std::expected<std::vector<std::byte>, P2pError> pack_triplet(const TransportHead& head,
                                                             std::span<const std::byte> body,
                                                             uint64_t verify) {
  SendBuf body_buf = body.empty() ? SendBuf() : SendBuf::from_bytes(Bytes::copy_from(body));
  auto packed = pack_triplet_buf(head, body_buf, verify);
  if (!packed) return std::unexpected(std::move(packed.error()));
  return packed->to_vec();
}

std::optional<TripletBodyRange> unpack_triplet_body_range(std::span<const std::byte> bytes) {
  // 64-bit arithmetic: the three 32-bit lengths cannot overflow it.
  const uint64_t len = bytes.size();
  if (len < 4) return std::nullopt;
  const uint64_t head_len = load_le32(bytes.data());
  if (len < head_len + 4) return std::nullopt;
  auto head = codec::decode<TransportHead>(bytes.subspan(4, head_len));
  if (!head) return std::nullopt;
  if (len < head_len + 8) return std::nullopt;
  const uint64_t body_len = load_le32(bytes.data() + head_len + 4);
  const uint64_t a = head_len + 8 + body_len;
  if (len < a + 4) return std::nullopt;
  const uint64_t verify_len = load_le32(bytes.data() + a);
  if (len < a + 4 + verify_len) return std::nullopt;
  auto verify = codec::decode<uint64_t>(bytes.subspan(a + 4, verify_len));
  if (!verify) return std::nullopt;
  return TripletBodyRange{std::move(*head), head_len + 8, a, *verify};
}

std::optional<UnpackedTriplet> unpack_triplet(std::span<const std::byte> bytes) {
  auto range = unpack_triplet_body_range(bytes);
  if (!range) return std::nullopt;
  auto body = bytes.subspan(range->body_start, range->body_end - range->body_start);
  return UnpackedTriplet{std::move(range->head), std::vector<std::byte>(body.begin(), body.end()),
                         range->verify};
}

std::optional<UnpackedTripletSliced> unpack_triplet_sliced(const Bytes& bytes) {
  auto range = unpack_triplet_body_range(bytes.span());
  if (!range) return std::nullopt;
  return UnpackedTripletSliced{std::move(range->head),
                               bytes.slice(range->body_start, range->body_end - range->body_start),
                               range->verify};
}

}  // namespace communication_core::p2p
