// KvClientTrait: how the rest of the system uses a running KV client without knowing its role.
// Each call reads the process's role anew from its own member record and hands data operations to
// the owner client API or to the external client API; prefix counts and client leases go to the
// master in both roles. A module's KvError passes through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "varnok_framework/task.h"
#include "varnok_kv/error/kv_error.h"
#include "varnok_kv/flat_dict/kvclient_encode.h"
#include "varnok_kv/master/messages.h"

namespace varnok_kv::framework {

using varnok_framework::Task;

// The optional arguments of a put, passed unchanged to whichever API serves it.
struct PutOptionalArgs {
  std::optional<std::uint64_t> lease_id;
  bool reject_if_inflight_same_key = false;
  bool reject_if_exists = false;
};

// The bytes of one stored value, pinned where they lie (an owner's segment range, or an external
// client's view of its owner's shared segment) until the holder goes.
class KvValueHolder {
 public:
  virtual ~KvValueHolder() = default;
  virtual std::span<const std::byte> value_bytes() const = 0;
};

using GetSourceKind = master_kv_router::msg_pack::GetSourceKind;
using memholder::kvclient_encode::FlatDictFieldPtr;

// A value read and where it came from: a memory segment (this owner's cache included) or an SSD tier.
struct KvGetResultWithSource {
  std::shared_ptr<const KvValueHolder> holder;
  GetSourceKind source = GetSourceKind::Memory;
};

class KvClientTrait {
 public:
  virtual ~KvClientTrait() = default;

  // Nothing when the key has no value.
  virtual Task<std::expected<std::optional<KvGetResultWithSource>, KvError>> kv_get_with_source(
      const std::string& key) const = 0;
  // Null when the key has no value.
  Task<std::expected<std::shared_ptr<const KvValueHolder>, KvError>> kv_get(const std::string& key) const {
    auto got = co_await kv_get_with_source(key);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (!*got) co_return std::shared_ptr<const KvValueHolder>();
    co_return std::move((*got)->holder);
  }

  // `key` and `value` are borrowed until the operation resolves.
  virtual Task<std::expected<void, KvError>> kv_put(const std::string& key, std::span<const std::byte> value,
                                                    PutOptionalArgs args) const = 0;
  // The value as flat-dictionary fields laid out straight into the store; `key`, the list and the
  // memory the fields point to are borrowed until the operation resolves.
  virtual Task<std::expected<void, KvError>> kv_put_ptrs(const std::string& key, std::span<const FlatDictFieldPtr> fields,
                                                         PutOptionalArgs args) const = 0;
  virtual Task<std::expected<bool, KvError>> kv_is_exist(const std::string& key) const = 0;
  virtual Task<std::expected<void, KvError>> kv_delete(const std::string& key) const = 0;
  // The master's count of keys starting with `prefix`; the master must be known within 4 s.
  virtual Task<std::expected<std::uint64_t, KvError>> kv_count_prefix(std::string prefix) const = 0;
  // A new client lease; retried until the master answers or the process shuts down.
  virtual Task<std::expected<std::uint64_t, KvError>> kv_allocate_lease(std::uint64_t ttl_seconds) const = 0;
  virtual Task<std::expected<void, KvError>> kv_keepalive_lease(std::uint64_t lease_id) const = 0;
  // True for an external client; an owner and a side-transfer worker answer false. A member
  // record naming no client role is a fatal state.
  virtual bool is_external_mode() const = 0;
};

}  // namespace varnok_kv::framework
