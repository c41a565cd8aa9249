#include "fabric-lib/verbs/verbs_domain.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "varnok_framework/overloaded.h"
#include "varnok_util/log/log.h"

namespace fabric_lib::verbs {

using varnok_framework::Overloaded;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "fabric_lib::verbs::verbs_domain";

std::optional<MemlockLimits> read_memlock() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_MEMLOCK, &lim) != 0) return std::nullopt;
  return MemlockLimits{lim.rlim_cur, lim.rlim_max};
}

FabricResult<void> modify(ibv_qp* qp, ibv_qp_attr& attr, int mask, std::string_view context) {
  if (int rc = ::ibv_modify_qp(qp, &attr, mask); rc != 0) return std::unexpected(FabricLibError::verbs(context, rc));
  return {};
}

}  // namespace

FabricResult<UDQueuePair> UDQueuePair::create(ibv_cq* cq, ibv_pd* pd, const Gid& gid, uint16_t lid, uint32_t qkey,
                                              uint32_t depth) {
  ibv_qp_init_attr attr{};
  attr.send_cq = cq;
  attr.recv_cq = cq;
  attr.cap.max_send_wr = depth;
  attr.cap.max_recv_wr = depth;
  attr.cap.max_send_sge = 1;
  attr.cap.max_recv_sge = 1;
  attr.qp_type = IBV_QPT_UD;
  attr.sq_sig_all = 0;
  ibv_qp* qp = ::ibv_create_qp(pd, &attr);
  if (qp == nullptr) return std::unexpected(FabricLibError::verbs("ibv_create_qp: UD", errno));
  UDQueuePair ud;
  ud.qp = qp;
  ud.address = VerbsUDAddress{gid, lid, qp->qp_num, qkey};
  return ud;
}

FabricResult<void> UDQueuePair::ud_reset_to_init(uint16_t pkey_index, uint8_t port) {
  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_INIT;
  attr.pkey_index = pkey_index;
  attr.port_num = port;
  attr.qkey = address.qkey;
  return modify(qp, attr, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_QKEY, "ibv_modify_qp: ud_reset_to_init");
}

FabricResult<void> UDQueuePair::ud_init_to_rtr() {
  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_RTR;
  return modify(qp, attr, IBV_QP_STATE, "ibv_modify_qp: ud_init_to_rtr");
}

FabricResult<void> UDQueuePair::ud_rtr_to_rts() {
  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_RTS;
  attr.sq_psn = 0;
  return modify(qp, attr, IBV_QP_STATE | IBV_QP_SQ_PSN, "ibv_modify_qp: ud_rtr_to_rts");
}

FabricResult<std::unique_ptr<VerbsDomain>> VerbsDomain::open(Info info, std::shared_ptr<ImmCountMap> imm_counts,
                                                             std::shared_ptr<const KnownPeers> known_peers) {
  std::unique_ptr<VerbsDomain> d(new VerbsDomain());
  d->name_ = info.name();
  d->imm_counts_ = std::move(imm_counts);
  d->known_peers_ = std::move(known_peers);
  d->port_num_ = info.port();
  d->gid_index_ = info.gid_index();
  VARNOK_EVENT(Level::Debug, kTarget, VARNOK_FIELDS(kv("domain", d->name_)), "VerbsDomain::open");

  d->memlock_ = read_memlock();
  d->profile_ = choose_profile(d->memlock_);
  if (d->memlock_) {
    VARNOK_EVENT(Level::Debug, kTarget,
                 VARNOK_FIELDS(kv("domain", d->name_), kv("bootstrap_profile", d->profile_.name),
                               kv("memlock_soft", d->memlock_->soft), kv("memlock_hard", d->memlock_->hard)),
                 "selected verbs bootstrap profile");
  } else {
    VARNOK_EVENT(Level::Debug, kTarget, VARNOK_FIELDS(kv("domain", d->name_), kv("bootstrap_profile", d->profile_.name)),
                 "selected verbs bootstrap profile without memlock snapshot");
  }
  const auto& p = d->profile_;
  auto warn_enomem = [&](std::string_view call) {
    if (errno != ENOMEM) return;
    if (d->memlock_) {
      VARNOK_EVENT(Level::Warn, kTarget,
                   VARNOK_FIELDS(kv("domain", d->name_), kv("bootstrap_profile", p.name),
                                 kv("memlock_soft", d->memlock_->soft), kv("memlock_hard", d->memlock_->hard)),
                   "{} failed with ENOMEM; constrained memlock/container capabilities are likely blocking verbs startup",
                   call);
    } else {
      VARNOK_EVENT(Level::Warn, kTarget, VARNOK_FIELDS(kv("domain", d->name_), kv("bootstrap_profile", p.name)),
                   "{} failed with ENOMEM; memlock snapshot unavailable", call);
    }
  };

  d->context_ = ::ibv_open_device(info.device());
  if (d->context_ == nullptr) return std::unexpected(FabricLibError::verbs("ibv_open_device", errno));
  ibv_port_attr port_attr{};
  if (int rc = ::ibv_query_port(d->context_, d->port_num_, &port_attr); rc != 0) {
    return std::unexpected(FabricLibError::verbs("ibv_query_port_wrap", rc));
  }
  d->lid_ = port_attr.lid;
  d->active_mtu_ = port_attr.active_mtu;
  d->is_infiniband_ = port_attr.link_layer == IBV_LINK_LAYER_INFINIBAND;
  ibv_gid gid{};
  if (int rc = ::ibv_query_gid(d->context_, d->port_num_, d->gid_index_, &gid); rc != 0) {
    return std::unexpected(FabricLibError::verbs("ibv_query_gid", rc));
  }
  std::memcpy(d->gid_.data(), gid.raw, 16);

  ibv_td_init_attr td_attr{};
  d->td_ = ::ibv_alloc_td(d->context_, &td_attr);
  if (d->td_ == nullptr) return std::unexpected(FabricLibError::verbs("ibv_alloc_td", errno));
  d->pd_ = ::ibv_alloc_pd(d->context_);
  if (d->pd_ == nullptr) return std::unexpected(FabricLibError::verbs("ibv_alloc_pd", errno));
  ibv_parent_domain_init_attr parent_attr{};
  parent_attr.pd = d->pd_;
  parent_attr.td = d->td_;
  d->parent_ = ::ibv_alloc_parent_domain(d->context_, &parent_attr);
  if (d->parent_ == nullptr) return std::unexpected(FabricLibError::verbs("ibv_alloc_parent_domain", errno));

  d->cq_ = ::ibv_create_cq(d->context_, static_cast<int>(p.cq_depth), nullptr, nullptr, 0);
  if (d->cq_ == nullptr) {
    warn_enomem("ibv_create_cq");
    return std::unexpected(FabricLibError::verbs("ibv_create_cq", errno));
  }
  for (ibv_srq** srq : {&d->msg_srq_, &d->imm_srq_}) {
    ibv_srq_init_attr attr{};
    attr.attr.max_wr = static_cast<uint32_t>(p.max_ops);
    attr.attr.max_sge = 1;
    *srq = ::ibv_create_srq(d->parent_, &attr);
    if (*srq == nullptr) {
      warn_enomem("ibv_create_srq");
      return std::unexpected(FabricLibError::verbs("ibv_create_srq", errno));
    }
  }
  auto ud = UDQueuePair::create(d->cq_, d->parent_, d->gid_, d->lid_, kSystemQkey, static_cast<uint32_t>(p.max_ops));
  if (!ud) return std::unexpected(std::move(ud).error());
  d->ud_qp_ = *ud;
  d->qp_kinds_[d->ud_qp_.qp->qp_num] = QpKind::Ud;
  if (auto r = d->ud_qp_.ud_reset_to_init(0, d->port_num_); !r) return std::unexpected(std::move(r).error());
  if (auto r = d->ud_qp_.ud_init_to_rtr(); !r) return std::unexpected(std::move(r).error());
  if (auto r = d->ud_qp_.ud_rtr_to_rts(); !r) return std::unexpected(std::move(r).error());
  const auto raw = d->ud_qp_.address.to_raw();
  d->address_ = DomainAddress::copy_from(std::span<const uint8_t>(raw));

  d->ud_buffers_ = std::make_unique<MemoryPool>(kUdBufferSize, p.num_ud_recvs + p.max_ud_sends);
  d->link_speed_ = info.link_speed();
  d->contexts_.emplace(ObjectPool<WriteOpContext>::with_chunk_size(p.max_ops));
  d->blocks_.emplace(ObjectPool<WorkRequestBlock>::with_chunk_size(p.max_ops));
  if (auto r = d->post_init(); !r) return std::unexpected(std::move(r).error());
  return d;
}

FabricResult<void> VerbsDomain::post_init() {
  // Handshake buffers are only ever received into and sent from: local access is enough.
  MemoryRegion area{ud_buffers_->base(), ud_buffers_->total_bytes(), HostDevice{}, std::nullopt};
  if (auto r = register_mr(area, false); !r) return std::unexpected(std::move(r).error());
  auto lkey = get_mem_desc(area.ptr);
  if (!lkey) return std::unexpected(std::move(lkey).error());
  ud_buffer_lkey_ = static_cast<uint32_t>(*lkey);
  for (uint64_t i = 0; i < profile_.num_ud_recvs; ++i) {
    if (int rc = post_ud_recv(*ud_buffers_->take()); rc != 0) {
      return std::unexpected(FabricLibError::verbs("ibv_post_recv: UD RECV", rc));
    }
  }
  for (uint64_t i = 0; i < profile_.num_imm_recvs; ++i) {
    if (int rc = post_imm_recv(); rc != 0) return std::unexpected(FabricLibError::verbs("ibv_post_srq_recv: IMM RECV", rc));
  }
  return {};
}

int VerbsDomain::post_ud_recv(uint64_t buffer) {
  ibv_sge sge{buffer, static_cast<uint32_t>(kUdBufferSize), ud_buffer_lkey_};
  ibv_recv_wr wr{};
  wr.wr_id = buffer;
  wr.sg_list = &sge;
  wr.num_sge = 1;
  ibv_recv_wr* bad = nullptr;
  return ::ibv_post_recv(ud_qp_.qp, &wr, &bad);
}

int VerbsDomain::post_imm_recv() {
  ibv_recv_wr wr{};
  ibv_recv_wr* bad = nullptr;
  return ::ibv_post_srq_recv(imm_srq_, &wr, &bad);
}

VerbsDomain::~VerbsDomain() {
  VARNOK_EVENT(Level::Debug, kTarget, VARNOK_FIELDS(kv("domain", name_)), "VerbsDomain::drop");
  for (auto& [start, mr] : mrs_) ::ibv_dereg_mr(mr);
  for (auto& [addr, peer] : peers_) {
    if (peer.msg.qp) ::ibv_destroy_qp(peer.msg.qp);
    if (peer.rma.qp) ::ibv_destroy_qp(peer.rma.qp);
    if (peer.ah) ::ibv_destroy_ah(peer.ah);
  }
  if (ud_qp_.qp) ::ibv_destroy_qp(ud_qp_.qp);
  if (imm_srq_) ::ibv_destroy_srq(imm_srq_);
  if (msg_srq_) ::ibv_destroy_srq(msg_srq_);
  if (cq_) ::ibv_destroy_cq(cq_);
  if (parent_) ::ibv_dealloc_pd(parent_);
  if (pd_) ::ibv_dealloc_pd(pd_);
  if (td_) ::ibv_dealloc_td(td_);
  if (context_) ::ibv_close_device(context_);
}

FabricResult<uint64_t> VerbsDomain::register_mr(const MemoryRegion& region, bool allow_remote) {
  if (auto it = mrs_.find(region.ptr); it != mrs_.end()) return it->second->rkey;
  int access = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_RELAXED_ORDERING;
  if (allow_remote) access |= IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
  const bool dmabuf = region.dmabuf_fd.has_value();
  ibv_mr* mr = dmabuf ? ::ibv_reg_dmabuf_mr(parent_, 0, region.len, region.ptr, *region.dmabuf_fd, access)
                      : ::ibv_reg_mr(parent_, reinterpret_cast<void*>(region.ptr), region.len, access);
  const std::string_view op = dmabuf ? "ibv_reg_dmabuf_mr" : "ibv_reg_mr";
  if (mr == nullptr) {
    const int err = errno;
    if (err == ENOMEM) {
      auto limits = read_memlock();
      if (limits) {
        VARNOK_EVENT(Level::Warn, kTarget,
                     VARNOK_FIELDS(kv("op", op), kv("region_len", region.len), kv("allow_remote", allow_remote),
                                   kv("max_ops", profile_.max_ops), kv("num_imm_recvs", profile_.num_imm_recvs),
                                   kv("num_ud_recvs", profile_.num_ud_recvs), kv("memlock_soft", limits->soft),
                                   kv("memlock_hard", limits->hard)),
                     "verbs memory registration failed with ENOMEM; bootstrap footprint exceeds container memlock");
      } else {
        VARNOK_EVENT(Level::Warn, kTarget,
                     VARNOK_FIELDS(kv("op", op), kv("region_len", region.len), kv("allow_remote", allow_remote),
                                   kv("max_ops", profile_.max_ops), kv("num_imm_recvs", profile_.num_imm_recvs),
                                   kv("num_ud_recvs", profile_.num_ud_recvs)),
                     "verbs memory registration failed with ENOMEM; memlock snapshot unavailable");
      }
    }
    return std::unexpected(FabricLibError::verbs(op, err));
  }
  mrs_.emplace(region.ptr, mr);
  return mr->rkey;
}

FabricResult<void> VerbsDomain::register_mr_local(const MemoryRegion& region) {
  auto r = register_mr(region, false);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

FabricResult<MemoryRegionRemoteKey> VerbsDomain::register_mr_allow_remote(const MemoryRegion& region) {
  return register_mr(region, true);
}

void VerbsDomain::unregister_mr(MemoryRegionHandle handle) {
  auto it = mrs_.find(handle);
  if (it == mrs_.end()) return;
  ::ibv_dereg_mr(it->second);
  mrs_.erase(it);
}

FabricResult<uint64_t> VerbsDomain::get_mem_desc(MemoryRegionHandle handle) const {
  auto it = mrs_.find(handle);
  if (it == mrs_.end()) return std::unexpected(FabricLibError::custom(kLocalMrNotFound));
  return it->second->lkey;
}

FabricResult<VerbsDomain::Peer*> VerbsDomain::create_peer(const DomainAddress& address) {
  auto ud = VerbsUDAddress::from_raw(address.bytes());
  if (!ud) return std::unexpected(FabricLibError::custom("Invalid peer address"));
  Peer peer;
  peer.ud_addr = *ud;
  auto make_qp = [&](ibv_srq* srq, uint32_t psn, QpInfo& out) -> FabricResult<void> {
    ibv_qp_init_attr attr{};
    attr.send_cq = cq_;
    attr.recv_cq = cq_;
    attr.srq = srq;
    attr.cap.max_send_wr = static_cast<uint32_t>(profile_.max_ops);
    attr.cap.max_send_sge = 1;
    attr.qp_type = IBV_QPT_RC;
    ibv_qp* qp = ::ibv_create_qp(parent_, &attr);
    if (qp == nullptr) return std::unexpected(FabricLibError::verbs("ibv_create_qp", errno));
    out = QpInfo{qp, qp->qp_num, psn};
    return {};
  };
  auto cleanup = [&] {
    if (peer.msg.qp) ::ibv_destroy_qp(peer.msg.qp);
    if (peer.rma.qp) ::ibv_destroy_qp(peer.rma.qp);
  };
  if (auto r = make_qp(msg_srq_, kMsgPsn, peer.msg); !r) return std::unexpected(std::move(r).error());
  if (auto r = make_qp(imm_srq_, kRmaPsn, peer.rma); !r) {
    cleanup();
    return std::unexpected(std::move(r).error());
  }
  ibv_ah_attr ah{};
  std::memcpy(ah.grh.dgid.raw, ud->gid.data(), 16);
  ah.grh.sgid_index = gid_index_;
  ah.grh.hop_limit = 64;
  ah.dlid = ud->lid;
  ah.is_global = is_infiniband_ ? 0 : 1;
  ah.port_num = port_num_;
  peer.ah = ::ibv_create_ah(parent_, &ah);
  if (peer.ah == nullptr) {
    const int err = errno;
    cleanup();
    return std::unexpected(FabricLibError::verbs("ibv_create_ah", err));
  }
  qp_kinds_[peer.msg.qp_num] = QpKind::Msg;
  qp_kinds_[peer.rma.qp_num] = QpKind::Rma;
  rma_owner_.emplace(peer.rma.qp, address);
  ++connecting_peers_;
  return &peers_.insert_or_assign(address, std::move(peer)).first->second;
}

FabricResult<void> VerbsDomain::connect_peer(Peer& peer) {
  VARNOK_EVENT(Level::Debug, kTarget, VARNOK_FIELDS(kv("domain", name_), kv("peer.ud_addr", peer.ud_addr.debug_string())),
               "connect_peer");
  auto buffer = ud_buffers_->take();
  if (!buffer) return std::unexpected(FabricLibError::custom("Failed to allocate UD message buffer"));
  PeerHandshakeInfo info{ud_qp_.address, lid_, gid_, peer.msg.qp_num, peer.msg.psn, peer.rma.qp_num, peer.rma.psn};
  const auto bytes = info.serialize();
  VARNOK_EVENT(Level::Debug, kTarget,
               VARNOK_FIELDS(kv("domain", name_), kv("peer_ud_addr", peer.ud_addr.debug_string()),
                             kv("msg", info.ud_addr.debug_string())),
               "ud_send");
  if (bytes.size() > kUdBufferSize) {
    ud_buffers_->put_back(*buffer);
    return std::unexpected(FabricLibError::custom("Failed to serialize UD message"));
  }
  std::memcpy(reinterpret_cast<void*>(*buffer), bytes.data(), bytes.size());
  ibv_sge sge{*buffer, static_cast<uint32_t>(bytes.size()), ud_buffer_lkey_};
  ibv_send_wr wr{};
  wr.wr_id = *buffer;
  wr.sg_list = &sge;
  wr.num_sge = 1;
  wr.opcode = IBV_WR_SEND;
  wr.send_flags = IBV_SEND_SIGNALED;
  wr.wr.ud.ah = peer.ah;
  wr.wr.ud.remote_qpn = peer.ud_addr.qp_num;
  wr.wr.ud.remote_qkey = peer.ud_addr.qkey;
  ibv_send_wr* bad = nullptr;
  if (int rc = ::ibv_post_send(ud_qp_.qp, &wr, &bad); rc != 0) {
    ud_buffers_->put_back(*buffer);
    return std::unexpected(FabricLibError::verbs("ibv_post_send: UD SEND", rc));
  }
  peer.retry.on_sent(Clock::now());
  return {};
}

FabricResult<VerbsDomain::Peer*> VerbsDomain::contact(const DomainAddress& address) {
  auto it = peers_.find(address);
  Peer* peer = nullptr;
  if (it == peers_.end()) {
    auto created = create_peer(address);
    if (!created) return created;
    peer = *created;
  } else if (it->second.state == PeerState::Failed) {
    peer = &it->second;
    peer->state = PeerState::Connecting;
    peer->retry = HandshakeRetry{};
    ++connecting_peers_;
  } else {
    return &it->second;
  }
  if (auto r = connect_peer(*peer); !r) return std::unexpected(std::move(r).error());
  return peer;
}

void VerbsDomain::handle_peer_handshake(const ibv_wc& wc) {
  if (wc.byte_len < kGrhSize) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(wc.wr_id) + kGrhSize;
  auto info = PeerHandshakeInfo::deserialize(std::span<const uint8_t>(bytes, wc.byte_len - kGrhSize));
  if (!info) {
    VARNOK_EVENT(Level::Warn, kTarget, VARNOK_FIELDS(kv("domain", name_)), "Dropped an undecodable handshake");
    return;
  }
  VARNOK_EVENT(Level::Debug, kTarget, VARNOK_FIELDS(kv("domain", name_), kv("info", info->ud_addr.debug_string())),
               "handle_peer_handshake");
  if (wc.src_qp != info->ud_addr.qp_num) {
    VARNOK_EVENT(Level::Warn, kTarget, VARNOK_FIELDS(kv("domain", name_), kv("src_qp", wc.src_qp)),
                 "Dropped a handshake whose sender is not the queue pair it announces");
    return;
  }
  const auto raw = info->ud_addr.to_raw();
  const DomainAddress address = DomainAddress::copy_from(std::span<const uint8_t>(raw));
  auto it = peers_.find(address);
  if (it != peers_.end() && it->second.state == PeerState::Connected) {
    // The sender is still waiting for our answer (ours was lost): answer again, a bounded
    // number of times and at most every half interval.
    Peer& peer = it->second;
    if (peer.replies_left > 0 && peer.retry.due(Clock::now() - HandshakeRetry::kInterval / 2)) {
      --peer.replies_left;
      (void)connect_peer(peer);
    }
    return;
  }
  if (it == peers_.end()) {
    if (!known_peers_ || !known_peers_->contains(address)) {
      VARNOK_EVENT(Level::Warn, kTarget, VARNOK_FIELDS(kv("domain", name_), kv("peer_addr", address.to_string())),
                   "Refused a handshake from a domain that is not a known cluster member");
      return;
    }
    auto created = create_peer(address);
    if (!created) {
      VARNOK_EVENT(Level::Warn, kTarget, VARNOK_FIELDS(kv("domain", name_), kv("error", created.error().to_string())),
                   "Failed to answer a handshake");
      return;
    }
    if (auto r = connect_peer(**created); !r) {
      VARNOK_EVENT(Level::Warn, kTarget, VARNOK_FIELDS(kv("domain", name_), kv("error", r.error().to_string())),
                   "Failed to answer a handshake");
    }
    it = peers_.find(address);
  } else if (it->second.state == PeerState::Failed) {
    it->second.state = PeerState::Connecting;
    ++connecting_peers_;
  }
  bring_up(it->second, *info, address);
}

void VerbsDomain::bring_up(Peer& peer, const PeerHandshakeInfo& info, const DomainAddress& address) {
  auto fail = [&](const FabricLibError& e) {
    VARNOK_EVENT(Level::Warn, kTarget, VARNOK_FIELDS(kv("domain", name_), kv("error", e.to_string())),
                 "Failed to bring up the queue pairs of a peer");
  };
  for (QpInfo* q : {&peer.msg, &peer.rma}) {
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_INIT;
    attr.qp_access_flags = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
    attr.pkey_index = 0;
    attr.port_num = port_num_;
    auto r = modify(q->qp, attr, IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT,
                    "ibv_modify_qp: rc_reset_to_init");
    if (!r) return fail(r.error());
  }
  for (QpInfo* q : {&peer.msg, &peer.rma}) {
    const bool is_msg = q == &peer.msg;
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_RTR;
    attr.path_mtu = active_mtu_;
    attr.dest_qp_num = is_msg ? info.msg_qp_num : info.rma_qp_num;
    attr.rq_psn = is_msg ? info.msg_psn : info.rma_psn;
    attr.max_dest_rd_atomic = 1;
    attr.min_rnr_timer = 12;
    attr.ah_attr.port_num = port_num_;
    if (is_infiniband_) {
      attr.ah_attr.dlid = info.lid;
    } else {
      attr.ah_attr.is_global = 1;
      std::memcpy(attr.ah_attr.grh.dgid.raw, info.gid.data(), 16);
      attr.ah_attr.grh.sgid_index = gid_index_;
      attr.ah_attr.grh.hop_limit = 64;
    }
    auto r = modify(q->qp, attr,
                    IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
                        IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER,
                    "ibv_modify_qp: rc_init_to_rtr");
    if (!r) return fail(r.error());
  }
  for (QpInfo* q : {&peer.msg, &peer.rma}) {
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_RTS;
    attr.timeout = 14;
    attr.retry_cnt = 7;
    attr.rnr_retry = 7;
    attr.max_rd_atomic = 1;
    attr.sq_psn = q == &peer.msg ? info.msg_psn : info.rma_psn;
    auto r = modify(q->qp, attr,
                    IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN |
                        IBV_QP_MAX_QP_RD_ATOMIC,
                    "ibv_modify_qp: rc_rtr_to_rts");
    if (!r) return fail(r.error());
  }
  VARNOK_EVENT(Level::Debug, kTarget, VARNOK_FIELDS(kv("domain", name_), kv("peer_addr", address.to_string())),
               "RC handshake completed");
  peer.state = PeerState::Connected;
  --connecting_peers_;
  auto ops = std::move(peer.pending_ops);
  auto group_writes = std::move(peer.pending_group_writes);
  peer.pending_ops.clear();
  peer.pending_group_writes.clear();
  for (auto& [id, op] : ops) do_submit_outbound_op(peer, id, std::move(op));
  ibv_qp* rma = peer.rma.qp;
  for (auto it = connecting_peer_groups_.begin(); it != connecting_peer_groups_.end();) {
    it->second.waiting.erase(rma);
    if (!it->second.waiting.empty()) {
      ++it;
      continue;
    }
    auto qps = std::make_shared<const std::vector<ibv_qp*>>(std::move(it->second.qps));
    auto writes = std::move(it->second.pending_writes);
    peer_groups_.emplace(it->first, qps);
    it = connecting_peer_groups_.erase(it);
    for (auto& [id, op] : writes) do_submit_group_write(id, qps, std::move(op));
  }
  for (auto& pending : group_writes) {
    pending->waiting.erase(rma);
    if (pending->waiting.empty() && !pending->failed && pending->op) {
      do_submit_group_write(pending->transfer_id, std::make_shared<const std::vector<ibv_qp*>>(pending->qps),
                            std::move(*pending->op));
      pending->op.reset();
    }
  }
}

void VerbsDomain::fail_peer(const DomainAddress& address, Peer& peer) {
  VARNOK_EVENT(Level::Warn, kTarget, VARNOK_FIELDS(kv("domain", name_), kv("peer_addr", address.to_string())),
               "A peer did not answer its handshake; the operations waiting for it fail");
  peer.state = PeerState::Failed;
  --connecting_peers_;
  const auto reason = [&] {
    return FabricLibError::domain("Failed to create peer: " + address.to_string() +
                                  ". Reason: the peer did not answer the handshake");
  };
  for (auto& [id, op] : peer.pending_ops) queue_error(id, reason());
  peer.pending_ops.clear();
  for (auto& pending : peer.pending_group_writes) {
    if (!pending->failed) {
      pending->failed = true;
      pending->op.reset();
      queue_error(pending->transfer_id, reason());
    }
  }
  peer.pending_group_writes.clear();
  for (auto& [handle, group] : connecting_peer_groups_) {
    if (!group.waiting.contains(peer.rma.qp)) continue;
    for (auto& [id, op] : group.pending_writes) queue_error(id, reason());
    group.pending_writes.clear();
  }
}

void VerbsDomain::retry_handshakes() {
  const auto now = Clock::now();
  for (auto& [address, peer] : peers_) {
    if (peer.state != PeerState::Connecting || !peer.retry.due(now)) continue;
    if (peer.retry.exhausted()) {
      fail_peer(address, peer);
      continue;
    }
    (void)connect_peer(peer);  // no free buffer: tried again on a later pass
  }
}

FabricResult<void> VerbsDomain::add_peer_group(PeerGroupHandle handle, std::vector<DomainAddress> addresses) {
  if (connecting_peer_groups_.contains(handle) || peer_groups_.contains(handle)) return {};
  ConnectingPeerGroup group;
  for (const auto& a : addresses) {
    const bool known = peers_.contains(a) && peers_.at(a).state == PeerState::Connected;
    auto peer = contact(a);
    if (!peer) return std::unexpected(std::move(peer).error());
    group.qps.push_back((*peer)->rma.qp);
    if (!known) group.waiting.insert((*peer)->rma.qp);
  }
  if (group.waiting.empty()) {
    peer_groups_.emplace(handle, std::make_shared<const std::vector<ibv_qp*>>(std::move(group.qps)));
  } else {
    connecting_peer_groups_.emplace(handle, std::move(group));
  }
  return {};
}

void VerbsDomain::submit_write(TransferId id, const DomainAddress& dst, WriteOp op) {
  submit_outbound_op(id, dst, std::move(op));
}

void VerbsDomain::submit_send(TransferId id, const DomainAddress& dst, LocalBuffer buf) {
  submit_outbound_op(id, dst, SendOp{buf.addr, buf.len, static_cast<uint32_t>(buf.desc)});
}

void VerbsDomain::submit_recv(TransferId id, LocalBuffer buf) {
  recv_queue_.push_back({buf.addr, buf.len, static_cast<uint32_t>(buf.desc), id});
}

void VerbsDomain::submit_outbound_op(TransferId id, const DomainAddress& dst, OutboundOp op) {
  auto it = peers_.find(dst);
  if (it != peers_.end() && it->second.state == PeerState::Connected) return do_submit_outbound_op(it->second, id, std::move(op));
  if (it != peers_.end() && it->second.state == PeerState::Connecting) {
    it->second.pending_ops.emplace_back(id, std::move(op));
    return;
  }
  auto peer = contact(dst);
  if (!peer) {
    // The operation fails now and is not kept: it must not also go out after a later handshake.
    queue_error(id, FabricLibError::domain("Failed to create peer: " + dst.to_string() +
                                           ". Reason: " + peer.error().to_string()));
    return;
  }
  (*peer)->pending_ops.emplace_back(id, std::move(op));
}

void VerbsDomain::do_submit_outbound_op(Peer& peer, TransferId id, OutboundOp op) {
  if (auto* send = std::get_if<SendOp>(&op)) {
    send_queue_.push_back({peer.msg.qp, send->src_ptr, send->length, send->local_key, id});
    return;
  }
  WorkRequestBlock* block = blocks_->alloc_uninit();
  WriteOpContext* ctx = contexts_->alloc_uninit();
  const uint64_t wr_id = reinterpret_cast<uint64_t>(ctx);
  auto& write = std::get<WriteOp>(op);
  std::construct_at(ctx, std::visit(Overloaded{
                                        [&](const PagedWriteOp& p) {
                                          return WriteOpContext{PagedWriteOpIter(p, peer.rma.qp, *block, wr_id), block, id,
                                                                WriteProgress{p.page_indices_end - p.page_indices_beg}};
                                        },
                                        [&](const SingleWriteOp& s) {
                                          return WriteOpContext{SingleWriteOpIter(s, peer.rma.qp, *block, wr_id), block, id,
                                                                WriteProgress{1}};
                                        },
                                        [&](const ImmWriteOp& i) {
                                          return WriteOpContext{SingleWriteOpIter(i, peer.rma.qp, *block, wr_id), block, id,
                                                                WriteProgress{1}};
                                        },
                                    },
                                    write));
  start_write(ctx);
}

void VerbsDomain::submit_group_write(TransferId id, std::optional<PeerGroupHandle> group, GroupWriteOp op) {
  if (group) {
    if (auto c = connecting_peer_groups_.find(*group); c != connecting_peer_groups_.end()) {
      // A member that gave up its handshake is contacted again for the new write.
      for (ibv_qp* qp : c->second.waiting) {
        if (auto owner = rma_owner_.find(qp); owner != rma_owner_.end()) (void)contact(owner->second);
      }
      c->second.pending_writes.emplace_back(id, std::move(op));
    } else if (auto g = peer_groups_.find(*group); g != peer_groups_.end()) {
      do_submit_group_write(id, g->second, std::move(op));
    } else {
      queue_error(id, FabricLibError::custom(kPeerGroupNotFound));
    }
    return;
  }
  std::vector<ibv_qp*> qps;
  std::shared_ptr<PendingGroupWriteOp> pending;
  std::vector<Peer*> waiting_peers;
  for (const ScatterTarget& t : *op.dsts) {
    const DomainAddress& address = t.dst_mr.addr_rkey_list[op.addr_idx].first;
    auto it = peers_.find(address);
    const bool connected = it != peers_.end() && it->second.state == PeerState::Connected;
    auto peer = connected ? FabricResult<Peer*>(&it->second) : contact(address);
    if (!peer) {
      // Withdraw the write from the peers contacted for it so far; they stay peers.
      for (Peer* p : waiting_peers) std::erase(p->pending_group_writes, pending);
      queue_error(id, FabricLibError::domain("Failed to create peer: " + address.to_string() +
                                             ". Reason: " + peer.error().to_string()));
      return;
    }
    qps.push_back((*peer)->rma.qp);
    if (!connected) {
      if (!pending) pending = std::make_shared<PendingGroupWriteOp>();
      if (pending->waiting.insert((*peer)->rma.qp).second) {
        (*peer)->pending_group_writes.push_back(pending);
        waiting_peers.push_back(*peer);
      }
    }
  }
  if (!pending) return do_submit_group_write(id, std::make_shared<const std::vector<ibv_qp*>>(std::move(qps)), std::move(op));
  pending->qps = std::move(qps);
  pending->op = std::move(op);
  pending->transfer_id = id;
}

void VerbsDomain::do_submit_group_write(TransferId id, QpList qps, GroupWriteOp op) {
  WorkRequestBlock* block = blocks_->alloc_uninit();
  WriteOpContext* ctx = contexts_->alloc_uninit();
  const uint64_t total = op.dst_end - op.dst_beg;
  std::construct_at(ctx, WriteOpContext{ScatterWriteOpIter(op, std::move(qps), *block, reinterpret_cast<uint64_t>(ctx)),
                                        block, id, WriteProgress{total}});
  start_write(ctx);
}

void VerbsDomain::start_write(WriteOpContext* ctx) {
  int rc = 0;
  switch (progress_write(*ctx, ::ibv_post_send, &rc)) {
    case PostOutcome::AllPosted: break;
    case PostOutcome::QueueFull:
      ctx->progress.queued = true;
      pending_writes_.push_back(ctx);
      break;
    case PostOutcome::Failed:
      queue_error(ctx->transfer_id, FabricLibError::verbs("ibv_post_send", rc));
      if (ctx->progress.releasable()) release(ctx);
      break;
  }
}

void VerbsDomain::release(WriteOpContext* ctx) {
  blocks_->free_and_drop(ctx->block);
  contexts_->free_and_drop(ctx);
}

void VerbsDomain::complete_write(WriteOpContext* ctx, bool success, const ibv_wc* wc) {
  const bool already_failed = ctx->progress.failed;
  const auto out = ctx->progress.on_completion(success);
  if (out.report_transfer) completions_.push_back(entry::Transfer{ctx->transfer_id});
  if (out.report_error) {
    const std::string status = ::ibv_wc_status_str(wc->status);
    VARNOK_EVENT(Level::Warn, kTarget,
                 VARNOK_FIELDS(kv("domain", name_), kv("wr_id", wc->wr_id), kv("status", status),
                               kv("opcode", static_cast<int>(wc->opcode))),
                 "Encountered RDMA op error. Send DomainCompletionEntry::Error to the caller.");
    queue_error(ctx->transfer_id, FabricLibError::verbs_completion(status));
  } else if (!success && already_failed) {
    VARNOK_EVENT(Level::Error, kTarget,
                 VARNOK_FIELDS(kv("domain", name_), kv("wr_id", wc->wr_id), kv("status", static_cast<int>(wc->status)),
                               kv("msg", ::ibv_wc_status_str(wc->status))),
                 "Unhandled RDMA op error.");
  }
  if (out.release) release(ctx);
}

void VerbsDomain::repost_ud_recv(uint64_t buffer) {
  if (int rc = post_ud_recv(buffer); rc != 0) {
    VARNOK_EVENT(Level::Error, kTarget, VARNOK_FIELDS(kv("domain", name_), kv("rc", rc)),
                 "Failed to post a UD receive again; its buffer returns to the pool");
    ud_buffers_->put_back(buffer);
  }
}

void VerbsDomain::replace_imm_recv() {
  if (int rc = post_imm_recv(); rc != 0) {
    VARNOK_EVENT(Level::Error, kTarget, VARNOK_FIELDS(kv("domain", name_), kv("rc", rc)),
                 "Failed to post an immediate-data receive");
  }
}

void VerbsDomain::handle_cqe(const ibv_wc& wc) {
  auto kind_it = qp_kinds_.find(wc.qp_num);
  const QpKind kind = kind_it == qp_kinds_.end() ? QpKind::Unknown : kind_it->second;
  auto report = [&](TransferId id) {
    const std::string status = ::ibv_wc_status_str(wc.status);
    VARNOK_EVENT(Level::Warn, kTarget,
                 VARNOK_FIELDS(kv("domain", name_), kv("wr_id", wc.wr_id), kv("status", status),
                               kv("opcode", static_cast<int>(wc.opcode))),
                 "Encountered RDMA op error. Send DomainCompletionEntry::Error to the caller.");
    queue_error(id, FabricLibError::verbs_completion(status));
  };
  switch (classify_cqe(wc, kind)) {
    case CqeAction::UdRecv:
      handle_peer_handshake(wc);
      repost_ud_recv(wc.wr_id);
      break;
    case CqeAction::UdSend:
      VARNOK_EVENT(Level::Debug, kTarget, VARNOK_FIELDS(kv("domain", name_), kv("wr_id", wc.wr_id)), "UD SEND completed");
      ud_buffers_->put_back(wc.wr_id);
      break;
    case CqeAction::UdUnhandled:
      VARNOK_EVENT(Level::Warn, kTarget,
                   VARNOK_FIELDS(kv("domain", name_), kv("wr_id", wc.wr_id), kv("status", static_cast<int>(wc.status)),
                                 kv("opcode", static_cast<int>(wc.opcode))),
                   "Unhandled UD completion event.");
      break;
    case CqeAction::UdFailed:
      // A failed handshake send returns its buffer; a failed receive is posted again.
      if (wc.opcode == IBV_WC_SEND) {
        ud_buffers_->put_back(wc.wr_id);
      } else {
        repost_ud_recv(wc.wr_id);
      }
      break;
    case CqeAction::Send: completions_.push_back(entry::Send{wc.wr_id}); break;
    case CqeAction::WriteDone:
      if (wc.wr_id != 0) complete_write(reinterpret_cast<WriteOpContext*>(wc.wr_id), true, &wc);
      break;
    case CqeAction::Recv: completions_.push_back(entry::Recv{wc.wr_id, wc.byte_len}); break;
    case CqeAction::RecvImm: {
      replace_imm_recv();
      const uint32_t imm = ntohl(wc.imm_data);
      switch (imm_counts_->inc(imm)) {
        case ImmCountOutcome::NotRegistered: completions_.push_back(entry::ImmData{imm}); break;
        case ImmCountOutcome::TargetReached: completions_.push_back(entry::ImmCount{imm}); break;
        case ImmCountOutcome::Counted: break;
      }
      break;
    }
    case CqeAction::Unhandled:
      VARNOK_EVENT(Level::Warn, kTarget,
                   VARNOK_FIELDS(kv("domain", name_), kv("wr_id", wc.wr_id), kv("status", static_cast<int>(wc.status)),
                                 kv("opcode", static_cast<int>(wc.opcode))),
                   "Unhandled RDMA completion event.");
      break;
    case CqeAction::FailedSendRecv: report(wc.wr_id); break;
    case CqeAction::FailedWrite: complete_write(reinterpret_cast<WriteOpContext*>(wc.wr_id), false, &wc); break;
    case CqeAction::FailedImmRecv:
      replace_imm_recv();
      [[fallthrough]];
    case CqeAction::FailedOther:
      VARNOK_EVENT(Level::Error, kTarget,
                   VARNOK_FIELDS(kv("domain", name_), kv("wr_id", wc.wr_id), kv("status", static_cast<int>(wc.status)),
                                 kv("msg", ::ibv_wc_status_str(wc.status))),
                   "Unhandled RDMA op error.");
      break;
  }
}

void VerbsDomain::poll_progress() {
  ibv_wc wcs[16];
  for (;;) {
    const int n = ::ibv_poll_cq(cq_, 16, wcs);
    if (n < 0) {
      VARNOK_EVENT(Level::Error, kTarget, VARNOK_FIELDS(kv("domain", name_), kv("rc", n)), "ibv_poll_cq failed");
      break;
    }
    if (n == 0) break;
    for (int i = 0; i < n; ++i) handle_cqe(wcs[i]);
  }
  while (!recv_queue_.empty()) {
    const PendingRecv& r = recv_queue_.front();
    ibv_sge sge{r.addr, static_cast<uint32_t>(r.len), r.lkey};
    ibv_recv_wr wr{};
    wr.wr_id = r.id;
    wr.sg_list = &sge;
    wr.num_sge = 1;
    ibv_recv_wr* bad = nullptr;
    const int rc = ::ibv_post_srq_recv(msg_srq_, &wr, &bad);
    if (rc == ENOMEM) break;
    if (rc != 0) queue_error(r.id, FabricLibError::verbs("ibv_post_srq_recv", rc));
    recv_queue_.pop_front();
  }
  while (!send_queue_.empty()) {
    const PendingSend& s = send_queue_.front();
    ibv_sge sge{s.addr, static_cast<uint32_t>(s.len), s.lkey};
    ibv_send_wr wr{};
    wr.wr_id = s.id;
    wr.sg_list = &sge;
    wr.num_sge = 1;
    wr.opcode = IBV_WR_SEND;
    wr.send_flags = IBV_SEND_SIGNALED;
    ibv_send_wr* bad = nullptr;
    const int rc = ::ibv_post_send(s.qp, &wr, &bad);
    if (rc == ENOMEM) break;
    if (rc != 0) queue_error(s.id, FabricLibError::verbs("ibv_post_send", rc));
    send_queue_.pop_front();
  }
  while (!pending_writes_.empty()) {
    WriteOpContext* ctx = pending_writes_.front();
    if (!ctx->progress.failed) {
      int rc = 0;
      const auto outcome = progress_write(*ctx, ::ibv_post_send, &rc);
      if (outcome == PostOutcome::QueueFull) break;
      if (outcome == PostOutcome::Failed) queue_error(ctx->transfer_id, FabricLibError::verbs("ibv_post_send", rc));
    }
    ctx->progress.queued = false;
    pending_writes_.pop_front();
    if (ctx->progress.releasable()) release(ctx);
  }
  if (connecting_peers_ > 0) retry_handshakes();
}

std::optional<DomainCompletionEntry> VerbsDomain::get_completion() {
  if (completions_.empty()) return std::nullopt;
  DomainCompletionEntry e = std::move(completions_.front());
  completions_.pop_front();
  return e;
}

}  // namespace fabric_lib::verbs
