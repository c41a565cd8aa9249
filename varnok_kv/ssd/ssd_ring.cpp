#include "varnok_kv/ssd/ssd_ring.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "varnok_framework/panic.h"

namespace varnok_kv::kv_ssd_storage {

namespace {
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s;
  return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::uint64_t>::max() : s;
}
}  // namespace

SsdRingBuffer::SsdRingBuffer(std::vector<std::uint64_t> shard_capacities) {
  if (shard_capacities.empty()) varnok_framework::panic("kv ssd ring needs at least one shard");
  shards_.resize(shard_capacities.size());
  for (std::size_t i = 0; i < shard_capacities.size(); ++i) {
    const std::uint64_t cap = shard_capacities[i];
    if (cap == 0 || cap % kSsdIoAlign != 0) {
      varnok_framework::panic(fmt::format("kv ssd shard capacity must be a positive multiple of 512: {}", cap));
    }
    shards_[i].capacity_bytes = cap;
  }
}

void SsdRingBuffer::hold(std::uint32_t shard_id, std::uint64_t start) { ++shards_[shard_id].held[start]; }

void SsdRingBuffer::release_hold(std::uint32_t shard_id, std::uint64_t start) {
  if (shard_id >= shards_.size()) return;
  auto& held = shards_[shard_id].held;
  auto it = held.find(start);
  if (it == held.end()) return;
  if (--it->second == 0) held.erase(it);
}

std::expected<SsdPreparedWrite, KvError> SsdRingBuffer::reserve(const KvSsdKey& key, std::uint64_t len,
                                                                 std::span<const std::uint32_t> device_shards) {
  if (device_shards.empty()) return std::unexpected(invalid_argument("kv ssd device has no shards"));
  if (auto it = entries_.find(key); it != entries_.end()) {
    const SsdEntry& e = it->second;
    if (e.state == SsdEntryState::Writing) return SsdBusy{};
    if (e.loc.len != len) {
      return std::unexpected(invalid_argument(fmt::format(
          "kv ssd duplicate persist length mismatch: key={} put_id=({},{}) existing_len={} requested_len={}", key.key,
          key.put_id.first, key.put_id.second, e.loc.len, len)));
    }
    return SsdAlreadyPersisted{pin_read(key)};
  }
  if (pins_.contains(key)) return SsdBusy{};
  auto aligned = align_ssd_io_len(len);
  if (!aligned) return std::unexpected(std::move(aligned).error());
  const std::uint64_t aligned_len = *aligned;

  auto on_device = [&](std::size_t t) {
    return std::find(device_shards.begin(), device_shards.end(), t) != device_shards.end();
  };
  std::uint64_t device_cap = 0;
  bool any = false;
  for (std::size_t t = 0; t < shards_.size(); ++t) {
    if (!on_device(t)) continue;
    any = true;
    device_cap = std::max(device_cap, shards_[t].capacity_bytes);
  }
  if (!any) {
    return std::unexpected(
        invalid_argument(fmt::format("kv ssd device has invalid shard set: [{}]", fmt::join(device_shards, ", "))));
  }
  if (aligned_len > device_cap) {
    return std::unexpected(invalid_argument(fmt::format("kv ssd value len={} aligned_len={} exceeds shard capacity={}",
                                                        len, aligned_len, device_cap)));
  }

  const std::size_t n = shards_.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t t = (next_shard_ % n + k) % n;
    if (!on_device(t)) continue;
    ShardRing& s = shards_[t];
    const std::uint64_t cap = s.capacity_bytes;
    if (aligned_len > cap) varnok_framework::panic("kv ssd shard smaller than its device's largest shard");
    // An entry never wraps across the end of the file: the rest of the lap is skipped. Positions
    // are 64-bit byte counts and never come near overflow in the life of a disk.
    const std::uint64_t room = cap - s.head % cap;
    const std::uint64_t start = aligned_len <= room ? s.head : s.head + room;
    const std::uint64_t end = start + aligned_len;
    const std::uint64_t new_tail = end >= cap ? end - cap : 0;
    if (new_tail > s.tail && !s.held.empty() && s.held.begin()->first < new_tail) continue;

    SsdWritePlace place;
    s.head = end;
    if (new_tail > s.tail) {
      s.tail = new_tail;
      while (!s.order.empty() && s.order.front().start < new_tail) {
        OrderEntry front = std::move(s.order.front());
        s.order.pop_front();
        auto it = entries_.find(front.key);
        if (it == entries_.end() || it->second.loc.shard_id != t || it->second.loc.start != front.start) continue;
        auto removed = remove_entry(front.key);
        if (removed && removed->state == SsdEntryState::Ready) {
          place.evictions.push_back(
              SsdReplicaEviction{std::move(front.key.key), {front.key.put_id.first, front.key.put_id.second}});
        }
      }
    }
    next_shard_ = t + 1 == n ? 0 : t + 1;
    place.loc = SsdEntryLocation{static_cast<std::uint32_t>(t), start, len, aligned_len, start % cap};
    entries_.insert_or_assign(key, SsdEntry{SsdEntryState::Writing, place.loc});
    s.used_bytes = saturating_add(s.used_bytes, aligned_len);
    hold(static_cast<std::uint32_t>(t), start);
    s.order.push_back(OrderEntry{key, start});
    return place;
  }
  return SsdBusy{};
}

std::optional<SsdEntryLocation> SsdRingBuffer::complete_write(const KvSsdKey& key, bool ok) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (it->second.state == SsdEntryState::Writing) {
    const SsdEntryLocation loc = it->second.loc;
    if (!ok || !is_intact(loc.shard_id, loc.start)) {
      remove_entry(key);
      return std::nullopt;
    }
    it->second.state = SsdEntryState::Ready;
    release_hold(loc.shard_id, loc.start);
  }
  return pin_read(key);
}

bool SsdRingBuffer::is_intact(std::uint32_t shard_id, std::uint64_t start) const {
  return shard_id < shards_.size() && start >= shards_[shard_id].tail;
}

std::optional<SsdEntryLocation> SsdRingBuffer::pin_read(const KvSsdKey& key) {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.state != SsdEntryState::Ready) return std::nullopt;
  const SsdEntryLocation loc = it->second.loc;
  if (!is_intact(loc.shard_id, loc.start)) return std::nullopt;
  auto [pin, inserted] = pins_.try_emplace(key, PinRecord{loc, 0});
  if (inserted) hold(loc.shard_id, loc.start);
  ++pin->second.count;
  return loc;
}

void SsdRingBuffer::unpin(const KvSsdKey& key) {
  auto it = pins_.find(key);
  if (it == pins_.end()) return;
  if (--it->second.count == 0) {
    release_hold(it->second.loc.shard_id, it->second.loc.start);
    pins_.erase(it);
  }
}

std::optional<SsdEntry> SsdRingBuffer::remove_entry(const KvSsdKey& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  SsdEntry e = it->second;
  entries_.erase(it);
  if (e.loc.shard_id < shards_.size()) {
    auto& used = shards_[e.loc.shard_id].used_bytes;
    used = used > e.loc.aligned_len ? used - e.loc.aligned_len : 0;
  }
  if (e.state == SsdEntryState::Writing) release_hold(e.loc.shard_id, e.loc.start);
  return e;
}

std::size_t SsdRingBuffer::pin_count(const KvSsdKey& key) const {
  auto it = pins_.find(key);
  return it == pins_.end() ? 0 : it->second.count;
}

SsdReadPin& SsdReadPin::operator=(SsdReadPin&& o) noexcept {
  if (this != &o) {
    release();
    key_ = std::move(o.key_);
    inner_ = std::move(o.inner_);
    notify_ = std::move(o.notify_);
  }
  return *this;
}

void SsdReadPin::release() noexcept {
  if (!inner_) return;
  {
    std::lock_guard lock(inner_->mu);
    inner_->ring.unpin(key_);
  }
  inner_.reset();
  if (notify_) notify_->signal();
  notify_.reset();
}

}  // namespace varnok_kv::kv_ssd_storage
