#include "varnok_davad/transfer_link.h"

#include <fmt/format.h>

#include "varnok_davad_closed_sdk_consumer/typed_calls.h"
#include "varnok_framework/text.h"
#include "varnok_framework/runtime.h"

namespace varnok_davad::cluster {

namespace {

using varnok_framework::trim_unicode;
using varnok_framework::Task;

// Calls `piece` with each trimmed, non-empty "+"-separated piece until it returns false.
template <class F>
void for_each_piece(std::string_view text, F&& piece) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t plus = text.find('+', pos);
    const std::size_t end = plus == std::string_view::npos ? text.size() : plus;
    const std::string_view token = trim_unicode(text.substr(pos, end - pos));
    pos = end + 1;
    if (!token.empty() && !piece(token)) return;
  }
}

cr::TransferLinkTeState parse_te_value(std::string_view value) {
  bool fallback = false;
  bool unreadable = false;
  std::optional<std::string_view> state;
  for_each_piece(trim_unicode(value), [&](std::string_view token) {
    if (token == "fallback") {
      fallback = true;
    } else if (token == "closed" || token == "p2p_mode") {
      state = token;
    } else {
      unreadable = true;
      return false;
    }
    return true;
  });
  if (unreadable || !state) return cr::TransferLinkTeState::None;
  if (*state == "closed") return fallback ? cr::TransferLinkTeState::ClosedWithFallback : cr::TransferLinkTeState::Closed;
  return fallback ? cr::TransferLinkTeState::None : cr::TransferLinkTeState::P2pMode;
}

Task<void> run_transfer_link_writer(cr::ClosedRuntimeHandle handle,
                                    varnok_framework::Receiver<TransferLinkEtcdWrite> rx) {
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) co_return;
    const cr::TransferLinkRecord record = parse_transfer_link_record_for_kind(next->is_te, next->value);
    cr::ClosedRuntimeClusterManagerCall call;
    if (next->is_te) {
      call = cr::cmc::ReportTransferLinkTe{std::move(next->source_node_id), std::move(next->target_node_id), record};
    } else {
      call = cr::cmc::ReportTransferLinkP2p{std::move(next->source_node_id), std::move(next->target_node_id), record};
    }
    // Best effort: the outcome of a report is not used.
    auto reported = co_await varnok_davad_closed_sdk_consumer::cluster_manager_call(handle, std::move(call));
    (void)reported;
  }
}

}  // namespace

TransferLinkEtcdWriterHandle make_runtime_transfer_link_writer(cr::ClosedRuntimeHandle handle) {
  auto [tx, rx] = varnok_framework::mpsc_bounded<TransferLinkEtcdWrite>(kTransferLinkWriterCapacity);
  varnok_framework::spawn(run_transfer_link_writer(handle, std::move(rx)));
  return TransferLinkEtcdWriterHandle(std::move(tx));
}

cr::TransferLinkRecord parse_transfer_link_record_for_kind(bool is_te, std::string_view value) {
  cr::TransferLinkRecord record;
  if (is_te) {
    record.te = parse_te_value(value);
    return record;
  }
  if (auto p2p = varnok_davad_contract::transfer_link::parse_p2p_link_value(value)) {
    record.p2p = p2p->state;
    record.transport = p2p->transport;
  }
  return record;
}

}  // namespace varnok_davad::cluster
