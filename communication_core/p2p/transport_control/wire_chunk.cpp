#include "communication_core/p2p/transport_control/wire_chunk.h"

#include <fmt/format.h>

#include <algorithm>

#include "communication_core/p2p/transport_control/byte_order.h"

namespace communication_core::p2p {

namespace {

ChunkHeader read_header_fields(const std::byte* p) {
  return ChunkHeader{.seq = load_le64(p + 4),
                     .total_len = load_le32(p + 12),
                     .offset = load_le32(p + 16),
                     .chunk_len = load_le32(p + 20)};
}

bool has_magic(const std::byte* p) { return std::equal(kChunkMagic.begin(), kChunkMagic.end(), p); }

std::expected<void, std::string> check_within_message(const ChunkHeader& h) {
  if (h.total_len == 0) return std::unexpected(std::string("p2p total_len is 0"));
  if (uint64_t{h.offset} + h.chunk_len > h.total_len) {
    return std::unexpected(fmt::format("p2p chunk out of range: offset={}, chunk_len={}, total_len={}",
                                       h.offset, h.chunk_len, h.total_len));
  }
  return {};
}

}  // namespace

void write_chunk_header(std::span<std::byte, kChunkHeaderLen> out, const ChunkHeader& header) {
  std::copy(kChunkMagic.begin(), kChunkMagic.end(), out.data());
  store_le64(out.data() + 4, header.seq);
  store_le32(out.data() + 12, header.total_len);
  store_le32(out.data() + 16, header.offset);
  store_le32(out.data() + 20, header.chunk_len);
}

std::array<std::byte, kFramePrefixAndHeaderLen> tcp_chunk_frame_prefix(const ChunkHeader& header) {
  std::array<std::byte, kFramePrefixAndHeaderLen> out;
  store_be32(out.data(), static_cast<uint32_t>(kChunkHeaderLen + header.chunk_len));
  write_chunk_header(std::span(out).subspan<kFrameLenPrefix, kChunkHeaderLen>(), header);
  return out;
}

std::expected<ChunkHeader, std::string> parse_chunk_header(
    std::span<const std::byte, kChunkHeaderLen> bytes) {
  if (!has_magic(bytes.data())) return std::unexpected(std::string("p2p chunk magic mismatch"));
  ChunkHeader header = read_header_fields(bytes.data());
  if (auto ok = check_within_message(header); !ok) return std::unexpected(std::move(ok.error()));
  return header;
}

std::expected<std::vector<std::byte>, P2pError> encode_chunk(uint64_t seq, uint32_t total_len,
                                                             uint32_t offset,
                                                             std::span<const std::byte> data) {
  if (data.size() > kMaxEncodedChunkData) {
    return std::unexpected(P2pError::invalid_message(
        fmt::format("p2p chunk too large: len={} (max {})", data.size(), kMaxEncodedChunkData)));
  }
  std::vector<std::byte> out(kChunkHeaderLen + data.size());
  write_chunk_header(std::span(out).first<kChunkHeaderLen>(),
                     ChunkHeader{.seq = seq,
                                 .total_len = total_len,
                                 .offset = offset,
                                 .chunk_len = static_cast<uint32_t>(data.size())});
  std::copy(data.begin(), data.end(), out.begin() + kChunkHeaderLen);
  return out;
}

std::expected<DecodedChunk, std::string> decode_chunk(std::span<const std::byte> frame) {
  if (frame.size() < kChunkHeaderLen) {
    return std::unexpected(
        fmt::format("p2p chunk frame too short: len={} (min {})", frame.size(), kChunkHeaderLen));
  }
  if (!has_magic(frame.data())) return std::unexpected(std::string("p2p chunk magic mismatch"));
  ChunkHeader header = read_header_fields(frame.data());
  const size_t actual = frame.size() - kChunkHeaderLen;
  if (header.chunk_len != actual) {
    return std::unexpected(
        fmt::format("p2p chunk_len mismatch: header={}, actual={}", header.chunk_len, actual));
  }
  if (auto ok = check_within_message(header); !ok) return std::unexpected(std::move(ok.error()));
  return DecodedChunk{header.seq, header.total_len, header.offset, frame.subspan(kChunkHeaderLen)};
}

}  // namespace communication_core::p2p
