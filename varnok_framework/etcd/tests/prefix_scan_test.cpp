#include "varnok_framework/etcd/prefix_scan.h"

#include <gtest/gtest.h>

#include "testing/etcd_server.h"
#include "varnok_framework/runtime.h"

namespace varnok_framework::etcd {
namespace {

namespace etcd = varnok_framework::etcd;
using varnok_framework::Task;

struct ScanResult {
  std::vector<std::string> keys;
  std::string error;
};

ScanResult scan(const etcd::Client& client, std::string prefix, size_t fail_at = SIZE_MAX) {
  auto rt = varnok_framework::Runtime::create({"scan-test", 1});
  auto body = [&]() -> Task<ScanResult> {
    ScanResult out;
    auto r = co_await scan_etcd_prefix_paginated<std::string>(
        client, prefix, [&](const etcd::KeyValue& kv) -> std::expected<void, std::string> {
          if (out.keys.size() == fail_at) return std::unexpected(std::string("stop"));
          out.keys.push_back(kv.key);
          return {};
        });
    if (!r) out.error = fmt::format("{}", r.error());
    co_return out;
  };
  return rt->block_on(body()).value();
}

Task<void> put_keys(etcd::Client client, std::string prefix, int n) {
  for (int i = 0; i < n; ++i) {
    auto r = co_await client.put(fmt::format("{}{:05}", prefix, i), "v");
    EXPECT_TRUE(r);
  }
}

TEST(PrefixScan, PagesAndErrors) {
  auto& server = varnok_testing::shared_etcd();
  auto client = etcd::Client::connect({server.endpoint()}).value();
  auto rt = varnok_framework::Runtime::create({"scan-put", 1});
  ASSERT_TRUE(rt->block_on(put_keys(client, "/scan/a/", 1025)));
  ASSERT_TRUE(rt->block_on(put_keys(client, "/scan/b/", 3)));

  EXPECT_TRUE(scan(client, "/scan/none/").keys.empty());
  auto all = scan(client, "/scan/a/");
  ASSERT_EQ(all.keys.size(), 1025u);
  EXPECT_TRUE(std::is_sorted(all.keys.begin(), all.keys.end()));
  EXPECT_EQ(all.keys.back(), "/scan/a/01024");
  auto failed = scan(client, "/scan/b/", 2);
  EXPECT_EQ(failed.keys.size(), 2u);
  EXPECT_EQ(failed.error, "etcd prefix scan callback failed: stop");

  auto dead = etcd::Client::connect({"127.0.0.1:1"}).value();
  auto unreachable = scan(dead, "ab");
  EXPECT_TRUE(unreachable.error.starts_with("Get etcd prefix ab failed at start key [97, 98]: ")) << unreachable.error;
}

}  // namespace
}  // namespace varnok_framework::etcd
