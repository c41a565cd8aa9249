// EfaDomain: the RDMA domain over one EFA domain of libfabric: a fabric, a domain, a completion
// queue, an address vector and one reliable-datagram endpoint. Sends and receives are queued when
// submitted and posted by poll_progress; a write posts its first message at once and the rest
// from progress. A post the provider refuses for lack of resources stays queued and is retried.
// Owned by one worker thread; nothing in it is locked. Needs an EFA device.
#pragma once

#include <rdma/fabric.h>
#include <rdma/fi_domain.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fabric-lib/efa/efa_devinfo.h"
#include "fabric-lib/efa/efa_write_iter.h"
#include "fabric-lib/interface.h"
#include "fabric-lib/utils/object_pool.h"

namespace fabric_lib::efa {

class EfaDomain {
 public:
  using Info = EfaDomainInfo;

  static FabricResult<std::unique_ptr<EfaDomain>> open(Info info, std::shared_ptr<ImmCountMap> imm_counts,
                                                       std::shared_ptr<const KnownPeers> known_peers);
  ~EfaDomain();
  EfaDomain(const EfaDomain&) = delete;
  EfaDomain& operator=(const EfaDomain&) = delete;

  DomainAddress address() const { return address_; }
  uint64_t link_speed() const { return info_.link_speed(); }
  std::string name() const { return info_.name(); }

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
  struct PendingRecv {
    uint64_t addr;
    uint64_t len;
    uint64_t desc;
    TransferId id;
  };
  struct PendingSend {
    uint64_t addr;
    uint64_t len;
    uint64_t desc;
    TransferId id;
    fi_addr_t dst;
  };

  explicit EfaDomain(Info info) : info_(std::move(info)) {}
  FabricResult<uint64_t> register_mr(const MemoryRegion& region, bool remote);
  FabricResult<fi_addr_t> get_or_add_remote_addr(const DomainAddress& address);
  void start_write(WriteOpContext* ctx);
  // Posts up to `limit` messages; false when messages are left.
  bool progress_rdma_write_op_context(WriteOpContext* ctx, size_t limit);
  void release(WriteOpContext* ctx);
  void write_completed(WriteOpContext* ctx, const fi_cq_err_entry* err);
  void poll_cq();
  void queue_error(TransferId id, FabricLibError e) { completions_.push_back(entry::Error{std::move(e), id}); }

  Info info_;
  fid_fabric* fabric_ = nullptr;
  fid_domain* domain_ = nullptr;
  fid_ep* ep_ = nullptr;
  fid_cq* cq_ = nullptr;
  fid_av* av_ = nullptr;
  DomainAddress address_;
  std::unordered_map<DomainAddress, fi_addr_t, DomainAddressHash> remote_addrs_;
  std::unordered_map<PeerGroupHandle, AddrList> peer_groups_;
  std::unordered_map<uint64_t, fid_mr*> mrs_;
  std::shared_ptr<ImmCountMap> imm_counts_;
  std::optional<ObjectPool<WriteOpContext>> contexts_;
  std::optional<ObjectPool<MessageBuffer>> buffers_;
  std::deque<PendingRecv> recvs_;
  std::deque<PendingSend> sends_;
  std::deque<WriteOpContext*> pending_writes_;
  std::deque<DomainCompletionEntry> completions_;
};

}  // namespace fabric_lib::efa
