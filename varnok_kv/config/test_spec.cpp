#include "varnok_kv/config/test_spec.h"

#include <set>

#include <fmt/format.h>

#include "varnok_framework/text.h"
#include "varnok_kv/config/checks.h"

namespace varnok_kv::config {
namespace {

std::optional<std::string> out_of_range(std::string_view key, const std::optional<std::uint8_t>& value, unsigned low,
                                        unsigned high) {
  if (!value || (*value >= low && *value <= high)) return std::nullopt;
  return fmt::format("test_spec_config.{} must be in [{}, {}], got {}", key, low, high, *value);
}

}  // namespace

std::expected<TestSpecConfig, KvError> normalize_and_validate_test_spec_config(TestSpecConfig config) {
  const bool worker = config.is_side_transfer_worker();
  const bool tcp = config.protocol_type == ProtocolType::Tcp;
  if (worker) {
    if (config.protocol_type) {
      return invalid_client_config(
          "test_spec_config.protocol_type is not valid for side-transfer workers; their protocol is derived from "
          "the worker role");
    }
    if (config.rdma_device_names)
      return invalid_client_config("test_spec_config.rdma_device_names is not valid for side-transfer workers");
  } else if (tcp && config.rdma_device_names) {
    return invalid_client_config("test_spec_config.rdma_device_names requires test_spec_config.protocol_type=rdma");
  }
  if ((worker || !tcp) && config.transport_mode && !config.rdma_device_names) {
    return invalid_client_config(
        "explicit test_spec_config.transport_mode now requires test_spec_config.rdma_device_names to avoid "
        "implicit RDMA device selection");
  }
  if (config.rdma_device_names) {
    std::set<std::string> names;
    for (std::size_t i = 0; i < config.rdma_device_names->size(); ++i) {
      const std::string_view name = varnok_framework::trim_unicode((*config.rdma_device_names)[i]);
      if (name.empty())
        return invalid_client_config(
            fmt::format("test_spec_config.rdma_device_names[{}] must be a non-empty string", i));
      names.emplace(name);
    }
    if (names.empty()) return invalid_client_config("test_spec_config.rdma_device_names must not be empty");
    config.rdma_device_names = std::vector<std::string>(names.begin(), names.end());
  }
  if (!config.transport_mode && !worker) config.transport_mode = TestSpecTransportMode::TransferWithRpc;
  if (const auto& timeout = config.require_transfer_rpc_fast_path_ready_timeout_seconds) {
    if (*timeout == 0)
      return invalid_client_config("test_spec_config.require_transfer_rpc_fast_path_ready_timeout_seconds must be > 0");
    if (config.transport_mode != TestSpecTransportMode::TransferWithRpc) {
      return invalid_client_config(
          "test_spec_config.require_transfer_rpc_fast_path_ready_timeout_seconds requires "
          "test_spec_config.transport_mode=transfer_with_rpc");
    }
    if (!tcp && !config.rdma_device_names) {
      return invalid_client_config(
          "test_spec_config.require_transfer_rpc_fast_path_ready_timeout_seconds requires explicit "
          "test_spec_config.rdma_device_names");
    }
  }
  for (auto message : {out_of_range("tcp_thread_reactor_shard_count", config.tcp_thread_reactor_shard_count, 1, 16),
                       out_of_range("tcp_thread_bulk_lane_count", config.tcp_thread_bulk_lane_count, 1, 8),
                       out_of_range("tcp_thread_control_lane_count", config.tcp_thread_control_lane_count, 1, 8)}) {
    if (message) return invalid_client_config(std::move(*message));
  }
  if (config.user_rpc_sync_handler_thread_count == 0) {
    return fail(ConfigError::InvalidTestConfig{"test_spec_config.user_rpc_sync_handler_thread_count must be > 0"});
  }
  if (config.kv_ssd_storage_backend == KvSsdStorageBackend::Hybrid &&
      config.kv_ssd_uring_mode == KvSsdUringMode::Iovec) {
    return invalid_client_config(
        "test_spec_config.kv_ssd_uring_mode is only valid with test_spec_config.kv_ssd_storage_backend=native");
  }
  return config;
}

}  // namespace varnok_kv::config
