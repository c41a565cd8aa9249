// The test and tuning switches of every KV configuration document (`test_spec_config`), their
// enumerations and their normalisation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "varnok_davad_contract/codec.h"
#include "varnok_davad_contract/surface.h"
#include "varnok_davad_contract/transfer_engine.h"
#include "varnok_kv/config/ssd_settings.h"
#include "varnok_kv/error/kv_error.h"

namespace varnok_kv::config {

using varnok_davad_contract::transfer_engine::surface::ProtocolType;
using varnok_davad_contract::transfer_engine::surface::TransferEngineType;
// How TCP reactor threads wait for work: "busy_poll" or "event_driven".
using TcpThreadReactorWaitMode = varnok_davad_contract::p2p::surface::P2pTcpThreadReactorWaitMode;

// "transfer_only" turns the transfer RPC fast path off; "transfer_with_rpc" leaves it on.
enum class TestSpecTransportMode : std::uint32_t { TransferOnly, TransferWithRpc };
BOOST_DESCRIBE_ENUM(TestSpecTransportMode, TransferOnly, TransferWithRpc)
enum class SideTransferRole : std::uint32_t { Worker };
BOOST_DESCRIBE_ENUM(SideTransferRole, Worker)

// Every key may be left out (it keeps the default below); a plain null counts as left out.
struct TestSpecConfig {
  static constexpr bool kYamlKeysDefault = true;

  bool disable_observability = false;
  bool disable_master_replica_cache = false;
  bool disable_prefix_index = false;
  bool disable_local_ipc = false;
  bool disable_crossowner_ipc = false;
  bool enable_shm_ipc_logs = false;
  bool shm_ipc_external_busy_poll = false;
  bool shm_ipc_owner_client_busy_poll = true;
  bool prefer_local_placement = false;
  bool short_circuit_put_payload_path = false;
  bool skip_put_end_commit = false;
  std::optional<ProtocolType> protocol_type;
  // Set to transfer_with_rpc by the normalisation, except for side-transfer workers.
  std::optional<TestSpecTransportMode> transport_mode;
  std::optional<std::uint8_t> tcp_thread_reactor_shard_count;       // 1..16
  std::optional<std::uint8_t> tcp_thread_bulk_lane_count;           // 1..8
  std::optional<std::uint8_t> tcp_thread_control_lane_count;        // 1..8
  std::optional<std::uint16_t> user_rpc_sync_handler_thread_count;  // > 0
  // Trimmed, sorted and without repeats after the normalisation.
  std::optional<std::vector<std::string>> rdma_device_names;
  std::optional<std::uint64_t> require_transfer_rpc_fast_path_ready_timeout_seconds;  // > 0
  bool enable_side_transfer = false;
  std::uint16_t side_transfer_worker_count = 0;
  std::optional<std::uint16_t> side_transfer_worker_p2p_port_base;
  std::optional<SideTransferRole> side_transfer_role;
  KvSsdUringMode kv_ssd_uring_mode = KvSsdUringMode::SingleBuffer;
  KvSsdStorageBackend kv_ssd_storage_backend = KvSsdStorageBackend::Native;

  bool is_side_transfer_worker() const { return side_transfer_role == SideTransferRole::Worker; }
  bool operator==(const TestSpecConfig&) const = default;
};
VARNOK_RECORD(TestSpecConfig,
              (disable_observability, disable_master_replica_cache, disable_prefix_index, disable_local_ipc,
               disable_crossowner_ipc, enable_shm_ipc_logs, shm_ipc_external_busy_poll, shm_ipc_owner_client_busy_poll,
               prefer_local_placement, short_circuit_put_payload_path, skip_put_end_commit, protocol_type,
               transport_mode, tcp_thread_reactor_shard_count, tcp_thread_bulk_lane_count,
               tcp_thread_control_lane_count, user_rpc_sync_handler_thread_count, rdma_device_names,
               require_transfer_rpc_fast_path_ready_timeout_seconds, enable_side_transfer, side_transfer_worker_count,
               side_transfer_worker_p2p_port_base, side_transfer_role, kv_ssd_uring_mode, kv_ssd_storage_backend))

// Checks the section and normalises it (device list, default transport mode); the first failure
// is returned. Run by both verifications before the transport settings are resolved.
std::expected<TestSpecConfig, KvError> normalize_and_validate_test_spec_config(TestSpecConfig config);

}  // namespace varnok_kv::config
