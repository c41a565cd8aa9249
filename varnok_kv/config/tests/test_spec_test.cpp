#include "varnok_kv/config/test_spec.h"

#include <gtest/gtest.h>

#include <functional>

namespace varnok_kv::config {
namespace {

KvError invalid(std::string m) { return ConfigError::InvalidClientConfig{std::move(m)}; }

TEST(TestSpecConfig, DefaultsAndNormalisation) {
  const TestSpecConfig defaults;
  EXPECT_TRUE(defaults.shm_ipc_owner_client_busy_poll);
  EXPECT_FALSE(defaults.disable_observability);
  EXPECT_EQ(defaults.side_transfer_worker_count, 0);
  EXPECT_EQ(defaults.kv_ssd_uring_mode, KvSsdUringMode::SingleBuffer);
  EXPECT_EQ(defaults.kv_ssd_storage_backend, KvSsdStorageBackend::Native);

  auto client = normalize_and_validate_test_spec_config(defaults);
  ASSERT_TRUE(client.has_value());
  TestSpecConfig expected = defaults;
  expected.transport_mode = TestSpecTransportMode::TransferWithRpc;
  EXPECT_EQ(*client, expected);

  TestSpecConfig worker;
  worker.side_transfer_role = SideTransferRole::Worker;
  EXPECT_EQ(normalize_and_validate_test_spec_config(worker), worker);  // the mode stays absent

  TestSpecConfig devices;
  devices.rdma_device_names = std::vector<std::string>{" mlx5_1 ", "mlx5_0", "mlx5_1"};
  devices.transport_mode = TestSpecTransportMode::TransferOnly;
  EXPECT_EQ(normalize_and_validate_test_spec_config(devices)->rdma_device_names,
            (std::vector<std::string>{"mlx5_0", "mlx5_1"}));
}

TEST(TestSpecConfig, ChecksInOrder) {
  struct Case {
    std::string what;
    std::function<void(TestSpecConfig&)> change;
    std::optional<KvError> error;  // none: passes
  };
  const auto worker = [](TestSpecConfig& c) { c.side_transfer_role = SideTransferRole::Worker; };
  const std::vector<Case> cases{
      {"worker protocol",
       [&](auto& c) {
         worker(c);
         c.protocol_type = ProtocolType::Tcp;
       },
       invalid("test_spec_config.protocol_type is not valid for side-transfer workers; their protocol is derived "
               "from the worker role")},
      {"worker devices",
       [&](auto& c) {
         worker(c);
         c.rdma_device_names = std::vector<std::string>{};
       },
       invalid("test_spec_config.rdma_device_names is not valid for side-transfer workers")},
      {"worker transport mode",
       [&](auto& c) {
         worker(c);
         c.transport_mode = TestSpecTransportMode::TransferWithRpc;
       },
       invalid("explicit test_spec_config.transport_mode now requires test_spec_config.rdma_device_names to avoid "
               "implicit RDMA device selection")},
      {"worker fast-path timeout",
       [&](auto& c) {
         worker(c);
         c.require_transfer_rpc_fast_path_ready_timeout_seconds = 30;
       },
       invalid("test_spec_config.require_transfer_rpc_fast_path_ready_timeout_seconds requires "
               "test_spec_config.transport_mode=transfer_with_rpc")},
      {"tcp with devices, before entries are looked at",
       [](auto& c) {
         c.protocol_type = ProtocolType::Tcp;
         c.rdma_device_names = std::vector<std::string>{" "};
       },
       invalid("test_spec_config.rdma_device_names requires test_spec_config.protocol_type=rdma")},
      {"tcp transfer_only without devices",
       [](auto& c) {
         c.protocol_type = ProtocolType::Tcp;
         c.transport_mode = TestSpecTransportMode::TransferOnly;
       },
       std::nullopt},
      {"rdma transfer_only without devices", [](auto& c) { c.transport_mode = TestSpecTransportMode::TransferOnly; },
       invalid("explicit test_spec_config.transport_mode now requires test_spec_config.rdma_device_names to avoid "
               "implicit RDMA device selection")},
      {"blank device",
       [](auto& c) {
         c.rdma_device_names = std::vector<std::string>{"a", " "};
       },
       invalid("test_spec_config.rdma_device_names[1] must be a non-empty string")},
      {"empty devices", [](auto& c) { c.rdma_device_names = std::vector<std::string>{}; },
       invalid("test_spec_config.rdma_device_names must not be empty")},
      {"zero timeout with a wrong mode too",
       [](auto& c) {
         c.protocol_type = ProtocolType::Tcp;
         c.transport_mode = TestSpecTransportMode::TransferOnly;
         c.require_transfer_rpc_fast_path_ready_timeout_seconds = 0;
       },
       invalid("test_spec_config.require_transfer_rpc_fast_path_ready_timeout_seconds must be > 0")},
      {"timeout needs devices on rdma", [](auto& c) { c.require_transfer_rpc_fast_path_ready_timeout_seconds = 30; },
       invalid("test_spec_config.require_transfer_rpc_fast_path_ready_timeout_seconds requires explicit "
               "test_spec_config.rdma_device_names")},
      {"timeout on tcp",
       [](auto& c) {
         c.protocol_type = ProtocolType::Tcp;
         c.require_transfer_rpc_fast_path_ready_timeout_seconds = 30;
       },
       std::nullopt},
      {"shards 0", [](auto& c) { c.tcp_thread_reactor_shard_count = 0; },
       invalid("test_spec_config.tcp_thread_reactor_shard_count must be in [1, 16], got 0")},
      {"shards 16", [](auto& c) { c.tcp_thread_reactor_shard_count = 16; }, std::nullopt},
      {"shards 17", [](auto& c) { c.tcp_thread_reactor_shard_count = 17; },
       invalid("test_spec_config.tcp_thread_reactor_shard_count must be in [1, 16], got 17")},
      {"bulk 9", [](auto& c) { c.tcp_thread_bulk_lane_count = 9; },
       invalid("test_spec_config.tcp_thread_bulk_lane_count must be in [1, 8], got 9")},
      {"control 0", [](auto& c) { c.tcp_thread_control_lane_count = 0; },
       invalid("test_spec_config.tcp_thread_control_lane_count must be in [1, 8], got 0")},
      {"control 8", [](auto& c) { c.tcp_thread_control_lane_count = 8; }, std::nullopt},
      {"no sync handler threads", [](auto& c) { c.user_rpc_sync_handler_thread_count = 0; },
       ConfigError::InvalidTestConfig{"test_spec_config.user_rpc_sync_handler_thread_count must be > 0"}},
      {"hybrid with iovec",
       [](auto& c) {
         c.kv_ssd_storage_backend = KvSsdStorageBackend::Hybrid;
         c.kv_ssd_uring_mode = KvSsdUringMode::Iovec;
       },
       invalid("test_spec_config.kv_ssd_uring_mode is only valid with test_spec_config.kv_ssd_storage_backend=native")},
      {"hybrid", [](auto& c) { c.kv_ssd_storage_backend = KvSsdStorageBackend::Hybrid; }, std::nullopt},
  };
  for (const auto& c : cases) {
    TestSpecConfig config;
    c.change(config);
    auto got = normalize_and_validate_test_spec_config(config);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error(), *c.error) << c.what << ": " << got.error().display();
    } else {
      EXPECT_TRUE(got.has_value()) << c.what << ": " << got.error().display();
    }
  }
}

}  // namespace
}  // namespace varnok_kv::config
