// The engine's desired client parameters (ClientInitParams) and how they are prepared from the
// construct request: the RDMA device list is split, checked for bare device names and resolved
// with the protocol and the activation mode into whether the backend may run at all.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "communication_core/transfer_engine/engine_error.h"
#include "communication_core/transfer_engine/engine_types.h"
#include "varnok_framework/sync.h"

namespace communication_core::transfer_engine {

struct ClientInitParams {
  std::string metadata_uri;
  std::string instance_name;
  std::optional<std::string> rdma_device_names;  // normalized, joined with ","
  std::uint64_t engine_number = 0;               // carried, never read here
  bool backend_enabled = false;
  bool rpc_fast_path_enabled = false;
  ProtocolType protocol = ProtocolType::Tcp;
  TransferBackendActivationMode activation_mode = TransferBackendActivationMode::RdmaControl;
  TransferEngineType kind = TransferEngineType::P2p;
  bool operator==(const ClientInitParams&) const = default;
};

// What the construct request carries.
struct ClientTransferEngineNewArgs {
  std::string metadata_uri{};
  std::string instance_name{};
  TransferEngineType kind = TransferEngineType::P2p;
  bool rpc_fast_path_enabled = false;
  std::uint64_t engine_number = 0;
  ProtocolType protocol = ProtocolType::Tcp;
  std::optional<std::string> rdma_device_names{};  // comma-separated
  TransferBackendActivationMode activation_mode = TransferBackendActivationMode::RdmaControl;
};

// Every piece between commas, untrimmed, empty pieces kept; nothing for an absent text.
std::vector<std::string> parse_rdma_device_names_csv(const std::optional<std::string>& text);
// Fails for the first (trimmed) name that is port-scoped ("mlx5_0:1").
std::expected<void, TransferEngineError> validate_rdma_control_enabled_devices_or_err(const std::vector<std::string>& names,
                                                              std::string_view context);
// Trimmed, without empty names and duplicates, in ascending byte order.
std::vector<std::string> normalize_rdma_device_names_csv(std::vector<std::string> names);

struct BackendActivation {
  bool backend_enabled = false;
  std::optional<std::string> rdma_device_names;
  bool operator==(const BackendActivation&) const = default;
};
std::expected<BackendActivation, TransferEngineError> resolve_backend_activation(ProtocolType protocol,
                                                                                 TransferBackendActivationMode mode,
                                                                                 std::vector<std::string> names);

// The construct request's parameters, or the error of the device check or the activation rules.
std::expected<ClientInitParams, TransferEngineError> client_init_params_from(ClientTransferEngineNewArgs args);

// The parameters behind their async read-write lock: read for a copy, written by the RDMA device
// update and the runtime-configuration update.
struct ClientInitParamsCell {
  explicit ClientInitParamsCell(ClientInitParams initial) : value(std::move(initial)) {}
  std::shared_ptr<varnok_framework::RwLock> lock = std::make_shared<varnok_framework::RwLock>();
  ClientInitParams value;  // under `lock`

  varnok_framework::Task<ClientInitParams> snapshot();
};

}  // namespace communication_core::transfer_engine
