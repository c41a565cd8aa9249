#include "fabric-lib/verbs/verbs_completion.h"

namespace fabric_lib::verbs {

const VerbsBootstrapProfile& choose_profile(std::optional<MemlockLimits> limits) {
  constexpr uint64_t kSmall = 65537;
  if (!limits) return kStandardProfile;
  if (limits->soft < kSmall || limits->hard < kSmall) return kConstrainedProfile;
  return kStandardProfile;
}

CqeAction classify_cqe(const ibv_wc& wc, QpKind kind) {
  const bool ok = wc.status == IBV_WC_SUCCESS;
  if (kind == QpKind::Ud) {
    if (!ok) return CqeAction::UdFailed;
    if (wc.opcode == IBV_WC_RECV) return CqeAction::UdRecv;
    if (wc.opcode == IBV_WC_SEND) return CqeAction::UdSend;
    return CqeAction::UdUnhandled;
  }
  if (ok) {
    switch (wc.opcode) {
      case IBV_WC_SEND: return CqeAction::Send;
      case IBV_WC_RDMA_WRITE: return CqeAction::WriteDone;
      case IBV_WC_RECV: return CqeAction::Recv;
      case IBV_WC_RECV_RDMA_WITH_IMM: return CqeAction::RecvImm;
      default: return CqeAction::Unhandled;
    }
  }
  switch (kind) {
    case QpKind::Msg: return CqeAction::FailedSendRecv;
    case QpKind::Rma: return wc.wr_id != 0 ? CqeAction::FailedWrite : CqeAction::FailedImmRecv;
    default: return CqeAction::FailedOther;
  }
}

}  // namespace fabric_lib::verbs
