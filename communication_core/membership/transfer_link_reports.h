// The member's transfer-link records: the bounded queue of link reports and its etcd writer task
// ("transfer_link_etcd_writer", bound to the member's lease), and the one reader of the cluster's
// P2P link records the node shares.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "communication_core/membership/membership_types.h"
#include "communication_core/transfer/transfer_link_p2p_snapshot.h"
#include "communication_core/transfer/transfer_link_record.h"
#include "communication_core/transfer/transfer_link_writer.h"

namespace communication_core::membership {

class TransferLinkReports {
 public:
  explicit TransferLinkReports(ClusterManager& cm, const std::string& cluster_name);

  // The reports never wait; a report between equal ids is accepted and dropped.
  std::expected<void, ClusterError> try_report_p2p(std::string from, std::string to,
                                                   const transfer::TransferLinkRecord& record) const;
  std::expected<void, ClusterError> try_report_te(std::string from, std::string to,
                                                  const transfer::TransferLinkRecord& record) const;
  // The pair as a P2P link, then (only when that was queued) as a transfer-engine link.
  std::expected<void, ClusterError> try_report_engine_route(std::string from, std::string to,
                                                            const transfer::TransferLinkRecord& record) const;
  // The queue's sending end, for producers that report directly (tier manager, engine client).
  transfer::TransferLinkEtcdWriterHandle writer() const;
  // One reader per manager, made on first use with the current etcd client, so every caller shares
  // one load and one watch task.
  transfer::TransferLinkP2pSnapshotSource p2p_snapshot_source() const;

  // Starts the writer once under the member's lease; a stopped writer restarts with a fresh queue.
  std::expected<void, ClusterError> start(int64_t lease);
  void stop();

 private:
  using WriterQueue =
      std::pair<transfer::TransferLinkEtcdWriterHandle, varnok_framework::Receiver<transfer::TransferLinkEtcdWrite>>;
  TransferLinkReports(ClusterManager& cm, const std::string& cluster_name, WriterQueue queue);

  ClusterManager& cm_;
  const std::string p2p_prefix_;
  const std::string te_prefix_;
  mutable std::mutex mu_;
  transfer::TransferLinkEtcdWriterHandle writer_;
  std::optional<varnok_framework::Receiver<transfer::TransferLinkEtcdWrite>> writer_rx_;
  std::optional<SpawnedTask> task_;
  mutable std::optional<transfer::TransferLinkP2pSnapshotSource> p2p_source_;
};

}  // namespace communication_core::membership
