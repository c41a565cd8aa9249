// The triplet: the unit both peer transports carry. A node core frame (the body) between a small
// head naming the sender and its build, and a verify value carrying the sender's start time:
//
//   head_len u32 | head (TransportHead) | body_len u32 | body | verify_len u32 | verify (u64)
//
// Lengths are little-endian; head and verify use the compact binary encoding. Bytes after the
// verify segment are not part of the triplet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "communication_core/p2p/core/core_error.h"
#include "communication_core/p2p/core/wire.h"
#include "varnok_davad_contract/codec.h"
#include "varnok_framework/bytes.h"

namespace communication_core::p2p {

struct TransportHead {
  std::string from;
  std::string commit_id;  // "unknown" when the build carries none

  bool operator==(const TransportHead&) const = default;
};
VARNOK_RECORD(TransportHead, (from, commit_id))

// Shares the body's parts: the result is a new prefix part, the body's parts, a new suffix part.
std::expected<SendBuf, P2pError> pack_triplet_buf(const TransportHead& head, const SendBuf& body,
                                                  uint64_t verify);

// One contiguous triplet (the body is copied once).
std::expected<std::vector<std::byte>, P2pError> pack_triplet(const TransportHead& head,
                                                             std::span<const std::byte> body,
                                                             uint64_t verify);

struct TripletBodyRange {
  TransportHead head;
  size_t body_start;  // 8 + head_len
  size_t body_end;    // 8 + head_len + body_len
  uint64_t verify;
};

// nullopt when the bytes are not a triplet.
std::optional<TripletBodyRange> unpack_triplet_body_range(std::span<const std::byte> bytes);

struct UnpackedTriplet {
  TransportHead head;
  std::vector<std::byte> body;
  uint64_t verify;
};
std::optional<UnpackedTriplet> unpack_triplet(std::span<const std::byte> bytes);

struct UnpackedTripletSliced {
  TransportHead head;
  varnok_framework::Bytes body;  // a slice of the input, not a copy
  uint64_t verify;
};
std::optional<UnpackedTripletSliced> unpack_triplet_sliced(const varnok_framework::Bytes& bytes);

}  // namespace communication_core::p2p
