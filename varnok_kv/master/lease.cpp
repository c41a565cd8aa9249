#include "varnok_kv/master/lease.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "varnok_davad/p2p_module.h"
#include "varnok_framework/panic.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::master_lease_manager {

namespace {
constexpr std::string_view kLog = "varnok_kv::master_lease_manager::lease";
}  // namespace

std::uint64_t current_time_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) varnok_framework::panic("Time went backwards");
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

std::string_view lease_state_name(std::uint32_t state) {
  switch (state) {
    case ACTIVE:
      return "Active";
    case EXPIRED:
      return "Expired";
    default:
      return "Unknown";
  }
}

std::uint64_t expiry_after(std::uint64_t now_ms, std::uint64_t ttl_seconds) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t ttl_ms = ttl_seconds > kMax / 1000 ? kMax : ttl_seconds * 1000;
  return ttl_ms > kMax - now_ms ? kMax : now_ms + ttl_ms;
}

Lease::Lease(std::uint64_t id, std::uint64_t ttl_seconds)
    : id_(id), ttl_seconds_(ttl_seconds), expiration_time_(expiry_after(current_time_ms(), ttl_seconds)) {
  VARNOK_DEBUG(kLog, "Lease {} created with TTL {}s", id_, ttl_seconds_);
}

Lease::~Lease() {
  VARNOK_DEBUG(kLog, "Dropping lease {} (attached keys are released with the key map)", dbg_str());
}

std::expected<void, KvError> Lease::refresh(std::optional<std::uint64_t> custom_ttl_seconds) {
  if (state() != ACTIVE) return std::unexpected(KvError(LeaseMgrError::LeaseExpired{id_, "Lease is not in Active state"}));
  const std::uint64_t ttl = custom_ttl_seconds.value_or(ttl_seconds_);
  const std::uint64_t expiration = expiry_after(current_time_ms(), ttl);
  expiration_time_.store(expiration, std::memory_order_release);
  VARNOK_DEBUG(kLog, "Lease {} refreshed with TTL {}s, new expiration: {}", id_, ttl, expiration);
  return {};
}

std::expected<void, KvError> Lease::expire() {
  std::uint32_t expected = ACTIVE;
  if (!state_.compare_exchange_strong(expected, EXPIRED, std::memory_order_acq_rel)) {
    return std::unexpected(KvError(LeaseMgrError::LeaseExpired{id_, "Lease is already expired or revoked"}));
  }
  VARNOK_INFO(kLog, "Lease {} expired", id_);
  return {};
}

std::expected<void, KvError> Lease::attach_key(const std::string& key, PutId put_id) {
  if (state() != ACTIVE) return std::unexpected(KvError(LeaseMgrError::LeaseExpired{id_, "Lease is not active"}));
  keys_.insert(key, put_id);
  VARNOK_DEBUG(kLog, "Key {} attached to lease {} with put_id ({}, {})", key, id_, put_id.millis, put_id.counter);
  return {};
}

std::vector<std::pair<std::string, PutId>> Lease::keys() const {
  std::vector<std::pair<std::string, PutId>> out;
  keys_.for_each([&](const std::string& key, const PutId& put_id) { out.emplace_back(key, put_id); });
  return out;
}

std::string Lease::dbg_str() const {
  return fmt::format("Lease {{ id: {}, ttl: {}s, state: {}, keys_count: {}, expiration: {} }}", id_, ttl_seconds_,
                     lease_state_name(state()), keys_.size(), get_expiration_time());
}

}  // namespace varnok_kv::master_lease_manager

namespace varnok_kv::kvlease {

void init_for_p2p_owner(varnok_davad::p2p::P2pModule& module) {
  module.register_rpc_response_msg_id(varnok_davad_contract::msg_id::AllocateClientLeaseResp);
  module.register_rpc_response_msg_id(varnok_davad_contract::msg_id::ClientLeaseKeepaliveResp);
}

}  // namespace varnok_kv::kvlease
