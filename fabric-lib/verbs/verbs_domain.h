// VerbsDomain: the RDMA domain over one port of one libibverbs device. Each remote domain becomes
// a peer with two RC queue pairs (messages and one-sided writes), brought up by a handshake over
// the domain's UD queue pair; operations for a peer whose handshake is still running wait in
// order and go out once it completes. A handshake is sent again until answered, a bounded number
// of times; a peer that never answers fails what waits for it. A handshake from a domain this one
// did not contact is accepted only when the caller knows that domain (KnownPeers).
//
// Owned by one worker thread; nothing in it is locked. Needs an RDMA device: on a host without
// one, device discovery finds nothing to open.
#pragma once

#include <infiniband/verbs.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "fabric-lib/interface.h"
#include "fabric-lib/utils/object_pool.h"
#include "fabric-lib/verbs/verbs_address.h"
#include "fabric-lib/verbs/verbs_completion.h"
#include "fabric-lib/verbs/verbs_devinfo.h"
#include "fabric-lib/verbs/verbs_write_iter.h"

namespace fabric_lib::verbs {

inline constexpr uint32_t kMsgPsn = 123;
inline constexpr uint32_t kRmaPsn = 456;
inline constexpr size_t kUdBufferSize = 4096;
inline constexpr size_t kGrhSize = 40;

class UDQueuePair {
 public:
  static FabricResult<UDQueuePair> create(ibv_cq* cq, ibv_pd* pd, const Gid& gid, uint16_t lid, uint32_t qkey,
                                          uint32_t depth);
  FabricResult<void> ud_reset_to_init(uint16_t pkey_index, uint8_t port);
  FabricResult<void> ud_init_to_rtr();
  FabricResult<void> ud_rtr_to_rts();

  ibv_qp* qp = nullptr;
  VerbsUDAddress address;
};

struct SendOp {
  uint64_t src_ptr;
  uint64_t length;
  uint32_t local_key;
};
using OutboundOp = std::variant<WriteOp, SendOp>;

class VerbsDomain {
 public:
  using Info = VerbsDeviceInfo;

  static FabricResult<std::unique_ptr<VerbsDomain>> open(Info info, std::shared_ptr<ImmCountMap> imm_counts,
                                                         std::shared_ptr<const KnownPeers> known_peers);
  ~VerbsDomain();
  VerbsDomain(const VerbsDomain&) = delete;
  VerbsDomain& operator=(const VerbsDomain&) = delete;

  DomainAddress address() const { return address_; }
  uint64_t link_speed() const { return link_speed_; }
  std::string name() const { return name_; }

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
  struct QpInfo {
    ibv_qp* qp = nullptr;
    uint32_t qp_num = 0;
    uint32_t psn = 0;
  };
  // A group write without a group handle waiting for the peers it had to contact; every waiting
  // peer lists it.
  struct PendingGroupWriteOp {
    std::vector<ibv_qp*> qps;
    std::optional<GroupWriteOp> op;
    std::unordered_set<ibv_qp*> waiting;
    TransferId transfer_id = 0;
    bool failed = false;
  };
  enum class PeerState { Connecting, Connected, Failed };
  struct Peer {
    PeerState state = PeerState::Connecting;
    ibv_ah* ah = nullptr;
    QpInfo msg, rma;
    VerbsUDAddress ud_addr;
    std::vector<std::pair<TransferId, OutboundOp>> pending_ops;
    std::vector<std::shared_ptr<PendingGroupWriteOp>> pending_group_writes;
    HandshakeRetry retry;
    uint32_t replies_left = HandshakeRetry::kAttempts;  // answers to repeated handshakes
  };
  struct ConnectingPeerGroup {
    std::vector<ibv_qp*> qps;
    std::vector<std::pair<TransferId, GroupWriteOp>> pending_writes;
    std::unordered_set<ibv_qp*> waiting;
  };
  struct PendingRecv {
    uint64_t addr;
    uint64_t len;
    uint32_t lkey;
    TransferId id;
  };
  struct PendingSend {
    ibv_qp* qp;
    uint64_t addr;
    uint64_t len;
    uint32_t lkey;
    TransferId id;
  };

  VerbsDomain() = default;
  FabricResult<void> post_init();
  FabricResult<uint64_t> register_mr(const MemoryRegion& region, bool allow_remote);
  FabricResult<Peer*> create_peer(const DomainAddress& address);
  FabricResult<void> connect_peer(Peer& peer);
  void handle_peer_handshake(const ibv_wc& wc);
  void bring_up(Peer& peer, const PeerHandshakeInfo& info, const DomainAddress& address);
  // Contacts `address` if it is not a peer yet (or contacts a failed one again).
  FabricResult<Peer*> contact(const DomainAddress& address);
  void submit_outbound_op(TransferId id, const DomainAddress& dst, OutboundOp op);
  void do_submit_outbound_op(Peer& peer, TransferId id, OutboundOp op);
  void do_submit_group_write(TransferId id, QpList qps, GroupWriteOp op);
  void start_write(WriteOpContext* ctx);
  void handle_cqe(const ibv_wc& wc);
  void complete_write(WriteOpContext* ctx, bool success, const ibv_wc* wc);
  void release(WriteOpContext* ctx);
  // 0 or the error of the post.
  int post_ud_recv(uint64_t buffer);
  int post_imm_recv();
  // After a handled receive: post it again; a failure is logged (the buffer returns to the pool).
  void repost_ud_recv(uint64_t buffer);
  void replace_imm_recv();
  void retry_handshakes();
  void fail_peer(const DomainAddress& address, Peer& peer);
  void queue_error(TransferId id, FabricLibError e) { completions_.push_back(entry::Error{std::move(e), id}); }

  std::string name_;
  ibv_context* context_ = nullptr;
  ibv_td* td_ = nullptr;
  ibv_pd* pd_ = nullptr;
  ibv_pd* parent_ = nullptr;
  ibv_cq* cq_ = nullptr;
  ibv_srq* msg_srq_ = nullptr;
  ibv_srq* imm_srq_ = nullptr;
  UDQueuePair ud_qp_;
  DomainAddress address_;
  std::unordered_map<DomainAddress, Peer, DomainAddressHash> peers_;
  std::unordered_map<uint32_t, QpKind> qp_kinds_;
  std::unordered_map<ibv_qp*, DomainAddress> rma_owner_;
  std::unordered_map<PeerGroupHandle, ConnectingPeerGroup> connecting_peer_groups_;
  std::unordered_map<PeerGroupHandle, QpList> peer_groups_;
  std::unordered_map<uint64_t, ibv_mr*> mrs_;
  std::shared_ptr<ImmCountMap> imm_counts_;
  std::shared_ptr<const KnownPeers> known_peers_;
  Gid gid_{};
  uint16_t lid_ = 0;
  uint8_t port_num_ = 1;
  uint8_t gid_index_ = 0;
  ibv_mtu active_mtu_ = IBV_MTU_1024;
  bool is_infiniband_ = false;
  uint64_t link_speed_ = 0;
  VerbsBootstrapProfile profile_ = kStandardProfile;
  std::optional<MemlockLimits> memlock_;
  std::unique_ptr<MemoryPool> ud_buffers_;
  uint32_t ud_buffer_lkey_ = 0;
  std::optional<ObjectPool<WriteOpContext>> contexts_;
  std::optional<ObjectPool<WorkRequestBlock>> blocks_;
  std::deque<PendingRecv> recv_queue_;
  std::deque<PendingSend> send_queue_;
  std::deque<WriteOpContext*> pending_writes_;
  std::deque<DomainCompletionEntry> completions_;
  size_t connecting_peers_ = 0;
};

}  // namespace fabric_lib::verbs
