#include "varnok_kv/startup/master_startup.h"

#include <fmt/format.h>

#include "varnok_kv/startup/crash_classifier.h"
#include "varnok_util/git_version_build_record.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::startup {

namespace {
constexpr std::string_view kLog = "varnok_kv::startup";
}  // namespace

framework_init_generated::variant_master::InitArgsMaster master_init_args(const config::MasterConfig& config,
                                                                          MemberMetadata metadata) {
  framework_init_generated::variant_master::InitArgsMaster args;
  const auto& test_spec = config.test_spec_config;
  args.p2p_module = p2p_module_new_arg(config.port, test_spec, config.protocol.tcp_thread_reactor);
  auto& cluster = args.cluster_manager;
  cluster.network = config.network;
  cluster.rdma_control_init =
      test_spec_config_rdma_control_init(&test_spec).value_or(varnok_davad_contract::RdmaControlDefault{});
  cluster.etcd_endpoints = config.etcd_endpoints;
  cluster.cluster_name = config.cluster_name;
  cluster.member_id = config.instance_key;
  cluster.metadata = std::move(metadata);
  cluster.port = 0;
  args.client_transfer_engine = client_transfer_engine_new_arg(
      config.etcd_endpoints.front(), config.instance_key, config.protocol, config.transfer_engine,
      config.enable_transfer_rpc_fast_path, test_spec);
  args.master_kv_router = master_kv_router::MasterTestSwitches{test_spec.skip_put_end_commit,
                                                               test_spec.disable_master_replica_cache,
                                                               test_spec.disable_prefix_index};
  return args;
}

Task<std::expected<RunningMaster, StartupError>> run_master_impl(ConfigArg<config::MasterConfig> arg) {
  (void)install_sigsegv_classifier();
  print_line("Starting cache backend in MASTER mode");
  print_build_identity();

  auto loaded = load_config<config::MasterConfigYaml>(std::move(arg), "master");
  if (!loaded) co_return std::unexpected(StartupError{fmt::format("Failed to load master config: {}", loaded.error())});
  config::MasterConfig config = std::move(*loaded);

  const std::filesystem::path log_dir =
      std::filesystem::path(config.log_dir) / fmt::format("{}_cluster_kv_logs", config.cluster_name);
  setup_logging(log_dir, config.instance_key, config.test_spec_config.enable_shm_ipc_logs);
  print_line(fmt::format("Master config: {}", config.debug()));
  VARNOK_INFO(kLog, "Master config: {}", config.debug());
  log_build_identity();

  warn_unavailable_settings(config.pprof_duration_seconds, config.master_ui ? &config.master_ui->http_listen_addr : nullptr);
  auto installed = install_host_callbacks();
  if (!installed) co_return std::unexpected(std::move(installed.error()));

  MemberMetadata metadata{{"master", "true"},
                          {"version", std::string(varnok_util::git_version_build_record::get_current_git_commitid())}};
  auto init_args = master_init_args(config, std::move(metadata));

  Framework fw = Framework::create(fmt::format("varnok_kv.master:{}:{}", config.cluster_name, config.instance_key));
  VARNOK_INFO(kLog, "Initializing master framework...");
  auto graph = co_await framework_init_generated::variant_master::init_framework_master(fw, std::move(init_args));
  auto finished = co_await finish_framework_init(fw, std::move(graph));
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  co_return RunningMaster{std::move(fw), std::move(config)};
}

}  // namespace varnok_kv::startup
