// The blocking KV face over a framework double that keeps values in memory: values cross as flat
// dictionaries, holders go on every path, framework errors pass unchanged, and a runtime worker is
// refused instead of blocked. (Gets and puts through a running owner wait for the owner client.)
#include "varnok_kv/user_api/kv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "varnok_kv/flat_dict/kvclient_encode.h"
#include "varnok_util/run_async_from_sync.h"

namespace varnok_kv::user_api::kv {
namespace {

using varnok_framework::Bytes;
using varnok_framework::Task;

class MemoryFramework final : public framework::KvClientTrait {
 public:
  class Holder final : public framework::KvValueHolder {
   public:
    Holder(std::vector<std::byte> bytes, std::atomic<int>& live) : bytes_(std::move(bytes)), live_(live) { ++live_; }
    ~Holder() override { --live_; }
    std::span<const std::byte> value_bytes() const override { return bytes_; }

   private:
    std::vector<std::byte> bytes_;
    std::atomic<int>& live_;
  };

  Task<std::expected<std::optional<framework::KvGetResultWithSource>, KvError>> kv_get_with_source(
      const std::string& key) const override {
    if (key == "boom") co_return std::unexpected(KvError(ApiError::NodeNotFound{"master"}));
    std::lock_guard lock(mu);
    const auto it = values.find(key);
    if (it == values.end()) co_return std::nullopt;
    framework::KvGetResultWithSource got;
    got.holder = std::make_shared<Holder>(it->second, live_holders);
    co_return got;
  }
  Task<std::expected<void, KvError>> kv_put(const std::string& key, std::span<const std::byte> value,
                                            framework::PutOptionalArgs args) const override {
    std::lock_guard lock(mu);
    put_args.push_back(args.lease_id || args.reject_if_exists || args.reject_if_inflight_same_key);
    values[key].assign(value.begin(), value.end());
    co_return std::expected<void, KvError>{};
  }
  Task<std::expected<void, KvError>> kv_put_ptrs(const std::string&, std::span<const framework::FlatDictFieldPtr>,
                                                 framework::PutOptionalArgs) const override {
    co_return unused();
  }
  Task<std::expected<bool, KvError>> kv_is_exist(const std::string& key) const override {
    std::lock_guard lock(mu);
    co_return values.contains(key);
  }
  Task<std::expected<void, KvError>> kv_delete(const std::string&) const override { co_return unused(); }
  Task<std::expected<std::uint64_t, KvError>> kv_count_prefix(std::string) const override { co_return unused(); }
  Task<std::expected<std::uint64_t, KvError>> kv_allocate_lease(std::uint64_t) const override { co_return unused(); }
  Task<std::expected<void, KvError>> kv_keepalive_lease(std::uint64_t) const override { co_return unused(); }
  bool is_external_mode() const override { return false; }

  mutable std::mutex mu;
  mutable std::map<std::string, std::vector<std::byte>> values;
  mutable std::vector<bool> put_args;  // whether a put asked for a lease or a rejection
  mutable std::atomic<int> live_holders{0};

 private:
  static std::unexpected<KvError> unused() { return std::unexpected(KvError(ApiError::NotImplemented{})); }
};

std::vector<std::byte> bytes_of(std::string_view s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return {p, p + s.size()};
}

class UserKv : public ::testing::Test {
 protected:
  std::shared_ptr<varnok_framework::Runtime> rt_ = varnok_framework::Runtime::create({.name = "user-kv", .worker_threads = 2});
  std::shared_ptr<MemoryFramework> framework_ = std::make_shared<MemoryFramework>();
  UserKvApi api_{rt_, framework_};
};

TEST_F(UserKv, ValuesCrossAsFlatDictionaries) {
  EXPECT_EQ(api_.get("absent").value(), std::nullopt);
  EXPECT_FALSE(api_.is_exist("absent").value());

  ASSERT_TRUE(api_.put("empty", {}));
  EXPECT_EQ(framework_->values.at("empty"), bytes_of(std::string_view("\0\0\0\0", 4)));
  EXPECT_EQ(api_.get("empty").value(), FlatDict{});
  EXPECT_TRUE(api_.is_exist("empty").value());

  const FlatDict dict{{"b", std::int64_t{2}}, {"a", std::string("x")}, {"B", true}};
  ASSERT_TRUE(api_.put("k", dict));
  const auto got = api_.get("k").value();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, dict);
  EXPECT_EQ(got->begin()->first, "B");
  EXPECT_EQ(framework_->put_args, (std::vector<bool>{false, false})) << "puts ask for no lease or rejection";

  // Another writer's value with a repeated key: the last entry wins.
  const std::string repeated("x\0\0\0", 4);
  const std::vector<memholder::kvclient_encode::FlatDictFieldPtr> fields{
      {reinterpret_cast<const std::byte*>("x"), 1, 1, 8, 1}, {reinterpret_cast<const std::byte*>("x"), 2, 1, 8, 1}};
  std::vector<std::byte> written(*memholder::kvclient_encode::calc_flat_dict_encoded_len(fields));
  ASSERT_TRUE(memholder::kvclient_encode::write_flat_dict_field_ptrs(fields, written));
  framework_->values["dup"] = written;
  EXPECT_EQ(api_.get("dup").value(), (FlatDict{{"x", std::int64_t{2}}}));
  EXPECT_EQ(framework_->live_holders, 0);
}

TEST_F(UserKv, FailuresComeBackAsTheyAre) {
  framework_->values["corrupt"] = bytes_of("abc");
  const auto corrupt = api_.get("corrupt");
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error(),
            KvError(ApiError::InvalidArgument{"flat dict decode failed: truncated entry count header"}));
  EXPECT_EQ(framework_->live_holders, 0) << "the holder goes on the failing path too";

  const auto unreachable = api_.get("boom");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), KvError(ApiError::NodeNotFound{"master"}));

  // On a runtime worker the bridge refuses at once instead of blocking the worker.
  const auto refused = rt_->block_on([](UserKvApi& api) -> Task<std::string> {
                          auto got = api.get("k");
                          co_return got ? std::string("answered") : got.error().display();
                        }(api_))
                           .value();
  const std::string misuse = varnok_util::SyncAsyncError(varnok_util::SyncAsyncError::Misuse{}).to_string();
  EXPECT_EQ(refused, KvError(ApiError::Unknown{"runtime bridge failed: " + misuse}).display());
}

}  // namespace
}  // namespace varnok_kv::user_api::kv
