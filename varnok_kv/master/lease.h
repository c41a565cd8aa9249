// A client lease: a time-limited claim a KV client holds on the master, renewed by keepalives, to
// which stored keys may be attached. When it runs out, the master deletes every attached key whose
// version has not changed since. Leases live only in the master's memory. Times are wall-clock
// milliseconds since the Unix epoch; TTLs are whole seconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnok_kv/error/kv_error.h"
#include "varnok_kv/master/messages.h"
#include "varnok_util/sharded_map.h"

namespace varnok_kv::master_lease_manager {

using master_kv_router::msg_pack::PutId;

// Wall-clock milliseconds since the Unix epoch.
std::uint64_t current_time_ms();

enum LeaseState : std::uint32_t { ACTIVE = 0, EXPIRED = 1 };
std::string_view lease_state_name(std::uint32_t state);  // "Active", "Expired", "Unknown"

class Lease {
 public:
  // Active; expires ttl_seconds after now (saturating).
  Lease(std::uint64_t id, std::uint64_t ttl_seconds);
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  std::uint64_t id() const { return id_; }
  std::uint64_t ttl_seconds() const { return ttl_seconds_; }
  std::uint64_t get_expiration_time() const { return expiration_time_.load(std::memory_order_acquire); }
  std::uint32_t state() const { return state_.load(std::memory_order_acquire); }

  // Renews for the custom TTL (not stored) or the lease's own.
  std::expected<void, KvError> refresh(std::optional<std::uint64_t> custom_ttl_seconds);
  std::expected<void, KvError> expire();
  // Attaches the key at this version (a later attachment of the key replaces it).
  std::expected<void, KvError> attach_key(const std::string& key, PutId put_id);
  // Copies of the attached keys.
  std::vector<std::pair<std::string, PutId>> keys() const;
  std::string dbg_str() const;

 private:
  varnok_util::ShardedMap<std::string, PutId> keys_;
  std::uint64_t id_;
  std::uint64_t ttl_seconds_;
  std::atomic<std::uint64_t> expiration_time_;
  std::atomic<std::uint32_t> state_{ACTIVE};
};

// now + ttl_seconds * 1000, saturating.
std::uint64_t expiry_after(std::uint64_t now_ms, std::uint64_t ttl_seconds);

}  // namespace varnok_kv::master_lease_manager

namespace varnok_davad::p2p {
class P2pModule;
}  // namespace varnok_davad::p2p

namespace varnok_kv::kvlease {
// Owner and external processes: makes the lease answers (5002, 5004) response ids.
void init_for_p2p_owner(varnok_davad::p2p::P2pModule& module);
}  // namespace varnok_kv::kvlease
