// The transfer engine's surroundings inside the library. ClosedSdkTransferEngineCluster is the
// library's cluster manager as the engine uses it. ClosedSdkTransferEngineRuntimeContext spawns
// the engine's named tasks, attaches the engine to the node's P2P module, and forwards everything
// that touches the host's local segment memory to the host's transfer-engine open-runtime
// callback, one encoded request per operation. A lease the host grants is held in the library as
// a ClosedSdkLocalSegmentGuard, which gives it back when dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "communication_core/transfer_engine/engine_runtime.h"
#include "varnok_davad_closed_sdk/core_p2p_module.h"

namespace varnok_davad_closed_sdk {

namespace te = communication_core::transfer_engine;

// Holds the module weakly: the module keeps the engine's control object for its whole life, so a
// strong reference back would keep both alive after the engine is dropped. The registry keeps the
// module while an engine is bound to it; once it is gone every read comes back empty.
class ClosedSdkTransferEngineCluster final : public te::TransferEngineCluster {
 public:
  explicit ClosedSdkTransferEngineCluster(std::weak_ptr<CoreNodeP2pModule> module) : module_(std::move(module)) {}

  te::ClusterMember get_self_info() const override;
  std::optional<te::ClusterMember> get_member_info_cached(const std::string& id) const override;
  varnok_framework::BroadcastReceiver<te::ClusterEvent> listen() override;
  std::string member_ext_prefix() const override;
  Task<std::expected<std::string, std::string>> wait_accessible_self_ip_for_current_start_time() override;
  Task<std::expected<void, std::string>> publish_self_transfer_ready(std::uint64_t backend_epoch) override;
  Task<std::expected<std::optional<te::TransferReadyInfo>, std::string>> fetch_transfer_ready_for_member(
      std::string peer_id) override;
  void set_self_rdma_transfer_engine_runtime(std::uint64_t consecutive_start_failures,
                                             te::MemberRdmaTransferEngineState state) override;
  Task<std::expected<void, std::string>> set_self_transfer_backend_epoch(std::uint64_t epoch) override;
  Task<std::expected<void, std::string>> clear_self_transfer_backend_epoch() override;
  std::expected<void, std::string> try_report_transfer_engine_link(std::string from, std::string to,
                                                                   std::uint8_t code) override;
  std::shared_ptr<communication_core::ObserveHandle> observe_handle() const override;

 private:
  std::shared_ptr<communication_core::membership::ClusterManager> membership() const;

  std::weak_ptr<CoreNodeP2pModule> module_;
};

// What every runtime context of one engine shares: the library's runtime, the node's P2P module
// (weakly, as above), the cluster manager, and the engine's named tasks (joined when the engine is
// dropped).
class TransferEngineSystemRuntimeContext {
 public:
  TransferEngineSystemRuntimeContext(std::shared_ptr<varnok_framework::Runtime> runtime,
                                     std::weak_ptr<CoreNodeP2pModule> module);

  const std::shared_ptr<varnok_framework::Runtime>& runtime() const { return runtime_; }
  // The node's module once it has started, while it lives; null otherwise.
  std::shared_ptr<communication_core::P2pModule> started_node_module() const;
  ClosedSdkTransferEngineCluster& cluster() { return cluster_; }
  void spawn(std::string name, Task<void> task);
  // Waits (bounded) for every named task, aborting those that do not end.
  Task<void> join_tasks();

 private:
  std::shared_ptr<varnok_framework::Runtime> runtime_;
  std::weak_ptr<CoreNodeP2pModule> module_;
  ClosedSdkTransferEngineCluster cluster_;
  std::mutex mu_;
  std::vector<std::pair<std::string, varnok_framework::JoinHandle<void>>> tasks_;
};

// One lease the host granted; the only owner of its handle in the library.
class ClosedSdkLocalSegmentGuard final : public te::LocalSegmentGuard {
 public:
  ClosedSdkLocalSegmentGuard(std::uint64_t lease_handle, std::shared_ptr<varnok_framework::Runtime> runtime,
                             std::uint64_t open_runtime_callback)
      : lease_handle_(lease_handle), runtime_(std::move(runtime)), open_runtime_callback_(open_runtime_callback) {}
  ClosedSdkLocalSegmentGuard(const ClosedSdkLocalSegmentGuard&) = delete;
  ClosedSdkLocalSegmentGuard& operator=(const ClosedSdkLocalSegmentGuard&) = delete;
  // A guard that still holds its handle sends DropLocalSegmentGuard for it from a detached task.
  ~ClosedSdkLocalSegmentGuard() override;

  // The handle, leaving the guard empty.
  std::optional<std::uint64_t> take() { return std::exchange(lease_handle_, std::nullopt); }

 private:
  std::optional<std::uint64_t> lease_handle_;
  std::shared_ptr<varnok_framework::Runtime> runtime_;
  std::uint64_t open_runtime_callback_;
};

class ClosedSdkTransferEngineRuntimeContext final : public te::ClientTransferEngineRuntime {
 public:
  ClosedSdkTransferEngineRuntimeContext(std::shared_ptr<TransferEngineSystemRuntimeContext> system,
                                        std::uint64_t open_runtime_callback, bool supports_local_segment_transfer)
      : system_(std::move(system)),
        open_runtime_callback_(open_runtime_callback),
        supports_local_segment_transfer_(supports_local_segment_transfer) {}

  te::TransferEngineCluster& cluster() override { return system_->cluster(); }
  void spawn(std::string name, Task<void> task) override { system_->spawn(std::move(name), std::move(task)); }
  bool registers_p2p_transfer_rpc() const override { return supports_local_segment_transfer_; }
  void register_p2p_transfer_rpc() override;
  std::optional<varnok_framework::Sender<communication_core::TierEvent>> tier_event_sender() override;
  Task<std::expected<void, std::string>> attach_transfer_engine(
      std::shared_ptr<communication_core::TransferEngineControl> control) override;
  Task<std::expected<te::LocalSegmentGuardPtr, std::string>> ensure_local_segment_guard(te::LocalSegmentGuardPtr previous,
                                                                                        std::uint64_t local_addr) override;
  Task<std::expected<void, std::string>> p2p_read_to_local(te::LocalSegmentGuardPtr guard, std::string peer,
                                                           std::uint64_t src_addr, std::uint64_t target_addr,
                                                           std::uint64_t len) override;
  Task<std::expected<void, std::string>> p2p_write_from_local(te::LocalSegmentGuardPtr guard, std::string peer,
                                                              std::uint64_t src_addr, std::uint64_t target_addr,
                                                              std::uint64_t len) override;
  bool try_record_local_ipc_bytes_for_owner_topology(std::string_view peer,
                                                     communication_core::TrafficDirection direction,
                                                     std::uint64_t bytes) override;

  // A guard over a lease handle the host passed in with a request.
  te::LocalSegmentGuardPtr adopt_lease(std::uint64_t lease_handle) const;

 private:
  Task<std::expected<void, std::string>> send_transfer(te::LocalSegmentGuardPtr guard, std::string_view operation,
                                                       bool read, std::string peer, std::uint64_t src_addr,
                                                       std::uint64_t target_addr, std::uint64_t len);

  std::shared_ptr<TransferEngineSystemRuntimeContext> system_;
  std::uint64_t open_runtime_callback_;
  bool supports_local_segment_transfer_;
};

// One request through the host's transfer-engine open-runtime callback: encoded, submitted with
// the host's handle, answered once; failures are texts.
Task<std::expected<cr::ClosedRuntimeTransferEngineOpenRuntimeResponse, std::string>>
invoke_host_transfer_engine_open_runtime_callback(cr::ClosedRuntimeTransferEngineOpenRuntimeRequest request,
                                                  std::uint64_t open_runtime_callback);

}  // namespace varnok_davad_closed_sdk
