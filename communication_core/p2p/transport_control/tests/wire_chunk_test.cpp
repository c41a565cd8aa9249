#include "communication_core/p2p/transport_control/wire_chunk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace communication_core::p2p {
namespace {

std::vector<std::byte> bytes_of(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

std::vector<std::byte> header_bytes(ChunkHeader h) {
  std::vector<std::byte> out(kChunkHeaderLen);
  write_chunk_header(std::span(out).first<kChunkHeaderLen>(), h);
  return out;
}

TEST(WireChunk, HeaderGoldenBytes) {
  auto encoded = encode_chunk(0x0102030405060708ULL, 0x11223344, 0x10, bytes_of({0xaa, 0xbb}));
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(*encoded, bytes_of({'V', 'K', 'W', 'S',                          // magic
                                0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // seq
                                0x44, 0x33, 0x22, 0x11,                    // total_len
                                0x10, 0x00, 0x00, 0x00,                    // offset
                                0x02, 0x00, 0x00, 0x00,                    // chunk_len
                                0xaa, 0xbb}));
  auto prefix = tcp_chunk_frame_prefix({.seq = 1, .total_len = 9, .offset = 4, .chunk_len = 5});
  EXPECT_EQ(std::vector<std::byte>(prefix.begin(), prefix.begin() + 4), bytes_of({0, 0, 0, 29}));
  EXPECT_EQ(std::vector<std::byte>(prefix.begin() + 4, prefix.end()),
            header_bytes({.seq = 1, .total_len = 9, .offset = 4, .chunk_len = 5}));
}

TEST(WireChunk, EncodeLimit) {
  std::vector<std::byte> max(kMaxEncodedChunkData);
  EXPECT_TRUE(encode_chunk(1, kMaxEncodedChunkData, 0, max).has_value());
  std::vector<std::byte> over(kMaxEncodedChunkData + 1);
  auto refused = encode_chunk(1, kMaxEncodedChunkData + 1, 0, over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Invalid message: p2p chunk too large: len=1048577 (max 1048576)");
}

TEST(WireChunk, DecodeRoundTripAndEmptyTailChunk) {
  auto encoded = encode_chunk(42, 10, 3, bytes_of({1, 2, 3}));
  ASSERT_TRUE(encoded);
  auto decoded = decode_chunk(*encoded);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->seq, 42u);
  EXPECT_EQ(decoded->total_len, 10u);
  EXPECT_EQ(decoded->offset, 3u);
  EXPECT_EQ(std::vector<std::byte>(decoded->data.begin(), decoded->data.end()), bytes_of({1, 2, 3}));
  // The data is a view into the frame, not a copy.
  EXPECT_EQ(decoded->data.data(), encoded->data() + kChunkHeaderLen);

  auto tail = header_bytes({.seq = 1, .total_len = 5, .offset = 5, .chunk_len = 0});
  EXPECT_TRUE(decode_chunk(tail).has_value());
}

TEST(WireChunk, DecodeRefusalsInOrder) {
  auto with = [](ChunkHeader h, size_t extra) {
    auto out = header_bytes(h);
    out.resize(out.size() + extra);
    return out;
  };
  auto bad_magic = with({.seq = 1, .total_len = 0, .offset = 0, .chunk_len = 9}, 0);
  bad_magic[0] = std::byte{'X'};
  auto short_with_magic = header_bytes({.seq = 1, .total_len = 1, .offset = 0, .chunk_len = 0});
  short_with_magic.pop_back();
  struct Case {
    std::string name;
    std::vector<std::byte> frame;
    std::string error;
  } cases[] = {
      {"too short", short_with_magic, "p2p chunk frame too short: len=23 (min 24)"},
      {"magic before lengths", bad_magic, "p2p chunk magic mismatch"},
      {"chunk_len before total", with({.seq = 1, .total_len = 0, .offset = 0, .chunk_len = 2}, 1),
       "p2p chunk_len mismatch: header=2, actual=1"},
      {"total zero", with({.seq = 1, .total_len = 0, .offset = 0, .chunk_len = 1}, 1),
       "p2p total_len is 0"},
      {"out of range", with({.seq = 1, .total_len = 5, .offset = 6, .chunk_len = 0}, 0),
       "p2p chunk out of range: offset=6, chunk_len=0, total_len=5"},
      {"no 32-bit wrap", with({.seq = 1, .total_len = 8, .offset = 0xffffffff, .chunk_len = 2}, 2),
       "p2p chunk out of range: offset=4294967295, chunk_len=2, total_len=8"},
  };
  for (const auto& c : cases) {
    auto r = decode_chunk(c.frame);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(WireChunk, ParseHeaderChecksMagicTotalAndRange) {
  auto ok = header_bytes({.seq = 7, .total_len = 100, .offset = 90, .chunk_len = 10});
  auto parsed = parse_chunk_header(std::span<const std::byte>(ok).first<kChunkHeaderLen>());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (ChunkHeader{.seq = 7, .total_len = 100, .offset = 90, .chunk_len = 10}));
  auto over = header_bytes({.seq = 7, .total_len = 100, .offset = 91, .chunk_len = 10});
  EXPECT_EQ(parse_chunk_header(std::span<const std::byte>(over).first<kChunkHeaderLen>()).error(),
            "p2p chunk out of range: offset=91, chunk_len=10, total_len=100");
}

}  // namespace
}  // namespace communication_core::p2p
