// The loopback domain: an in-process implementation of the domain interface over a shared
// LoopbackFabric instead of a device. Writes are copies between registered regions (checked
// against the target's registration), sends fill receives the target domain posted, immediates
// are counted through the ImmCountMap, and every outcome is a completion on the domain's own
// queue, as with a device. The fabric injects failures and delays, so the engines above the
// domains can be exercised where no RDMA device exists.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "fabric-lib/interface.h"

namespace fabric_lib::loopback {

class LoopbackDomain;

// The shared medium of the loopback domains: their addresses and their remotely writable
// regions, plus the faults tests inject. Thread-safe.
class LoopbackFabric : public std::enable_shared_from_this<LoopbackFabric> {
 public:
  static std::shared_ptr<LoopbackFabric> create();

  // Each of the next `n` writes (or sends) completes with a CompletionError instead of copying.
  void fail_next_writes(uint64_t n) { fail_writes_.store(n); }
  void fail_next_sends(uint64_t n) { fail_sends_.store(n); }
  // Opens of the domain named `name` (the next `n` registrations) fail with a DomainError.
  void fail_open_of(std::string name);
  void fail_next_registrations(uint64_t n) { fail_registrations_.store(n); }
  // Operations are carried out no earlier than `delay` after their submission.
  void set_delay(std::chrono::nanoseconds delay) { delay_ns_.store(delay.count()); }
  // While paused, submitted operations wait without being carried out.
  void pause() { paused_.store(true); }
  void resume() { paused_.store(false); }

  size_t open_domains() const;
  // Write operations (writes and group writes) the domain at `address` has carried out.
  uint64_t writes_executed_by(const DomainAddress& address) const;

  // What one domain receives from others.
  struct Inbox {
    struct PostedRecv {
      uint64_t addr;
      uint64_t len;
      TransferId id;
    };
    std::mutex mu;
    std::deque<PostedRecv> recvs;
    std::deque<DomainCompletionEntry> arrivals;  // Recv and Error entries for posted receives
    std::deque<uint32_t> imms;                   // immediates to count
  };
  struct Region {
    uint64_t ptr;
    uint64_t len;
    DomainAddress owner;
  };

 private:
  friend class LoopbackDomain;

  static bool take_fault(std::atomic<uint64_t>& counter);
  DomainAddress attach(const std::shared_ptr<Inbox>& inbox);
  void detach(const DomainAddress& address);
  std::shared_ptr<Inbox> inbox(const DomainAddress& address) const;
  uint64_t add_region(Region region);
  void remove_region(uint64_t rkey);
  // Copies `len` bytes from `src` into the region of `rkey` at `dst`; false unless the region is
  // registered on `target` and covers [dst, dst + len).
  bool write_remote(const DomainAddress& target, uint64_t rkey, uint64_t dst, const void* src, uint64_t len) const;
  bool take_open_fault(const std::string& name);
  void count_write(const DomainAddress& address);

  std::atomic<uint64_t> fail_writes_{0}, fail_sends_{0}, fail_registrations_{0};
  std::atomic<int64_t> delay_ns_{0};
  std::atomic<bool> paused_{false};

  mutable std::mutex mu_;
  std::unordered_map<DomainAddress, std::shared_ptr<Inbox>, DomainAddressHash> inboxes_;
  std::unordered_map<DomainAddress, uint64_t, DomainAddressHash> writes_executed_;
  std::vector<std::string> failing_opens_;
  uint64_t next_domain_ = 1;

  mutable std::shared_mutex regions_mu_;
  std::unordered_map<uint64_t, Region> regions_;
  uint64_t next_rkey_ = 1;
};

struct LoopbackDomainInfo {
  std::shared_ptr<LoopbackFabric> fabric;
  std::string domain_name = "loopback";
  uint64_t speed = 100'000'000'000;

  std::string name() const { return domain_name; }
  uint64_t link_speed() const { return speed; }
};

class LoopbackDomain {
 public:
  using Info = LoopbackDomainInfo;

  static FabricResult<std::unique_ptr<LoopbackDomain>> open(Info info, std::shared_ptr<ImmCountMap> imm_counts,
                                                            std::shared_ptr<const KnownPeers> known_peers);
  ~LoopbackDomain();
  LoopbackDomain(const LoopbackDomain&) = delete;
  LoopbackDomain& operator=(const LoopbackDomain&) = delete;

  DomainAddress address() const { return address_; }
  uint64_t link_speed() const { return info_.speed; }
  std::string name() const { return info_.domain_name; }

  FabricResult<void> register_mr_local(const MemoryRegion& region);
  FabricResult<MemoryRegionRemoteKey> register_mr_allow_remote(const MemoryRegion& region);
  void unregister_mr(MemoryRegionHandle handle);
  FabricResult<uint64_t> get_mem_desc(MemoryRegionHandle handle) const;
  FabricResult<void> add_peer_group(PeerGroupHandle handle, std::vector<DomainAddress> addresses);

  void submit_write(TransferId id, const DomainAddress& dst, WriteOp op);
  void submit_group_write(TransferId id, std::optional<PeerGroupHandle> group, GroupWriteOp op);
  void submit_send(TransferId id, const DomainAddress& dst, LocalBuffer buf);
  void submit_recv(TransferId id, LocalBuffer buf);
  void poll_progress();
  std::optional<DomainCompletionEntry> get_completion();

 private:
  struct Mr {
    uint64_t len;
    uint64_t lkey;
    std::optional<uint64_t> rkey;
  };
  struct WriteJob {
    DomainAddress dst;
    WriteOp op;
  };
  struct GroupJob {
    std::vector<DomainAddress> addrs;  // one per target of op.dsts
    GroupWriteOp op;
  };
  struct SendJob {
    DomainAddress dst;
    LocalBuffer buf;
  };
  struct Op {
    TransferId id;
    std::chrono::steady_clock::time_point ready_at;
    std::variant<WriteJob, GroupJob, SendJob> job;
  };
  // One copy of a write: local source, remote destination, its target and its immediate.
  struct Piece {
    uint64_t src;
    uint64_t len;
    uint64_t dst;
    uint64_t rkey;
    const DomainAddress* target;
  };

  LoopbackDomain(Info info, std::shared_ptr<ImmCountMap> imm_counts);
  FabricResult<uint64_t> register_mr(const MemoryRegion& region, bool remote);
  void enqueue(TransferId id, std::variant<WriteJob, GroupJob, SendJob> job);
  // False when the operation must wait (a send finding no posted receive).
  bool execute(Op& op);
  std::optional<FabricLibError> run_pieces(const std::vector<Piece>& pieces, std::optional<uint32_t> imm);
  // Copies the pieces unless a source lies outside its registration; queues the write's entry.
  void finish_write(TransferId id, bool local_ok, const std::vector<Piece>& pieces, std::optional<uint32_t> imm);
  bool local_covers(uint64_t desc, uint64_t addr, uint64_t len) const;

  Info info_;
  std::shared_ptr<ImmCountMap> imm_counts_;
  std::shared_ptr<LoopbackFabric::Inbox> inbox_;
  DomainAddress address_;
  std::unordered_map<uint64_t, Mr> mrs_;         // by start address
  std::unordered_map<uint64_t, uint64_t> lkeys_;  // local key -> start address
  uint64_t next_lkey_ = 1;
  std::unordered_map<PeerGroupHandle, std::vector<DomainAddress>> peer_groups_;
  std::deque<Op> ops_;
  std::deque<LoopbackFabric::Inbox::PostedRecv> recvs_to_post_;
  std::deque<DomainCompletionEntry> completions_;
  std::vector<uint32_t> imms_;  // immediates taken from the inbox in one pass
};

}  // namespace fabric_lib::loopback
