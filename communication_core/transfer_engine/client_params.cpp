#include "communication_core/transfer_engine/client_params.h"

#include <algorithm>

#include <fmt/format.h>

#include "varnok_framework/text.h"

namespace communication_core::transfer_engine {

namespace {
using varnok_framework::trim;

std::optional<std::string> joined(const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}
}  // namespace

std::vector<std::string> parse_rdma_device_names_csv(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string_view rest = *text;
  for (;;) {
    const auto comma = rest.find(',');
    out.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::expected<void, TransferEngineError> validate_rdma_control_enabled_devices_or_err(
    const std::vector<std::string>& names, std::string_view context) {
  for (const auto& name : names) {
    const auto trimmed = trim(name);
    if (trimmed.find(':') != std::string_view::npos) {
      return std::unexpected(TransferEngineError::create_engine_failed(fmt::format(
          "{}: rdma control enabled_devices expects bare device names like `mlx5_0`, got port-scoped entry `{}`; "
          "keep port resolution in runtime probe state instead of feeding port keys into control-plane authority",
          context, trimmed)));
    }
  }
  return {};
}

std::vector<std::string> normalize_rdma_device_names_csv(std::vector<std::string> names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (auto& name : names) {
    const auto trimmed = trim(name);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<BackendActivation, TransferEngineError> resolve_backend_activation(ProtocolType protocol,
                                                                                 TransferBackendActivationMode mode,
                                                                                 std::vector<std::string> names) {
  switch (mode) {
    case TransferBackendActivationMode::RdmaControl: {
      auto normalized = normalize_rdma_device_names_csv(std::move(names));
      return BackendActivation{!normalized.empty(), joined(normalized)};
    }
    case TransferBackendActivationMode::TcpTestBypassRdmaControl:
      if (protocol != ProtocolType::Tcp) {
        return std::unexpected(TransferEngineError::create_engine_failed(
            fmt::format("TcpTestBypassRdmaControl requires ProtocolType::Tcp, got {}", debug_name(protocol))));
      }
      return BackendActivation{true, std::nullopt};
    case TransferBackendActivationMode::TestForceEnableBypassRdmaControl: {
      auto normalized = normalize_rdma_device_names_csv(std::move(names));
      if (protocol == ProtocolType::Rdma && normalized.empty()) {
        return std::unexpected(TransferEngineError::create_engine_failed(
            "TestForceEnableBypassRdmaControl with RDMA protocol requires explicit rdma_device_names; refusing to "
            "rely on UCX default device selection"));
      }
      return BackendActivation{true, joined(normalized).value_or(std::string())};
    }
  }
  return BackendActivation{};
}

std::expected<ClientInitParams, TransferEngineError> client_init_params_from(ClientTransferEngineNewArgs args) {
  auto names = parse_rdma_device_names_csv(args.rdma_device_names);
  if (auto ok = validate_rdma_control_enabled_devices_or_err(
          names, "client transfer engine construct expects bare rdma device names");
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto activation = resolve_backend_activation(args.protocol, args.activation_mode, std::move(names));
  if (!activation) return std::unexpected(std::move(activation.error()));
  return ClientInitParams{
      .metadata_uri = std::move(args.metadata_uri),
      .instance_name = std::move(args.instance_name),
      .rdma_device_names = std::move(activation->rdma_device_names),
      .engine_number = args.engine_number,
      .backend_enabled = activation->backend_enabled,
      .rpc_fast_path_enabled = args.rpc_fast_path_enabled,
      .protocol = args.protocol,
      .activation_mode = args.activation_mode,
      .kind = args.kind,
  };
}

varnok_framework::Task<ClientInitParams> ClientInitParamsCell::snapshot() {
  auto guard = co_await lock->read();
  co_return value;
}

}  // namespace communication_core::transfer_engine
