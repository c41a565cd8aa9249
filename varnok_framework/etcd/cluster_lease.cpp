#include "varnok_framework/etcd/cluster_lease.h"

#include "varnok_framework/etcd/decimal_text.h"
#include "varnok_framework/framework_log.h"
#include "varnok_framework/text.h"

namespace varnok_framework {
namespace {

using etcd::EtcdError;
using etcd::EtcdErrorKind;

constexpr std::string_view kLogTarget = "varnok_framework::etcd::cluster_lease";

// The lease id stored in `value`; `suffix` tells the two reads apart in messages.
etcd::Result<int64_t> decode_lease_id(const std::string& value, const std::string& key,
                                      std::string_view suffix) {
  if (!varnok_framework::is_valid_utf8(value)) {
    return std::unexpected(EtcdError::with_cause(
        fmt::format("invalid lease id bytes for key {}{}", key, suffix),
        EtcdError(EtcdErrorKind::Decode, "invalid utf-8 sequence")));
  }
  auto id = etcd::parse_decimal_i64(value);
  if (!id) {
    return std::unexpected(EtcdError::with_cause(
        fmt::format("invalid lease id '{}' for key {}{}", value, key, suffix),
        EtcdError(EtcdErrorKind::Decode, "invalid digit found in string")));
  }
  return *id;
}

}  // namespace

etcd::AsyncResult<int64_t> get_cluster_lease_id(etcd::Client client, std::string name,
                                                int64_t ttl_seconds) {
  const std::string key = "cluster_lease/" + name;
  auto first = co_await client.range(key);
  if (!first) {
    co_return std::unexpected(
        EtcdError::with_cause(fmt::format("failed to get cluster lease key {}", key), first.error()));
  }
  if (!first->kvs.empty()) {
    auto id = decode_lease_id(first->kvs.front().value, key, "");
    if (id) log(LogLevel::Debug, kLogTarget, "reused existing cluster lease id {} for key {}", *id, key);
    co_return id;
  }

  auto lease = co_await client.lease_grant(ttl_seconds);
  if (!lease) {
    co_return std::unexpected(
        EtcdError::with_cause(fmt::format("failed to grant lease for key {}", key), lease.error()));
  }
  auto published = co_await client.txn(
      etcd::TxnRequest()
          .when(etcd::Compare::create_revision(key, etcd::Compare::Op::Equal, 0))
          .then(etcd::TxnOp::put(key, std::to_string(lease->id),
                                 etcd::PutOptions().with_lease(lease->id))));
  if (!published) {
    co_return std::unexpected(EtcdError::with_cause(
        fmt::format("transaction failed when publishing cluster lease key {}", key),
        published.error()));
  }
  if (published->succeeded) {
    log(LogLevel::Debug, kLogTarget, "published new cluster lease id {} for key {}", lease->id, key);
    co_return lease->id;
  }

  // Another process published first; the lease granted above lapses by its TTL.
  auto again = co_await client.range(key);
  if (!again) {
    co_return std::unexpected(EtcdError::with_cause(
        fmt::format("failed to re-get cluster lease key {}", key), again.error()));
  }
  if (again->kvs.empty()) {
    co_return std::unexpected(EtcdError(
        EtcdErrorKind::Message,
        fmt::format("failed to acquire cluster lease for key {}: key disappeared after txn", key)));
  }
  auto id = decode_lease_id(again->kvs.front().value, key, " after txn");
  if (id) {
    log(LogLevel::Debug, kLogTarget, "observed existing cluster lease id {} for key {} after txn",
        *id, key);
  }
  co_return id;
}

}  // namespace varnok_framework
