#include "varnok_kv/startup/client_startup.h"

#include <fmt/format.h>

#include "varnok_kv/redis_compat/server.h"
#include "varnok_kv/startup/crash_classifier.h"
#include "varnok_util/git_version_build_record.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::startup {

namespace {

constexpr std::string_view kLog = "varnok_kv::startup";

std::unexpected<StartupError> fail(std::string message) { return std::unexpected(StartupError{std::move(message)}); }

Task<std::expected<RunningClient, StartupError>> run_client_impl(ConfigArg<config::ClientConfig> arg,
                                                                 MemberMetadata startup_metadata) {
  (void)install_sigsegv_classifier();
  print_line("Starting cache backend in CLIENT mode");

  auto loaded = load_config<config::ClientConfigYaml>(std::move(arg), "client");
  if (!loaded) co_return fail(fmt::format("Failed to load client config: {}", loaded.error()));
  config::ClientConfig config = std::move(*loaded);
  if (!config.is_owner()) {
    co_return fail(
        "Failed to load client config: external clients and side-transfer workers are not available in this build "
        "(they take their cluster settings from their owner's shared.json)");
  }

  auto log_dir = config.large_file_paths.kv_logs_dir(config.cluster_name);
  if (!log_dir) co_return fail(fmt::format("invalid large_file_paths for kv logs: {}", log_dir.error()));
  setup_logging(*log_dir, config.instance_key, config.test_spec_config.enable_shm_ipc_logs);
  print_build_identity();
  print_line(fmt::format("Client config: {}", config.debug()));
  print_line(fmt::format("Client share_mem_path resolved to: {}", varnok_framework::quoted(config.share_mem_path)));
  VARNOK_INFO(kLog, "Client config: {}", config.debug());
  VARNOK_INFO(kLog, "Client share_mem_path resolved to: {}", varnok_framework::quoted(config.share_mem_path));
  log_build_identity();

  if (config.test_spec_config.side_transfer_worker_count != 0) {
    co_return fail(fmt::format("Failed to prepare side-transfer bootstrap state for owner {}: side-transfer workers "
                               "are not available in this build",
                               config.instance_key));
  }

  if (config.ssd_storage) {
    // Not advertised either: the master must not count on an SSD copy this owner cannot keep.
    VARNOK_WARN(kLog, "varnokkv_spec.large_limit_size is set, but this build has no SSD tier; values stay in memory only");
    config.ssd_storage.reset();
  }
  MemberMetadata metadata = owner_member_metadata(config);
  if (auto merged = merge_startup_member_metadata(metadata, std::move(startup_metadata)); !merged) {
    co_return std::unexpected(std::move(merged.error()));
  }
  auto installed = install_host_callbacks();
  if (!installed) co_return std::unexpected(std::move(installed.error()));

  const auto& test_spec = config.test_spec_config;
  warn_unavailable_settings(config.pprof_duration_seconds, nullptr);
  const auto rdma_control = test_spec_config_rdma_control_init(&test_spec);
  auto local_ipc_root = cluster_manager_local_ipc_root(config.share_mem_path, test_spec);
  if (!local_ipc_root) co_return std::unexpected(std::move(local_ipc_root.error()));
  framework_init_generated::variant_owner::InitArgsOwner init_args;
  init_args.p2p_module =
      p2p_module_new_arg(config.varnokkv_spec.p2p_listen_port, test_spec, config.protocol.tcp_thread_reactor);
  auto& cluster = init_args.cluster_manager;
  cluster.rdma_control_init = rdma_control.value_or(varnok_davad_contract::RdmaControlDefault{});
  cluster.etcd_endpoints = config.varnokkv_spec.etcd_addresses;
  cluster.cluster_name = config.cluster_name;
  cluster.member_id = config.instance_key;
  cluster.local_ipc_root = std::move(*local_ipc_root);
  cluster.sub_cluster = config.varnokkv_spec.sub_cluster;
  cluster.metadata = std::move(metadata);
  cluster.port = 0;
  auto& pool = init_args.client_seg_pool;
  pool.share_mem_path = config.share_mem_path;
  pool.large_file_paths = config.large_file_paths.paths;
  pool.cluster_name = config.cluster_name;
  pool.etcd_addresses = config.etcd_addresses_raw;
  if (const auto& seconds = test_spec.require_transfer_rpc_fast_path_ready_timeout_seconds) {
    pool.transfer_rpc_fast_path_ready_timeout = std::chrono::seconds(*seconds);
  }
  pool.dram = config.contribute_to_cluster_pool_size.dram;
  init_args.client_transfer_engine = client_transfer_engine_new_arg(
      config.varnokkv_spec.etcd_addresses.front(), config.instance_key, config.protocol,
      config.varnokkv_spec.transfer_engine, config.varnokkv_spec.enable_transfer_rpc_fast_path, test_spec);

  // Created once nothing can fail before the graph runs: from here every failure shuts it down.
  Framework fw =
      Framework::create(fmt::format("varnok_kv.client.owner:{}:{}", config.cluster_name, config.instance_key));
  VARNOK_INFO(kLog, "Initializing client framework...");
  auto graph = co_await framework_init_generated::variant_owner::init_framework_owner(fw, std::move(init_args));
  auto finished = co_await finish_framework_init(fw, std::move(graph));
  if (!finished) co_return std::unexpected(std::move(finished.error()));

  // An owner waits until the transfer fast path to every eligible owner is usable.
  auto gate = fw.client_seg_pool_view().client_seg_pool()->wait_required_transfer_rpc_fast_path_ready();
  auto gated = co_await std::move(gate);
  if (!gated) {
    auto stopped = co_await fw.shutdown();
    (void)stopped;  // the gate's error is the one to report
    co_return fail(fmt::format("Owner {} failed required transfer-rpc fast-path readiness gate: {}",
                               config.instance_key, gated.error()));
  }

  if (const auto& address = config.redis_compat_listen_addr) {
    auto started = redis_compat::start_redis_compat_server(fw.cluster_manager_view().framework().lock(), address->ip,
                                                           address->port);
    if (!started) {
      auto stopped = co_await fw.shutdown();
      (void)stopped;  // the listener's error is the one to report
      co_return fail(
          fmt::format("Failed to start redis_compat server on {}: {}", address->to_string(), started.error().message()));
    }
    VARNOK_INFO(kLog, "redis_compat RESP2 server started at {} (value_field='payload')", address->to_string());
  }
  co_return RunningClient{std::move(fw), std::move(config)};
}

}  // namespace

MemberMetadata owner_member_metadata(const config::ClientConfig& config) {
  MemberMetadata metadata{{"client", "true"},
                          {"version", std::string(varnok_util::git_version_build_record::get_current_git_commitid())},
                          {"p2p_relay", "true"}};
  if (config.ssd_storage) metadata.emplace("kv_ssd_storage", "true");
  return metadata;
}

Task<std::expected<RunningClient, StartupError>> run_client(ConfigArg<config::ClientConfig> config) {
  return run_client_impl(std::move(config), {});
}

Task<std::expected<RunningClient, StartupError>> run_client_with_startup_member_metadata(
    ConfigArg<config::ClientConfig> config, MemberMetadata startup_metadata) {
  return run_client_impl(std::move(config), std::move(startup_metadata));
}

}  // namespace varnok_kv::startup
