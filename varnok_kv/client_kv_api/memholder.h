// Memory holders of an owner client and its delete acknowledgements. A completed get leaves a
// holding at the master (a holder id that keeps the value's segment range allocated); the owner
// describes the value by one shared MemoryInfo, which the local replica cache and every user memory
// holder of that value share. When the last reference goes, the holding is acknowledged to the
// master exactly once (a one-time flag that the owner's shutdown may claim first), so the master
// frees the range only after every holder let go. Acknowledgements are owed in
// OwnerDeleteAckMemMgr until the master confirms them; its batcher delivers them.
//
// Releasing never blocks: the last release only records what is owed and wakes the batcher, from
// whatever thread it happens on. Once the framework's shutdown poller has stopped a release
// acknowledges nothing (the master drops the holdings of a member that leaves).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "varnok_davad/cluster_manager.h"
#include "varnok_davad/p2p_module.h"
#include "varnok_framework/shutdown.h"
#include "varnok_framework/sync.h"
#include "varnok_kv/framework/kv_client.h"
#include "varnok_kv/master/messages.h"

namespace varnok_kv::client_kv_api {
class ClientKvApiView;
}

namespace varnok_kv::memholder {

using varnok_framework::Task;
// Key, the acknowledging owner's member id, the holder id of the holding.
using DeleteAckItem = master_kv_router::msg_pack::DeleteAckItem;

// The acknowledgements this owner still owes the master, one per holding (key, holder id); tracking
// one again replaces it. The batcher wakes whenever one is tracked.
class OwnerDeleteAckMemMgr {
 public:
  void track(DeleteAckItem item);
  std::vector<DeleteAckItem> pending() const;
  std::size_t size() const;
  // Completes when something was tracked since the last wake-up (or at once, when a wake-up is stored).
  Task<void> tracked() { return tracked_.notified(); }

  // One BatchDeleteAckReq to the master holding each holding of `batch` once; the acknowledged
  // holdings leave the table when the master answers code 0. Errors are texts: the master lookup's
  // display, "code={} error={}" for a refusal, the call error's debug form.
  Task<std::expected<void, std::string>> send_delete_tasks(varnok_davad::p2p::P2pModule& p2p,
                                                           const varnok_davad::cluster::ClusterManager& cluster,
                                                           std::vector<DeleteAckItem> batch);

 private:
  void remove(const std::vector<DeleteAckItem>& acked);

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::uint64_t>, DeleteAckItem> items_;
  varnok_framework::Notify tracked_;
};

// How released values of one owner are acknowledged; shared by all its MemoryInfos.
class OwnerReleaseAck {
 public:
  OwnerReleaseAck(std::shared_ptr<OwnerDeleteAckMemMgr> mgr, varnok_framework::ShutdownPoller poller,
                  std::string client_id)
      : mgr_(std::move(mgr)), poller_(std::move(poller)), client_id_(std::move(client_id)) {}

  // Owes the master the holding `holder_id` of `key`, unless the framework stopped running.
  void acknowledge(const std::string& key, std::uint64_t holder_id) const;
  // The item the holding is acknowledged with, whether or not the framework runs.
  DeleteAckItem item(const std::string& key, std::uint64_t holder_id) const { return {key, client_id_, holder_id}; }

 private:
  std::shared_ptr<OwnerDeleteAckMemMgr> mgr_;
  varnok_framework::ShutdownPoller poller_;
  std::string client_id_;
};

// One pinned value in this owner's segment: its key, where it lies (offset and a pointer into the
// read-only mapping), its length and the holder id of its holding at the master.
class MemoryInfo {
 public:
  MemoryInfo(std::string key, std::uint64_t offset, const std::byte* data, std::uint64_t len, std::uint64_t holder_id,
             std::shared_ptr<const OwnerReleaseAck> ack)
      : key_(std::move(key)), offset_(offset), data_(data), len_(len), holder_id_(holder_id), ack_(std::move(ack)) {}
  MemoryInfo(const MemoryInfo&) = delete;
  MemoryInfo& operator=(const MemoryInfo&) = delete;
  // Acknowledges the holding unless the flag was claimed already.
  ~MemoryInfo();

  const std::string& key() const { return key_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t len() const { return len_; }
  std::uint64_t holder_id() const { return holder_id_; }
  std::span<const std::byte> bytes() const { return {data_, static_cast<std::size_t>(len_)}; }

  // The one-time acknowledgement: true for the first claimant only.
  bool claim_ack() noexcept { return !ack_claimed_.exchange(true, std::memory_order_acq_rel); }
  DeleteAckItem ack_item() const { return ack_->item(key_, holder_id_); }

 private:
  std::string key_;
  std::uint64_t offset_;
  const std::byte* data_;
  std::uint64_t len_;
  std::uint64_t holder_id_;
  std::shared_ptr<const OwnerReleaseAck> ack_;
  std::atomic<bool> ack_claimed_{false};
};

// The live-holder token: every user memory holder keeps it, so it dies with the last of them and
// then wakes whoever waits for that.
class AllMemholderRefCount {
 public:
  explicit AllMemholderRefCount(std::shared_ptr<varnok_framework::Notify> released) : released_(std::move(released)) {}
  AllMemholderRefCount(const AllMemholderRefCount&) = delete;
  AllMemholderRefCount& operator=(const AllMemholderRefCount&) = delete;
  ~AllMemholderRefCount();

 private:
  std::shared_ptr<varnok_framework::Notify> released_;
};

// SegPtr: the value is this owner's cached replica; OwnedCopy: a copy only this get holds.
enum class UserMemHolderExposeKind : std::uint8_t { SegPtr = 0, OwnedCopy = 1 };

// A value of this owner as its user reads it: the bytes in place in the segment, valid while the
// holder lives. Copies share the holding; the last one to go releases it.
class UserMemHolder final : public framework::KvValueHolder {
 public:
  UserMemHolder(std::shared_ptr<MemoryInfo> info, std::shared_ptr<AllMemholderRefCount> count,
                UserMemHolderExposeKind kind)
      : info_(std::move(info)), count_(std::move(count)), kind_(kind) {}

  std::span<const std::byte> value_bytes() const override { return info_->bytes(); }
  const MemoryInfo& info() const { return *info_; }
  UserMemHolderExposeKind expose_kind() const { return kind_; }

 private:
  std::shared_ptr<MemoryInfo> info_;
  std::shared_ptr<AllMemholderRefCount> count_;
  UserMemHolderExposeKind kind_;
};

// The task "owner_delete_ack_batch": after each wake-up it gathers for 10 ms, then sends everything
// owed; a failed delivery is retried every 200 ms until it succeeds or the framework stops.
Task<void> owner_delete_ack_batch(client_kv_api::ClientKvApiView view, std::shared_ptr<OwnerDeleteAckMemMgr> mgr);

}  // namespace varnok_kv::memholder
