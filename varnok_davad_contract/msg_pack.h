// MsgPack<E>: a typed message package, one typed part of message type E in the compact binary
// encoding plus raw byte parts that are never copied. Encoding turns it into a wire body; the two
// decoders turn a received body back into a package whose raw parts are slices of that body.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "varnok_davad_contract/codec.h"
#include "varnok_davad_contract/p2p_error.h"
#include "varnok_davad_contract/wire.h"
#include "varnok_framework/bytes.h"

namespace varnok_davad_contract::p2p::rpc {

using varnok_framework::Bytes;

// A message type: a record the codec can write and read back into a value owning all its data.
template <class E>
concept MsgPackSerializePart = codec::Encodable<E> && std::default_initializable<E> && std::movable<E>;

// The error of every typed-part decode failure: InvalidMessage with the codec's fixed text.
P2pError typed_part_decode_error();
// "Body length mismatch: consumed={} total={}".
P2pError body_length_mismatch_error(std::uint64_t consumed, std::uint64_t total);

// Reads exactly one E from the typed part (strict: nothing may remain).
template <MsgPackSerializePart E>
std::expected<E, P2pError> decode_from(std::span<const std::byte> typed_part) {
  auto value = codec::decode<E>(typed_part);
  if (!value) return std::unexpected(typed_part_decode_error());
  return std::move(*value);
}

template <MsgPackSerializePart E>
struct MsgPack {
  E serialize_part{};
  std::vector<Bytes> raw_bytes;

  // Consumes the package: the typed part is encoded into a new buffer, the raw parts move across
  // unchanged. Length limits are applied where the head is built, not here.
  wire::WireMessageBody into_wire_body() && {
    wire::WireMessageBody body{Bytes::from_vector(codec::encode(serialize_part)), std::move(raw_bytes)};
    return body;
  }

  // Decodes a response body (owned by the caller, not consumed). Bytes after the last raw part
  // are ignored.
  static std::expected<MsgPack, P2pError> decode_from_body(const wire::MsgPackHeadMeta& head,
                                                           const Bytes& body) {
    const std::uint64_t serialize_len = head.serialize_part_length;
    if (body.size() < serialize_len) {
      return std::unexpected(P2pError::invalid_message("Insufficient bytes for serialize part"));
    }
    MsgPack pack;
    pack.raw_bytes.reserve(head.raw_bytes_length.size());
    if (auto cut = wire::cut_raw_parts(body, serialize_len, head.raw_bytes_length, pack.raw_bytes); !cut) {
      return std::unexpected(std::move(cut.error()));
    }
    auto part = decode_from<E>(body.span().first(serialize_len));
    if (!part) return std::unexpected(std::move(part.error()));
    pack.serialize_part = std::move(*part);
    return pack;
  }

  // Decodes a request straight from the body the communication library lends: the raw parts must
  // cover the rest of the body exactly, and each shares the body's owner.
  static std::expected<MsgPack, P2pError> decode_from_body_view(std::uint64_t serialize_part_length,
                                                                std::span<const std::uint32_t> raw_bytes_length,
                                                                const Bytes& body) {
    if (body.size() < serialize_part_length) {
      return std::unexpected(P2pError::invalid_message("Insufficient bytes for serialize part"));
    }
    auto part = decode_from<E>(body.span().first(serialize_part_length));
    if (!part) return std::unexpected(std::move(part.error()));
    MsgPack pack{std::move(*part), {}};
    pack.raw_bytes.reserve(raw_bytes_length.size());
    auto end = wire::cut_raw_parts(body, serialize_part_length, raw_bytes_length, pack.raw_bytes);
    if (!end) return std::unexpected(std::move(end.error()));
    if (*end != body.size()) return std::unexpected(body_length_mismatch_error(*end, body.size()));
    return pack;
  }

  bool operator==(const MsgPack&) const = default;
};

}  // namespace varnok_davad_contract::p2p::rpc
