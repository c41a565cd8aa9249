// The 24-byte "VKWS" chunk header that both peer transports put before every piece of a message,
// and the 4-byte big-endian frame length that precedes each chunk on TCP.
//
//   offset 0  magic "VKWS"   offset 4  seq u64   offset 12 total_len u32
//   offset 16 offset u32     offset 20 chunk_len u32            (all little-endian)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "communication_core/p2p/core/core_error.h"

namespace communication_core::p2p {

inline constexpr std::array<std::byte, 4> kChunkMagic = {std::byte{'V'}, std::byte{'K'},
                                                         std::byte{'W'}, std::byte{'S'}};
inline constexpr size_t kChunkHeaderLen = 24;
inline constexpr size_t kFrameLenPrefix = 4;
inline constexpr size_t kFramePrefixAndHeaderLen = kFrameLenPrefix + kChunkHeaderLen;
// Largest data payload `encode_chunk` accepts (the shared-memory chunk size).
inline constexpr size_t kMaxEncodedChunkData = 1048576;

struct ChunkHeader {
  uint64_t seq = 0;
  uint32_t total_len = 0;
  uint32_t offset = 0;
  uint32_t chunk_len = 0;

  bool operator==(const ChunkHeader&) const = default;
};

void write_chunk_header(std::span<std::byte, kChunkHeaderLen> out, const ChunkHeader& header);

// Frame length (24 + chunk_len, big-endian) followed by the chunk header: what TCP writes before
// the chunk's data.
std::array<std::byte, kFramePrefixAndHeaderLen> tcp_chunk_frame_prefix(const ChunkHeader& header);

// Reads a 24-byte header and checks, in this order, the magic, a total_len of 0 and that the chunk
// lies within the message. The chunk length against the frame is the caller's to check.
std::expected<ChunkHeader, std::string> parse_chunk_header(
    std::span<const std::byte, kChunkHeaderLen> bytes);

struct DecodedChunk {
  uint64_t seq;
  uint32_t total_len;
  uint32_t offset;
  std::span<const std::byte> data;  // a view into the frame
};

// Header and data in one contiguous piece (24 + len bytes).
std::expected<std::vector<std::byte>, P2pError> encode_chunk(uint64_t seq, uint32_t total_len,
                                                             uint32_t offset,
                                                             std::span<const std::byte> data);

// Splits one chunk frame (header and data, no TCP length prefix) and checks it whole.
std::expected<DecodedChunk, std::string> decode_chunk(std::span<const std::byte> frame);

}  // namespace communication_core::p2p
