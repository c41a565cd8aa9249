#include "communication_core/p2p/core/pending_call_table.h"

#include <random>

namespace communication_core {
namespace {

uint32_t round_fn(uint32_t x, uint32_t k) {
  uint32_t h = x ^ k;
  h ^= h >> 16;
  h *= 0x7feb352dU;
  h ^= h >> 15;
  h *= 0x846ca68bU;
  h ^= h >> 16;
  return h;
}

}  // namespace

PendingCallTable::PendingCallTable(size_t capacity) : capacity_(capacity) {
  std::random_device rd;
  for (auto& k : round_keys_) k = rd();
  counter_.store((static_cast<uint64_t>(rd()) << 32) | rd(), std::memory_order_relaxed);
}

uint64_t PendingCallTable::next_key() {
  // A Feistel network is a bijection whatever its round function, so distinct counters give
  // distinct keys.
  uint64_t c = counter_.fetch_add(1, std::memory_order_relaxed);
  uint32_t l = static_cast<uint32_t>(c >> 32), r = static_cast<uint32_t>(c);
  for (uint32_t k : round_keys_) {
    uint32_t nl = r;
    r = l ^ round_fn(r, k);
    l = nl;
  }
  return (static_cast<uint64_t>(l) << 32) | r;
}

std::expected<uint64_t, P2pError> PendingCallTable::insert(std::string addressee,
                                                           PendingCompletion completion) {
  if (live_.fetch_add(1, std::memory_order_relaxed) >= capacity_) {
    live_.fetch_sub(1, std::memory_order_relaxed);
    return std::unexpected(P2pError::other("pending call storage exhausted"));
  }
  uint64_t key = next_key();
  auto& s = shard(key);
  std::lock_guard lock(s.mu);
  s.entries.emplace(key, Entry{std::move(addressee), {}, std::move(completion)});
  return key;
}

void PendingCallTable::set_next_hop(uint64_t task_id, std::string_view next_hop) {
  auto& s = shard(task_id);
  std::lock_guard lock(s.mu);
  if (auto it = s.entries.find(task_id); it != s.entries.end()) it->second.next_hop = next_hop;
}

std::optional<PendingCompletion> PendingCallTable::take(std::string_view addressee,
                                                        uint64_t task_id) {
  std::optional<PendingCompletion> out;
  {
    auto& s = shard(task_id);
    std::lock_guard lock(s.mu);
    auto it = s.entries.find(task_id);
    if (it == s.entries.end() || it->second.addressee != addressee) return std::nullopt;
    out.emplace(std::move(it->second.completion));
    s.entries.erase(it);
  }
  live_.fetch_sub(1, std::memory_order_relaxed);
  return out;
}

bool PendingCallTable::contains(std::string_view addressee, uint64_t task_id) const {
  auto& s = shard(task_id);
  std::lock_guard lock(s.mu);
  auto it = s.entries.find(task_id);
  return it != s.entries.end() && it->second.addressee == addressee;
}

bool PendingCallTable::sent_via(std::string_view addressee, uint64_t task_id,
                                std::string_view immediate_from) const {
  auto& s = shard(task_id);
  std::lock_guard lock(s.mu);
  auto it = s.entries.find(task_id);
  if (it == s.entries.end() || it->second.addressee != addressee) return false;
  return immediate_from == it->second.addressee ||
         (!it->second.next_hop.empty() && immediate_from == it->second.next_hop);
}

}  // namespace communication_core
