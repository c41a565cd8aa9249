// The small pieces the KV start-ups share: the start-up error, where a configuration comes from,
// the default configuration file, merging a caller's member metadata, the local IPC root of a
// shared-memory directory, the initial RDMA control record, and the step after the init graph that
// turns a graph failure into a shut-down framework and one error.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/core.h>

#include "varnok_davad_contract/membership/cluster_member.h"
#include "varnok_framework/display.h"
#include "varnok_framework/text.h"
#include "varnok_davad_closed_sdk/closed_runtime.h"
#include "varnok_kv/config/network.h"
#include "varnok_kv/config/test_spec.h"
#include "varnok_kv/framework/framework.h"
#include "varnok_kv/init_dag/model.h"

namespace varnok_kv::startup {

using framework::Framework;
using varnok_davad_contract::MemberMetadata;
using varnok_framework::Task;

// A start-up failure: one line naming the step that failed.
struct StartupError {
  std::string message;
  bool operator==(const StartupError&) const = default;
};

// Where a start-up's configuration comes from: the working directory's default file, a path, or
// a configuration verified already (used unchanged).
template <class Config>
struct ConfigArg {
  struct Default {};
  struct Path {
    std::string path;
  };
  struct Provided {
    Config config;
  };
  std::variant<Default, Path, Provided> source;
};

inline constexpr std::string_view kNoConfigFile = "No config file found. Please provide a config file with -f option";

// "config.yaml" when its metadata can be read, else "config.yml", else nothing (relative paths).
std::optional<std::string> find_default_config_file();

// One progress line on standard output (logging is set up only after the configuration is read).
void print_line(std::string_view text);
// "Build version (git commit): <40 digits>" and "Build version (source-sha256): <64 digits>".
void print_build_identity();
void log_build_identity();

// The verified configuration `arg` names, with the progress lines of `role` ("master" or "client"):
// a provided one unchanged; a file (the path, or the default file) read and verified.
template <class Yaml, class Config>
std::expected<Config, KvError> load_config(ConfigArg<Config> arg, std::string_view role);

// The process-wide logging under `dir`. The shared-memory IPC layer's own lines are kept when
// `shm_ipc_logs`; the switch is handed to the log set-up directly, since the process environment
// must not change once threads run.
void setup_logging(const std::filesystem::path& dir, std::string_view instance_key, bool shm_ipc_logs);

// Settings whose service this build does not have (the profiler, the master's status web UI) are
// named in a warning and otherwise left alone.
void warn_unavailable_settings(std::optional<std::uint64_t> pprof_duration_seconds,
                               const std::string* master_ui_listen_addr);

// The table through which the communication library calls this process, installed once before the
// first module is built.
std::expected<void, StartupError> install_host_callbacks();

// The peer RPC module's construction argument: the listen port, the reactor mode, and the test
// section's handler threads, TCP lanes and shared-memory switches.
varnok_davad_contract::p2p::surface::P2pModuleNewArg p2p_module_new_arg(
    std::optional<std::uint16_t> port, const config::TestSpecConfig& test_spec,
    config::TcpThreadReactorWaitMode reactor);

// Adds the caller's entries to the start-up's own map; a blank key or value, or a key the map
// already has, fails (entries added before the failing one stay).
std::expected<void, StartupError> merge_startup_member_metadata(MemberMetadata& built_in, MemberMetadata caller);

// "/tmp/varnok_ipc/" and the first 20 hexadecimal digits of the SHA-256 of the canonical form of
// `share_mem_path`, which is created first (0750, with its parents) when missing.
std::expected<std::string, StartupError> derive_short_local_ipc_root(std::string_view share_mem_path);
// The same unless the test section disables the local IPC transport (then none); a failure is
// wrapped in "failed to derive local_ipc_root: ".
std::expected<std::optional<std::string>, StartupError> cluster_manager_local_ipc_root(
    std::string_view share_mem_path, const config::TestSpecConfig& test_spec);

// The cluster manager's initial RDMA control: the locked device list when the test section names
// devices, the default form when it sets a transport mode, else none.
std::optional<varnok_davad_contract::ClusterManagerRdmaControlInit> test_spec_config_rdma_control_init(
    const config::TestSpecConfig* test_spec);

// The client transfer engine's construction argument: the first etcd endpoint, the instance key,
// the transport settings, and the RDMA control bypass of a TCP process whose test section sets a
// transport mode.
varnok_davad_contract::closed_runtime::ClientTransferEngineNewArg client_transfer_engine_new_arg(
    std::string first_etcd_endpoint, std::string instance_key, const config::ProtocolConfig& protocol,
    config::TransferEngineType transfer_engine, bool enable_transfer_rpc_fast_path,
    const config::TestSpecConfig& test_spec);

// After the init graph: success passes; a failure shuts the framework down and becomes "Failed to
// initialize framework: <chain>" (plus "; failed to shut down partially initialized framework:
// <error>" when that shutdown fails too).
Task<std::expected<void, StartupError>> finish_framework_init(Framework fw,
                                                              framework_init_generated::InitResult graph_result);

template <class Yaml, class Config>
std::expected<Config, KvError> load_config(ConfigArg<Config> arg, std::string_view role) {
  std::string path;
  if (auto* provided = std::get_if<typename ConfigArg<Config>::Provided>(&arg.source)) {
    print_line(fmt::format("Using provided {} configuration", role));
    return std::move(provided->config);
  }
  if (auto* given = std::get_if<typename ConfigArg<Config>::Path>(&arg.source)) {
    path = std::move(given->path);
    print_line(fmt::format("Loading {} configuration from: {}", role, varnok_framework::quoted(path)));
  } else {
    auto found = find_default_config_file();
    if (!found) return std::unexpected(KvError(ConfigError::FileReadError{std::string(kNoConfigFile)}));
    path = std::move(*found);
    print_line(fmt::format("Using default config file: {}", varnok_framework::quoted(path)));
  }
  auto yaml = Yaml::from_file(path);
  if (!yaml) return std::unexpected(std::move(yaml.error()));
  auto verified = std::move(*yaml).verify();
  if (!verified) return std::unexpected(std::move(verified.error()));
  std::string capitalised(role);
  if (!capitalised.empty()) capitalised[0] = static_cast<char>(capitalised[0] - 'a' + 'A');
  print_line(fmt::format("{} configuration loaded and validated successfully", capitalised));
  return std::move(*verified);
}

}  // namespace varnok_kv::startup

template <>
struct fmt::formatter<varnok_kv::startup::StartupError> : varnok_framework::DisplayFormatter {
  auto format(const varnok_kv::startup::StartupError& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.message);
  }
};
