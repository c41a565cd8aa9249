#include "varnok_framework/etcd/id_allocator.h"

#include <limits>

#include "varnok_framework/etcd/decimal_text.h"
#include "varnok_framework/framework_log.h"
#include "varnok_framework/text.h"

namespace varnok_framework {
namespace {

using etcd::Compare;
using etcd::EtcdError;
using etcd::EtcdErrorKind;

constexpr std::string_view kLogTarget = "varnok_framework::etcd::id_allocator";
constexpr int kAttempts = 100;

etcd::Result<int64_t> decode_counter(const std::string& value, const std::string& key) {
  std::optional<int64_t> n;
  if (varnok_framework::is_valid_utf8(value)) n = etcd::parse_decimal_i64(value);
  if (!n) {
    return std::unexpected(
        EtcdError(EtcdErrorKind::Decode, fmt::format("invalid dist_id value '{}' for key {}",
                                                     varnok_framework::is_valid_utf8(value) ? value : "<not utf-8>", key)));
  }
  if (*n == std::numeric_limits<int64_t>::max()) {
    return std::unexpected(
        EtcdError(EtcdErrorKind::Decode, fmt::format("dist_id key {} has no id left", key)));
  }
  return *n;
}

etcd::AsyncResult<int64_t> allocate(etcd::Client client, std::optional<int64_t> lease_id,
                                    std::string prefix) {
  const std::string key = "dist_id_allocator/" + prefix;
  auto read = co_await client.range(key);
  if (!read) {
    co_return std::unexpected(
        EtcdError::with_cause(fmt::format("failed to get dist_id key {}", key), read.error()));
  }
  std::optional<std::string> expected;
  if (!read->kvs.empty()) expected = std::move(read->kvs.front().value);
  const auto put_options = [&] {
    return lease_id ? etcd::PutOptions().with_lease(*lease_id) : etcd::PutOptions();
  };

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (!expected) {
      auto created = co_await client.txn(etcd::TxnRequest()
                                             .when(Compare::create_revision(key, Compare::Op::Equal, 0))
                                             .then(etcd::TxnOp::put(key, "1", put_options())));
      if (!created) {
        co_return std::unexpected(EtcdError::with_cause(
            fmt::format("transaction failed when creating dist_id key {}", key), created.error()));
      }
      if (created->succeeded) {
        log(LogLevel::Debug, kLogTarget, "created dist_id key {} with value 1", key);
        co_return 1;
      }
      expected = "1";  // a competitor created it and, we assume, took 1
      continue;
    }
    auto current = decode_counter(*expected, key);
    if (!current) co_return std::unexpected(std::move(current.error()));
    const int64_t next = *current + 1;
    auto updated = co_await client.txn(etcd::TxnRequest()
                                           .when(Compare::value(key, Compare::Op::Equal, *expected))
                                           .then(etcd::TxnOp::put(key, std::to_string(next), put_options())));
    if (!updated) {
      co_return std::unexpected(EtcdError::with_cause(
          fmt::format("transaction failed when updating dist_id key {}", key), updated.error()));
    }
    if (updated->succeeded) {
      log(LogLevel::Debug, kLogTarget, "updated dist_id key {} to value {}", key, next);
      co_return next;
    }
    // A competitor moved the counter; assume it took exactly the next id and climb one step.
    expected = std::to_string(next);
  }
  co_return std::unexpected(EtcdError(
      EtcdErrorKind::Message,
      fmt::format("DistributeIdAllocator with prefix {} failed to allocate id after {} retries",
                  prefix, kAttempts)));
}

}  // namespace

etcd::AsyncResult<int64_t> DistributeIdAllocator::allocate_id() const {
  return allocate(client, lease_id, prefix);
}

}  // namespace varnok_framework
