#include "varnok_davad_contract/wire.h"

#include <limits>

namespace varnok_davad_contract::p2p::wire {

std::expected<MsgPackHeadMeta, codec::DecodeError> decode_head_meta(std::span<const std::byte> input) {
  return codec::decode<MsgPackHeadMeta>(input);
}

std::expected<std::uint64_t, P2pError> cut_raw_parts(const Bytes& body, std::uint64_t offset,
                                                     std::span<const std::uint32_t> lengths,
                                                     std::vector<Bytes>& out) {
  for (const std::uint32_t len : lengths) {
    if (offset > std::numeric_limits<std::uint64_t>::max() - len) {
      out.clear();
      return std::unexpected(P2pError::invalid_message("raw bytes length overflow"));
    }
    const std::uint64_t end = offset + len;
    if (end > body.size()) {
      out.clear();
      return std::unexpected(P2pError::invalid_message("Insufficient bytes for raw bytes"));
    }
    out.push_back(len == 0 ? Bytes() : body.slice(offset, len));
    offset = end;
  }
  return offset;
}

std::expected<WireMessageBody, P2pError> decode_wire_body(const MsgPackHeadMeta& head, const Bytes& body) {
  const std::uint64_t serialize_len = head.serialize_part_length;
  if (body.size() < serialize_len) {
    return std::unexpected(P2pError::invalid_message("Insufficient bytes for serialize part"));
  }
  WireMessageBody parts;
  parts.serialize_part = serialize_len == 0 ? Bytes() : body.slice(0, serialize_len);
  parts.raw_bytes.reserve(head.raw_bytes_length.size());
  if (auto cut = cut_raw_parts(body, serialize_len, head.raw_bytes_length, parts.raw_bytes); !cut) {
    return std::unexpected(std::move(cut.error()));
  }
  return parts;
}

}  // namespace varnok_davad_contract::p2p::wire
