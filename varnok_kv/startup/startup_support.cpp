#include "varnok_kv/startup/startup_support.h"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "varnok_davad_closed_sdk_consumer/host_callbacks.h"
#include "varnok_framework/text.h"
#include "varnok_kv/config/large_file_paths.h"
#include "varnok_util/dirs.h"
#include "varnok_util/git_version_build_record.h"
#include "varnok_util/log/log.h"
#include "varnok_util/log/setup.h"

namespace varnok_kv::startup {

namespace {
namespace build_record = varnok_util::git_version_build_record;
constexpr std::string_view kLog = "varnok_kv::startup";
constexpr std::string_view kLocalIpcBase = "/tmp/varnok_ipc/";
constexpr std::size_t kLocalIpcDigits = 20;
// The transfer engine's number; every start-up passes the same.
constexpr std::uint64_t kTransferEngineNumber = 12345;
// Shared with the external clients of the same host, which may run in the owner's group.
constexpr unsigned kShareMemDirMode = 0750;

bool blank(std::string_view text) { return varnok_framework::trim(text).empty(); }

}  // namespace

std::optional<std::string> find_default_config_file() {
  for (const char* name : {"config.yaml", "config.yml"}) {
    struct stat info {};
    if (::stat(name, &info) == 0) return std::string(name);
  }
  return std::nullopt;
}

void print_line(std::string_view text) {
  fmt::print(stdout, "{}\n", text);
  std::fflush(stdout);
}

void print_build_identity() {
  print_line(fmt::format("Build version (git commit): {}", build_record::get_current_git_commitid()));
  print_line(fmt::format("Build version (source-sha256): {}", build_record::get_current_source_sha256()));
}

void log_build_identity() {
  VARNOK_INFO(kLog, "Build version (git commit): {}", build_record::get_current_git_commitid());
  VARNOK_INFO(kLog, "Build version (source-sha256): {}", build_record::get_current_source_sha256());
}

void setup_logging(const std::filesystem::path& dir, std::string_view instance_key, bool shm_ipc_logs) {
  auto env = varnok_util::log::LogEnv::from_process();
  env.shm_ipc_logs.emplace(1, shm_ipc_logs ? '1' : '0');
  varnok_util::log::init_log_with_env(dir, instance_key, nullptr, env);
}

void warn_unavailable_settings(std::optional<std::uint64_t> pprof_duration_seconds,
                               const std::string* master_ui_listen_addr) {
  if (pprof_duration_seconds) {
    VARNOK_WARN(kLog, "pprof_duration_seconds={} is set, but this build has no profiler; no profile is written",
                *pprof_duration_seconds);
  }
  if (master_ui_listen_addr != nullptr) {
    VARNOK_WARN(kLog, "master_ui.http_listen_addr={} is set, but this build has no master status web UI; nothing listens there",
                *master_ui_listen_addr);
  }
}

std::expected<void, StartupError> install_host_callbacks() {
  auto installed = varnok_davad_closed_sdk_consumer::ensure_host_callbacks_installed();
  if (installed) return {};
  return std::unexpected(StartupError{
      fmt::format("Failed to install the communication library's host callbacks: {}", installed.error().display())});
}

varnok_davad_contract::p2p::surface::P2pModuleNewArg p2p_module_new_arg(std::optional<std::uint16_t> port,
                                                                        const config::TestSpecConfig& test_spec,
                                                                        config::TcpThreadReactorWaitMode reactor) {
  varnok_davad_contract::p2p::surface::P2pModuleNewArg arg;
  arg.p2p_listen_port = port;
  arg.user_rpc_sync_handler_thread_count = test_spec.user_rpc_sync_handler_thread_count;
  arg.tcp_thread_tuning.reactor_shard_count = test_spec.tcp_thread_reactor_shard_count;
  arg.tcp_thread_tuning.reactor_wait_mode = reactor;
  arg.tcp_thread_tuning.bulk_lane_count = test_spec.tcp_thread_bulk_lane_count;
  arg.tcp_thread_tuning.control_lane_count = test_spec.tcp_thread_control_lane_count;
  arg.disable_crossowner_ipc = test_spec.disable_crossowner_ipc;
  arg.shm_external_busy_poll = test_spec.shm_ipc_external_busy_poll;
  arg.shm_owner_client_busy_poll = test_spec.shm_ipc_owner_client_busy_poll;
  return arg;
}

varnok_davad_contract::closed_runtime::ClientTransferEngineNewArg client_transfer_engine_new_arg(
    std::string first_etcd_endpoint, std::string instance_key, const config::ProtocolConfig& protocol,
    config::TransferEngineType transfer_engine, bool enable_transfer_rpc_fast_path,
    const config::TestSpecConfig& test_spec) {
  namespace cr = varnok_davad_contract::closed_runtime;
  cr::ClientTransferEngineNewArg arg;
  arg.metadata_uri = std::move(first_etcd_endpoint);
  arg.instance_name = std::move(instance_key);
  arg.rdma_device_names = protocol.rdma_device_names;
  arg.engine_number = kTransferEngineNumber;
  arg.transfer_engine = transfer_engine;
  arg.enable_transfer_rpc_fast_path = enable_transfer_rpc_fast_path;
  arg.protocol_type = protocol.protocol_type;
  arg.rdma_control_mode = test_spec.transport_mode && protocol.protocol_type == config::ProtocolType::Tcp
                              ? cr::RdmaControlMode::TcpTestBypassRdmaControl
                              : cr::RdmaControlMode::RdmaControl;
  return arg;
}

std::expected<void, StartupError> merge_startup_member_metadata(MemberMetadata& built_in, MemberMetadata caller) {
  for (auto& [key, value] : caller) {
    if (blank(key)) return std::unexpected(StartupError{"startup member metadata key must be non-empty"});
    if (blank(value)) {
      return std::unexpected(StartupError{fmt::format("startup member metadata value must be non-empty: key={}", key)});
    }
    if (built_in.contains(key)) {
      return std::unexpected(
          StartupError{fmt::format("startup member metadata key conflicts with built-in metadata: key={}", key)});
    }
    built_in.emplace(key, std::move(value));
  }
  return {};
}

std::expected<std::string, StartupError> derive_short_local_ipc_root(std::string_view share_mem_path) {
  if (blank(share_mem_path)) return std::unexpected(StartupError{"share_mem_path cannot be empty"});
  const std::filesystem::path path{std::string(share_mem_path)};
  if (auto created = varnok_util::create_dir_all(path, kShareMemDirMode); !created) {
    return std::unexpected(StartupError{fmt::format(
        "share_mem_path must be creatable before deriving local_ipc_root: path='{}', err={}", share_mem_path,
        created.error())});
  }
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) {
    return std::unexpected(StartupError{fmt::format(
        "share_mem_path must be canonicalizable before deriving local_ipc_root: path='{}', err={}", share_mem_path,
        ec.message())});
  }
  return fmt::format("{}{}", kLocalIpcBase,
                     config::sha256_hex(varnok_framework::utf8_lossy(canonical.native())).substr(0, kLocalIpcDigits));
}

std::expected<std::optional<std::string>, StartupError> cluster_manager_local_ipc_root(
    std::string_view share_mem_path, const config::TestSpecConfig& test_spec) {
  if (test_spec.disable_local_ipc) {
    VARNOK_INFO(kLog, "Local IPC transport disabled by test_spec_config.disable_local_ipc=true");
    return std::optional<std::string>{};
  }
  auto root = derive_short_local_ipc_root(share_mem_path);
  if (!root) return std::unexpected(StartupError{fmt::format("failed to derive local_ipc_root: {}", root.error())});
  return std::optional<std::string>(std::move(*root));
}

std::optional<varnok_davad_contract::ClusterManagerRdmaControlInit> test_spec_config_rdma_control_init(
    const config::TestSpecConfig* test_spec) {
  if (test_spec == nullptr) return std::nullopt;
  if (test_spec->rdma_device_names) return varnok_davad_contract::RdmaControlLockedExplicit{*test_spec->rdma_device_names};
  if (!test_spec->transport_mode) return std::nullopt;
  return varnok_davad_contract::RdmaControlDefault{};
}

Task<std::expected<void, StartupError>> finish_framework_init(Framework fw,
                                                              framework_init_generated::InitResult graph_result) {
  if (graph_result) co_return std::expected<void, StartupError>{};
  auto stopped = co_await fw.shutdown();
  if (stopped) {
    co_return std::unexpected(StartupError{fmt::format("Failed to initialize framework: {}", graph_result.error())});
  }
  co_return std::unexpected(StartupError{
      fmt::format("Failed to initialize framework: {}; failed to shut down partially initialized framework: {}",
                  graph_result.error(), stopped.error())});
}

}  // namespace varnok_kv::startup
