// The transfer-link etcd writer: producers (tier manager, transfer engine client, the C
// interface) offer link reports to a bounded queue without ever waiting; one writer task puts
// them into etcd under the member's lease. A put that fails is kept (latest value per key) and
// retried with a doubling, capped back-off, so a transient etcd error does not leave a stale
// record behind until the link next changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>

#include "communication_core/transfer/transfer_link_error.h"
#include "communication_core/transfer/transfer_link_record.h"
#include "varnok_framework/channel.h"
#include "varnok_framework/etcd/client.h"

namespace communication_core::transfer {

inline constexpr size_t kTransferLinkWriterQueueCapacity = 4096;

// One queued write; owns its strings.
struct TransferLinkEtcdWrite {
  std::string from;
  std::string to;
  std::string value;  // already rendered
  TransferLinkKeyKind kind = TransferLinkKeyKind::P2p;
};

// The sending side of the writer queue. Copies share the queue; safe from any thread.
class TransferLinkEtcdWriterHandle {
 public:
  explicit TransferLinkEtcdWriterHandle(varnok_framework::Sender<TransferLinkEtcdWrite> tx)
      : tx_(std::move(tx)) {}

  // Never wait. A report about the member itself succeeds and queues nothing; a full or closed
  // queue drops the report and fails with Unreachable.
  std::expected<void, TransferLinkError> try_report_p2p(std::string from, std::string to,
                                                        const TransferLinkRecord& record) const;
  std::expected<void, TransferLinkError> try_report_te(std::string from, std::string to,
                                                       const TransferLinkRecord& record) const;

 private:
  std::expected<void, TransferLinkError> offer(TransferLinkEtcdWrite write) const;
  varnok_framework::Sender<TransferLinkEtcdWrite> tx_;
};

// The queue: its handle and the receiving side that the writer task takes.
std::pair<TransferLinkEtcdWriterHandle, varnok_framework::Receiver<TransferLinkEtcdWrite>>
transfer_link_writer_queue(size_t capacity = kTransferLinkWriterQueueCapacity);

struct TransferLinkWriterTaskArgs {
  varnok_framework::Receiver<TransferLinkEtcdWrite> rx;
  // A fresh copy of the current etcd client for every put, so a replaced client is used next.
  std::function<varnok_framework::etcd::Client()> etcd_client;
  std::string p2p_prefix;
  std::string te_prefix;
  int64_t lease_id = 0;
  // Completes once the process's shutdown has begun.
  std::function<varnok_framework::Task<void>()> wait_shutdown;
  std::chrono::milliseconds retry_min{200};
  std::chrono::milliseconds retry_max{5000};
};

// The body of "transfer_link_etcd_writer". Writes in queue order; ends at shutdown or when every
// sender is gone (writes still queued or waiting for a retry are then dropped).
varnok_framework::Task<void> run_transfer_link_etcd_writer(TransferLinkWriterTaskArgs args);

}  // namespace communication_core::transfer
