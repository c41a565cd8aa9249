// Plain records of the etcd v3 API as the client offers them: keys and values, request options,
// responses, transaction compares and operations, watch events. No gRPC or protobuf types leak
// here; keys and values are byte strings held in std::string.
//
// Request options and transactions are built with chained setters, not braces:
//   co_await client.range(k, RangeOptions().with_prefix().with_limit(10));
// g++ 12 destroys a braced temporary inside a co_await expression twice, so these types are
// deliberately not aggregates and `{.prefix = true}` does not compile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace varnok_framework::etcd {

struct ResponseHeader {
  uint64_t cluster_id = 0;
  uint64_t member_id = 0;
  int64_t revision = 0;
  uint64_t raft_term = 0;
};

struct KeyValue {
  std::string key{};
  std::string value{};
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t version = 0;
  int64_t lease = 0;
};

// The end of the key range that holds every key starting with `prefix`: the prefix with its last
// byte below 0xff raised by one ("\0", meaning all keys, when there is none).
std::string prefix_range_end(std::string_view prefix);

struct RangeOptions {
  RangeOptions() = default;
  RangeOptions&& with_prefix() && { prefix = true; return std::move(*this); }
  RangeOptions&& with_range_end(std::string end) && { range_end = std::move(end); return std::move(*this); }
  RangeOptions&& with_limit(int64_t n) && { limit = n; return std::move(*this); }
  RangeOptions&& with_revision(int64_t rev) && { revision = rev; return std::move(*this); }
  RangeOptions&& with_keys_only() && { keys_only = true; return std::move(*this); }
  RangeOptions&& with_count_only() && { count_only = true; return std::move(*this); }
  RangeOptions&& with_serializable() && { serializable = true; return std::move(*this); }

  bool prefix = false;        // every key starting with the key (range_end is then ignored)
  std::string range_end{};      // [key, range_end) when not empty; "\0" means every key >= key
  int64_t limit = 0;          // 0: no limit
  int64_t revision = 0;       // 0: the current revision
  bool keys_only = false;
  bool count_only = false;
  bool serializable = false;  // served by the member itself, without a quorum read
};

struct RangeResponse {
  ResponseHeader header{};
  std::vector<KeyValue> kvs{};
  bool more = false;
  int64_t count = 0;
};

struct PutOptions {
  PutOptions() = default;
  PutOptions&& with_lease(int64_t id) && { lease = id; return std::move(*this); }
  PutOptions&& with_prev_kv() && { prev_kv = true; return std::move(*this); }
  PutOptions&& with_ignore_value() && { ignore_value = true; return std::move(*this); }
  PutOptions&& with_ignore_lease() && { ignore_lease = true; return std::move(*this); }

  int64_t lease = 0;  // 0: no lease
  bool prev_kv = false;
  bool ignore_value = false;
  bool ignore_lease = false;
};

struct PutResponse {
  ResponseHeader header{};
  std::optional<KeyValue> prev_kv{};
};

struct DeleteOptions {
  DeleteOptions() = default;
  DeleteOptions&& with_prefix() && { prefix = true; return std::move(*this); }
  DeleteOptions&& with_range_end(std::string end) && { range_end = std::move(end); return std::move(*this); }
  DeleteOptions&& with_prev_kv() && { prev_kv = true; return std::move(*this); }

  bool prefix = false;
  std::string range_end{};
  bool prev_kv = false;
};

struct DeleteResponse {
  ResponseHeader header{};
  int64_t deleted = 0;
  std::vector<KeyValue> prev_kvs{};
};

// One condition of a transaction: the key's target compared with an operand.
struct Compare {
  enum class Target : uint8_t { Version, CreateRevision, ModRevision, Value, Lease };
  enum class Op : uint8_t { Equal, Greater, Less, NotEqual };

  std::string key{};
  Target target = Target::Version;
  Op op = Op::Equal;
  int64_t number = 0;  // operand of every target but Value
  std::string bytes{};   // operand of Value

  static Compare version(std::string key, Op op, int64_t version);
  static Compare create_revision(std::string key, Op op, int64_t revision);
  static Compare mod_revision(std::string key, Op op, int64_t revision);
  static Compare value(std::string key, Op op, std::string value);
  static Compare lease(std::string key, Op op, int64_t lease);
};

// One operation of a transaction branch.
struct TxnOp {
  struct Range {
    std::string key{};
    RangeOptions options{};
  };
  struct Put {
    std::string key{};
    std::string value{};
    PutOptions options{};
  };
  struct Delete {
    std::string key{};
    DeleteOptions options{};
  };
  std::variant<Range, Put, Delete> op;

  static TxnOp range(std::string key, RangeOptions options = {});
  static TxnOp put(std::string key, std::string value, PutOptions options = {});
  static TxnOp del(std::string key, DeleteOptions options = {});
};

struct TxnRequest {
  TxnRequest() = default;
  TxnRequest&& when(Compare c) && { compare.push_back(std::move(c)); return std::move(*this); }
  TxnRequest&& then(TxnOp op) && { success.push_back(std::move(op)); return std::move(*this); }
  TxnRequest&& otherwise(TxnOp op) && { failure.push_back(std::move(op)); return std::move(*this); }

  std::vector<Compare> compare{};
  std::vector<TxnOp> success{};
  std::vector<TxnOp> failure{};
};

// The response of one operation, in the order of the branch that ran.
using TxnOpResponse = std::variant<RangeResponse, PutResponse, DeleteResponse>;

struct TxnResponse {
  ResponseHeader header{};
  bool succeeded = false;
  std::vector<TxnOpResponse> responses{};
};

struct LeaseGrantResponse {
  ResponseHeader header{};
  int64_t id = 0;
  int64_t ttl = 0;
};

struct LeaseTimeToLiveResponse {
  ResponseHeader header{};
  int64_t id = 0;
  int64_t ttl = 0;  // remaining seconds; -1 when the lease is unknown or expired
  int64_t granted_ttl = 0;
  std::vector<std::string> keys{};  // filled when asked for
};

struct LeaseKeepAliveResponse {
  ResponseHeader header{};
  int64_t id = 0;
  int64_t ttl = 0;  // the renewed TTL; 0 or less when the lease is gone
};

struct LockResponse {
  ResponseHeader header{};
  std::string key{};  // the ownership key; give it to unlock
};

struct WatchOptions {
  WatchOptions() = default;
  WatchOptions&& with_prefix() && { prefix = true; return std::move(*this); }
  WatchOptions&& with_range_end(std::string end) && { range_end = std::move(end); return std::move(*this); }
  WatchOptions&& with_start_revision(int64_t rev) && { start_revision = rev; return std::move(*this); }
  WatchOptions&& with_prev_kv() && { prev_kv = true; return std::move(*this); }
  WatchOptions&& with_progress_notify() && { progress_notify = true; return std::move(*this); }
  WatchOptions&& with_no_put() && { no_put = true; return std::move(*this); }
  WatchOptions&& with_no_delete() && { no_delete = true; return std::move(*this); }

  bool prefix = false;  // every key starting with the key (range_end is then ignored)
  std::string range_end{};
  int64_t start_revision = 0;  // 0: from the next change on
  bool prev_kv = false;
  bool progress_notify = false;  // periodic empty responses while nothing changes
  bool no_put = false;           // filter out puts
  bool no_delete = false;        // filter out deletions
};

struct WatchEvent {
  enum class Type : uint8_t { Put, Delete };
  Type type = Type::Put;
  KeyValue kv{};  // for a deletion: the key and the revision of the deletion, no value
  std::optional<KeyValue> prev_kv{};
};

struct WatchResponse {
  ResponseHeader header{};
  int64_t watch_id = 0;
  bool created = false;
  std::vector<WatchEvent> events{};  // empty for a progress notification
};

}  // namespace varnok_framework::etcd
