#include "communication_core/p2p/transport_control/triplet.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace communication_core::p2p {
namespace {

using varnok_framework::Bytes;

std::vector<std::byte> bytes_of(std::string_view s) {
  std::vector<std::byte> out;
  for (char c : s) out.push_back(static_cast<std::byte>(c));
  return out;
}

void append(std::vector<std::byte>& out, std::initializer_list<int> values) {
  for (int v : values) out.push_back(static_cast<std::byte>(v));
}

const TransportHead kHead{"a", "c"};

// head_len | head (u64 len "a", u64 len "c") | body_len | body | verify_len | verify u64
std::vector<std::byte> golden(std::string_view body, uint64_t verify) {
  std::vector<std::byte> out;
  append(out, {18, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'a', 1, 0, 0, 0, 0, 0, 0, 0, 'c'});
  append(out, {static_cast<int>(body.size()), 0, 0, 0});
  auto b = bytes_of(body);
  out.insert(out.end(), b.begin(), b.end());
  append(out, {8, 0, 0, 0});
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>(verify >> (8 * i)));
  return out;
}

TEST(Triplet, PackGoldenBytes) {
  auto packed = pack_triplet(kHead, bytes_of("xyz"), 0x0102030405060708ULL);
  ASSERT_TRUE(packed);
  EXPECT_EQ(*packed, golden("xyz", 0x0102030405060708ULL));
}

TEST(Triplet, PackBufSharesBodyParts) {
  Bytes p1 = Bytes::copy_from(std::string_view("hello "));
  Bytes p2 = Bytes::copy_from(std::string_view("world"));
  auto body = SendBuf::from_parts({p1, p2});
  ASSERT_TRUE(body);
  auto packed = pack_triplet_buf(kHead, *body, 99);
  ASSERT_TRUE(packed);
  ASSERT_EQ(packed->parts().size(), 4u);
  EXPECT_EQ(packed->parts()[1].data(), p1.data());
  EXPECT_EQ(packed->parts()[2].data(), p2.data());
  EXPECT_EQ(packed->total_len(), golden("hello world", 99).size());
  EXPECT_EQ(packed->to_vec(), golden("hello world", 99));
}

TEST(Triplet, UnpackRoundTripsAndIgnoresTrailingBytes) {
  auto bytes = golden("body!", 7);
  bytes.push_back(std::byte{0xee});
  auto range = unpack_triplet_body_range(bytes);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->head, kHead);
  EXPECT_EQ(range->body_start, 26u);
  EXPECT_EQ(range->body_end, 31u);
  EXPECT_EQ(range->verify, 7u);

  auto copied = unpack_triplet(bytes);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->body, bytes_of("body!"));

  Bytes shared = Bytes::from_vector(std::move(bytes));
  auto sliced = unpack_triplet_sliced(shared);
  ASSERT_TRUE(sliced);
  EXPECT_EQ(sliced->body.as_string_view(), "body!");
  EXPECT_EQ(sliced->body.data(), shared.data() + 26);
}

TEST(Triplet, EmptyBody) {
  auto packed = pack_triplet(kHead, {}, 1);
  ASSERT_TRUE(packed);
  EXPECT_EQ(*packed, golden("", 1));
  auto range = unpack_triplet_body_range(*packed);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->body_start, range->body_end);
}

TEST(Triplet, NotATriplet) {
  const auto whole = golden("abc", 5);
  std::vector<std::vector<std::byte>> cases = {
      {},
      {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}},  // head_len 0, no body length
      std::vector<std::byte>(whole.begin(), whole.end() - 1),    // verify cut short
      std::vector<std::byte>(whole.begin(), whole.begin() + 30),  // body cut short
  };
  auto bad_head = whole;
  bad_head[4] = std::byte{2};  // string length beyond the head
  cases.push_back(bad_head);
  auto bad_verify = whole;
  bad_verify[29] = std::byte{4};  // verify_len 4: not a u64
  cases.push_back(bad_verify);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_FALSE(unpack_triplet_body_range(cases[i]).has_value()) << "case " << i;
  }
}

}  // namespace
}  // namespace communication_core::p2p
