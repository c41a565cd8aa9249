#include "communication_core/transfer/transfer_link_writer.h"

#include <map>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "communication_core/transfer/transfer_log.h"
#include "varnok_framework/runtime.h"

namespace communication_core::transfer {

using namespace boost::asio::experimental::awaitable_operators;
using varnok_framework::Task;

std::expected<void, TransferLinkError> TransferLinkEtcdWriterHandle::try_report_p2p(
    std::string from, std::string to, const TransferLinkRecord& record) const {
  if (from == to) return {};
  return offer({std::move(from), std::move(to), to_etcd_p2p_value(record), TransferLinkKeyKind::P2p});
}

std::expected<void, TransferLinkError> TransferLinkEtcdWriterHandle::try_report_te(
    std::string from, std::string to, const TransferLinkRecord& record) const {
  if (from == to) return {};
  return offer({std::move(from), std::move(to), to_etcd_te_value(record), TransferLinkKeyKind::Te});
}

std::expected<void, TransferLinkError> TransferLinkEtcdWriterHandle::offer(
    TransferLinkEtcdWrite write) const {
  auto sent = tx_.try_send(std::move(write));
  if (sent) return {};
  using Kind = varnok_framework::TrySendError<TransferLinkEtcdWrite>::Kind;
  return std::unexpected(TransferLinkError::unreachable(
      fmt::format("transfer_link writer queue send failed: {}",
                  sent.error().kind == Kind::Full ? "no available capacity" : "channel closed")));
}

std::pair<TransferLinkEtcdWriterHandle, varnok_framework::Receiver<TransferLinkEtcdWrite>>
transfer_link_writer_queue(size_t capacity) {
  auto [tx, rx] = varnok_framework::mpsc_bounded<TransferLinkEtcdWrite>(capacity);
  return {TransferLinkEtcdWriterHandle(std::move(tx)), std::move(rx)};
}

namespace {

// Puts one key under the lease; true on success, a warning otherwise.
Task<bool> put_link(const TransferLinkWriterTaskArgs& args, std::string key, std::string value) {
  const varnok_framework::etcd::Client client = args.etcd_client();
  auto options = varnok_framework::etcd::PutOptions().with_lease(args.lease_id);
  auto put = co_await client.put(key, std::move(value), std::move(options));
  if (put) co_return true;
  VARNOK_EVENT(Level::Warn, kTransferLogTarget,
               VARNOK_FIELDS(kv("err", fmt::format("{}", put.error())), kv("key", key)),
               "transfer_link_etcd_writer: etcd put failed");
  co_return false;
}

}  // namespace

Task<void> run_transfer_link_etcd_writer(TransferLinkWriterTaskArgs args) {
  using Clock = std::chrono::steady_clock;
  // Writes whose put failed, by key; a newer write of a key replaces its older value.
  std::map<std::string, std::string> retry;
  std::chrono::milliseconds backoff = args.retry_min;
  Clock::time_point retry_at{};

  for (;;) {
    std::variant<std::monostate, std::optional<TransferLinkEtcdWrite>, std::monostate> next;
    if (retry.empty()) {
      auto got = co_await (args.wait_shutdown() || args.rx.recv());
      if (got.index() == 0) co_return;
      next.emplace<1>(std::move(std::get<1>(got)));
    } else {
      const auto wait = std::max(Clock::duration::zero(), retry_at - Clock::now());
      next = co_await (args.wait_shutdown() || args.rx.recv() || varnok_framework::sleep_for(wait));
      if (next.index() == 0) co_return;
    }

    if (next.index() == 1) {
      auto& item = std::get<1>(next);
      if (!item) co_return;  // every sender is gone
      const std::string& prefix =
          item->kind == TransferLinkKeyKind::P2p ? args.p2p_prefix : args.te_prefix;
      std::string key = transfer_link_key(prefix, item->from, item->to);
      const bool written = co_await put_link(args, key, item->value);
      if (written) {
        retry.erase(key);
      } else {
        if (retry.empty()) retry_at = Clock::now() + backoff;
        retry.insert_or_assign(std::move(key), std::move(item->value));
      }
      continue;
    }

    // Retry every kept write once, in key order.
    bool all_ok = true;
    for (auto it = retry.begin(); it != retry.end();) {
      const bool written = co_await put_link(args, it->first, it->second);
      if (written) {
        it = retry.erase(it);
      } else {
        all_ok = false;
        ++it;
      }
    }
    backoff = all_ok ? args.retry_min : std::min(backoff * 2, args.retry_max);
    retry_at = Clock::now() + backoff;
  }
}

}  // namespace communication_core::transfer
