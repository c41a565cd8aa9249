// Transfer-link reports of the module: the text forms a link state has in etcd read back into the
// contract's record, and the bounded writer queue whose task forwards each report, one at a time
// and in order, to the library's cluster manager (which stores it). Reports are best effort: a
// malformed value is forwarded as the unknown state, a failed forward is dropped.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "varnok_davad_closed_sdk/closed_runtime.h"
#include "varnok_framework/channel.h"

namespace varnok_davad::cluster {

namespace cr = varnok_davad_contract::closed_runtime;

struct TransferLinkEtcdWrite {
  std::string source_node_id;
  std::string target_node_id;
  std::string value;  // the TE form when is_te, else the P2P form
  bool is_te = false;
};

inline constexpr std::size_t kTransferLinkWriterCapacity = 4096;

// The sending end of the writer queue; the writer task ends once the last copy is gone and the
// queue is drained.
class TransferLinkEtcdWriterHandle {
 public:
  explicit TransferLinkEtcdWriterHandle(varnok_framework::Sender<TransferLinkEtcdWrite> tx) : tx_(std::move(tx)) {}
  // Queues without waiting; false when the queue is full.
  bool try_report(TransferLinkEtcdWrite write) const { return tx_.try_send(std::move(write)).has_value(); }

 private:
  varnok_framework::Sender<TransferLinkEtcdWrite> tx_;
};

// Starts the writer task for `handle` on the current runtime, detached.
TransferLinkEtcdWriterHandle make_runtime_transfer_link_writer(cr::ClosedRuntimeHandle handle);

// The P2P form is read by varnok_davad_contract::transfer_link::parse_p2p_link_value.
// Never fails: an unreadable value is the unknown (P2P) or unset (TE) state.
cr::TransferLinkRecord parse_transfer_link_record_for_kind(bool is_te, std::string_view value);

}  // namespace varnok_davad::cluster
