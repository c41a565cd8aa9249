#include "varnok_framework/bytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "varnok_framework/panic.h"

namespace varnok_framework {
namespace {

TEST(Bytes, CopiesAndSlicesShareOneCountAndNeverCopy) {
  std::vector<std::byte> v(64, std::byte{7});
  const std::byte* raw = v.data();
  Bytes b = Bytes::from_vector(std::move(v));
  EXPECT_EQ(b.data(), raw);
  EXPECT_EQ(b.use_count(), 1);
  {
    Bytes copy = b;
    Bytes part = b.slice(8, 16);
    Bytes sub = part.slice(4, 4);
    EXPECT_EQ(b.use_count(), 4);
    EXPECT_EQ(copy.data(), raw);
    EXPECT_EQ(part.data(), raw + 8);
    EXPECT_EQ(sub.data(), raw + 12);
    EXPECT_EQ(sub.size(), 4u);
  }
  EXPECT_EQ(b.use_count(), 1);

  std::string s(100, 'h');
  const char* sraw = s.data();
  Bytes fs = Bytes::from_string(std::move(s));
  EXPECT_EQ(fs.as_string_view(), std::string(100, 'h'));
  EXPECT_EQ(reinterpret_cast<const char*>(fs.data()), sraw);
}

TEST(Bytes, SliceOutOfRangePanics) {
  Bytes b = Bytes::copy_from(std::string_view("abcdef"));
  EXPECT_EQ(b.slice(6, 0).size(), 0u);
  EXPECT_EQ(b.slice(2, 4).as_string_view(), "cdef");
  EXPECT_THROW(b.slice(7, 0), Panic);
  EXPECT_THROW(b.slice(2, 5), Panic);
  EXPECT_THROW(b.slice(1, SIZE_MAX), Panic);
  EXPECT_THROW(Bytes().slice(0, 1), Panic);
}

TEST(Bytes, ForeignReleaseRunsOnceAfterLastSliceAcrossThreads) {
  static const char kData[] = "foreign memory block";
  std::atomic<int> released{0};
  std::vector<Bytes> parts;
  {
    Bytes whole = Bytes::wrap_foreign(kData, sizeof(kData) - 1, [&] { released.fetch_add(1); });
    for (size_t i = 0; i < 8; ++i) parts.push_back(whole.slice(i, 4));
  }
  EXPECT_EQ(released.load(), 0);
  std::vector<std::thread> threads;
  for (auto& p : parts) {
    threads.emplace_back([p = std::move(p)]() mutable {
      for (int i = 0; i < 1000; ++i) {
        Bytes c = p;
        Bytes s = c.slice(1, 2);
      }
    });
  }
  parts.clear();
  for (auto& t : threads) t.join();
  EXPECT_EQ(released.load(), 1);

  int empty_released = 0;
  {
    Bytes e = Bytes::wrap_foreign(nullptr, 0, [&] { ++empty_released; });
  }
  EXPECT_EQ(empty_released, 1);
}

TEST(Bytes, BuilderFreezesWithoutCopyAndEqualityIsOnContents) {
  BytesMut m;
  m.append(std::string_view("abc"));
  m.push_back(std::byte{'d'});
  const std::byte raw[] = {std::byte{'e'}, std::byte{'f'}};
  m.append(raw);
  const std::byte* where = m.data();
  Bytes b = std::move(m).freeze();
  EXPECT_EQ(b.data(), where);
  EXPECT_EQ(b.as_string_view(), "abcdef");
  EXPECT_EQ(b, Bytes::copy_from(std::string_view("abcdef")));
  EXPECT_NE(b, b.slice(0, 5));
  EXPECT_EQ(Bytes(), Bytes::copy_from(std::string_view()));
  EXPECT_TRUE(std::move(BytesMut()).freeze().empty());
}

}  // namespace
}  // namespace varnok_framework
