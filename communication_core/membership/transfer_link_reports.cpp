// The member's transfer-link reports, their etcd writer and the shared P2P link reader.
#include "communication_core/membership/transfer_link_reports.h"

#include "communication_core/membership/cluster_manager.h"
#include "communication_core/membership/membership_log.h"

namespace communication_core::membership {

namespace {

ClusterError cluster_error(transfer::TransferLinkError e) {
  using Kind = transfer::TransferLinkError::Kind;
  return e.kind == Kind::MemberSync ? ClusterError::member_sync(std::move(e.message))
                                    : ClusterError::unreachable(std::move(e.message));
}

std::expected<void, ClusterError> to_cluster_result(std::expected<void, transfer::TransferLinkError> r) {
  if (!r) return std::unexpected(cluster_error(std::move(r).error()));
  return {};
}

}  // namespace

TransferLinkReports::TransferLinkReports(ClusterManager& cm, const std::string& cluster_name)
    : TransferLinkReports(cm, cluster_name, transfer::transfer_link_writer_queue()) {}

TransferLinkReports::TransferLinkReports(ClusterManager& cm, const std::string& cluster_name, WriterQueue queue)
    : cm_(cm),
      p2p_prefix_(transfer::transfer_link_p2p_prefix(cluster_name)),
      te_prefix_(transfer::transfer_link_te_prefix(cluster_name)),
      writer_(std::move(queue.first)),
      writer_rx_(std::move(queue.second)) {}

transfer::TransferLinkEtcdWriterHandle TransferLinkReports::writer() const {
  std::lock_guard lock(mu_);
  return writer_;
}

transfer::TransferLinkP2pSnapshotSource TransferLinkReports::p2p_snapshot_source() const {
  std::lock_guard lock(mu_);
  if (!p2p_source_) p2p_source_.emplace(cm_.etcd_client(), p2p_prefix_);
  return *p2p_source_;
}

std::expected<void, ClusterError> TransferLinkReports::try_report_p2p(std::string from, std::string to,
                                                                      const transfer::TransferLinkRecord& record) const {
  return to_cluster_result(writer().try_report_p2p(std::move(from), std::move(to), record));
}

std::expected<void, ClusterError> TransferLinkReports::try_report_te(std::string from, std::string to,
                                                                     const transfer::TransferLinkRecord& record) const {
  return to_cluster_result(writer().try_report_te(std::move(from), std::move(to), record));
}

std::expected<void, ClusterError> TransferLinkReports::try_report_engine_route(
    std::string from, std::string to, const transfer::TransferLinkRecord& record) const {
  VARNOK_TRY_VOID(try_report_p2p(from, to, record));
  return try_report_te(std::move(from), std::move(to), record);
}

std::expected<void, ClusterError> TransferLinkReports::start(int64_t lease) {
  std::lock_guard lock(mu_);
  if (task_) return {};
  if (lease == 0) return std::unexpected(ClusterError::operation_failed("Lease ID is not set"));
  if (!writer_rx_) {
    // The previous writer was stopped; a rejoin gets a fresh queue.
    auto [writer, rx] = transfer::transfer_link_writer_queue();
    writer_ = std::move(writer);
    writer_rx_.emplace(std::move(rx));
  }
  // The writer must not keep the manager alive: it ends when the manager's sending end goes.
  transfer::TransferLinkWriterTaskArgs args{
      .rx = std::move(*writer_rx_),
      .etcd_client = [weak = cm_.weak_from_this(), fallback = cm_.etcd_client()] {
        auto self = weak.lock();
        return self ? self->etcd_client() : fallback;
      },
      .p2p_prefix = p2p_prefix_,
      .te_prefix = te_prefix_,
      .lease_id = lease,
      .wait_shutdown = [waiter = cm_.view().register_shutdown_waiter()] { return waiter.wait(); },
  };
  writer_rx_.reset();
  task_ = cm_.spawn_task("transfer_link_etcd_writer", transfer::run_transfer_link_etcd_writer(std::move(args)));
  return {};
}

void TransferLinkReports::stop() {
  std::lock_guard lock(mu_);
  auto task = std::exchange(task_, std::nullopt);
  if (!task) return;
  task->abort();
  VARNOK_INFO(kLogTarget, "Stopped transfer link writer task");
}

}  // namespace communication_core::membership
