// The start-up pieces: merging the caller's member metadata, the local IPC root, the initial RDMA
// control, the default configuration file, and turning a failed graph into a shut-down framework
// and one error.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"
#include "varnok_framework/runtime.h"
#include "varnok_framework/sync.h"
#include "varnok_kv/config/large_file_paths.h"
#include "varnok_kv/config/master_config.h"
#include "varnok_kv/startup/client_startup.h"
#include "varnok_kv/startup/startup_support.h"
#include "varnok_util/git_version_build_record.h"

namespace varnok_kv::startup {
namespace {

using varnok_framework::Runtime;

TEST(StartupMemberMetadata, CallerEntriesAreCheckedAndAddedUnchanged) {
  struct Case {
    MemberMetadata caller;
    std::optional<std::string> error;
    MemberMetadata result;
  };
  const MemberMetadata built_in{{"client", "true"}, {"version", "abc"}};
  const std::vector<Case> cases = {
      {{}, std::nullopt, built_in},
      {{{" version", "x"}, {"fs", " on "}},
       std::nullopt,
       {{"client", "true"}, {"version", "abc"}, {" version", "x"}, {"fs", " on "}}},
      {{{"  ", "x"}}, "startup member metadata key must be non-empty", built_in},
      {{{"fs", " \t"}}, "startup member metadata value must be non-empty: key=fs", built_in},
      // Map order: "a" is added before "version" conflicts.
      {{{"a", "1"}, {"version", "x"}},
       "startup member metadata key conflicts with built-in metadata: key=version",
       {{"client", "true"}, {"version", "abc"}, {"a", "1"}}},
  };
  for (const auto& c : cases) {
    MemberMetadata metadata = built_in;
    auto merged = merge_startup_member_metadata(metadata, c.caller);
    if (c.error) {
      ASSERT_FALSE(merged);
      EXPECT_EQ(merged.error().message, *c.error);
    } else {
      EXPECT_TRUE(merged);
    }
    EXPECT_EQ(metadata, c.result);
  }
}

TEST(StartupMemberMetadata, AnOwnerPublishesItsRoleVersionRelayAndSsdStorage) {
  config::ClientConfig config;
  const std::string version(varnok_util::git_version_build_record::get_current_git_commitid());
  EXPECT_EQ(owner_member_metadata(config),
            (MemberMetadata{{"client", "true"}, {"version", version}, {"p2p_relay", "true"}}));
  config.ssd_storage = std::vector<std::uint64_t>{1 << 30};
  EXPECT_EQ(owner_member_metadata(config),
            (MemberMetadata{{"client", "true"}, {"version", version}, {"p2p_relay", "true"}, {"kv_ssd_storage", "true"}}));
}

TEST(StartupLocalIpcRoot, OneDirectoryGivesOneRootHoweverItIsNamed) {
  varnok_testing::TempDir dir;
  const auto shm = dir.path() / "a" / "b";
  const mode_t previous_umask = ::umask(022);
  auto root = derive_short_local_ipc_root(shm.string());
  ::umask(previous_umask);
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_TRUE(root->starts_with("/tmp/varnok_ipc/"));
  EXPECT_EQ(root->size(), 36u);
  EXPECT_TRUE(std::filesystem::is_directory(shm)) << "the directory is created first";
  EXPECT_EQ(std::filesystem::status(shm).permissions(), std::filesystem::perms(0750));

  EXPECT_EQ(*root, "/tmp/varnok_ipc/" + config::sha256_hex(std::filesystem::canonical(shm).string()).substr(0, 20));
  EXPECT_EQ(config::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::filesystem::create_directory_symlink(shm, dir.path() / "link");
  EXPECT_EQ(derive_short_local_ipc_root((shm.string() + "/")), root);
  EXPECT_EQ(derive_short_local_ipc_root((dir.path() / "link").string()), root);
  EXPECT_EQ(derive_short_local_ipc_root((dir.path() / "a" / "." / "b").string()), root);
  EXPECT_NE(derive_short_local_ipc_root((dir.path() / "a").string()), root);
}

TEST(StartupLocalIpcRoot, FailuresAndTheDisabledTransport) {
  varnok_testing::TempDir dir;
  EXPECT_EQ(derive_short_local_ipc_root("  ").error().message, "share_mem_path cannot be empty");
  std::ofstream(dir.path() / "file") << "x";
  const std::string below_file = (dir.path() / "file" / "shm").string();
  EXPECT_EQ(derive_short_local_ipc_root(below_file).error().message,
            "share_mem_path must be creatable before deriving local_ipc_root: path='" + below_file +
                "', err=Not a directory");

  config::TestSpecConfig test_spec;
  auto wrapped = cluster_manager_local_ipc_root(below_file, test_spec);
  ASSERT_FALSE(wrapped);
  EXPECT_TRUE(wrapped.error().message.starts_with("failed to derive local_ipc_root: share_mem_path must be creatable"));

  test_spec.disable_local_ipc = true;
  const auto untouched = dir.path() / "never";
  auto disabled = cluster_manager_local_ipc_root(untouched.string(), test_spec);
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(*disabled);
  EXPECT_FALSE(std::filesystem::exists(untouched));
}

TEST(StartupRdmaControl, DevicesLockTheListATransportModeTakesTheDefault) {
  using varnok_davad_contract::RdmaControlDefault;
  using varnok_davad_contract::RdmaControlLockedExplicit;
  EXPECT_FALSE(test_spec_config_rdma_control_init(nullptr));
  config::TestSpecConfig test_spec;
  EXPECT_FALSE(test_spec_config_rdma_control_init(&test_spec));
  test_spec.transport_mode = config::TestSpecTransportMode::TransferWithRpc;
  EXPECT_EQ(test_spec_config_rdma_control_init(&test_spec),
            varnok_davad_contract::ClusterManagerRdmaControlInit(RdmaControlDefault{}));
  test_spec.transport_mode.reset();
  test_spec.rdma_device_names = std::vector<std::string>{"mlx5_0", "mlx5_1"};
  EXPECT_EQ(test_spec_config_rdma_control_init(&test_spec),
            varnok_davad_contract::ClusterManagerRdmaControlInit(RdmaControlLockedExplicit{{"mlx5_0", "mlx5_1"}}));
}

TEST(StartupDefaultConfigFile, YamlBeforeYmlAndADirectoryCounts) {
  varnok_testing::TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_FALSE(find_default_config_file());
  std::ofstream("config.yml") << "x";
  EXPECT_EQ(find_default_config_file(), "config.yml");
  std::filesystem::create_directory("config.yaml");
  EXPECT_EQ(find_default_config_file(), "config.yaml");
  std::filesystem::current_path(previous);
}

TEST(StartupLoadConfig, ProvidedIsTakenAsItIsAndAMissingDefaultFileIsAConfigurationError) {
  config::MasterConfig provided;
  provided.instance_key = "m0";
  testing::internal::CaptureStdout();
  auto taken = load_config<config::MasterConfigYaml>(
      ConfigArg<config::MasterConfig>{ConfigArg<config::MasterConfig>::Provided{provided}}, "master");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Using provided master configuration\n");
  EXPECT_EQ(taken, provided);

  varnok_testing::TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  testing::internal::CaptureStdout();
  auto missing = load_config<config::MasterConfigYaml>(ConfigArg<config::MasterConfig>{}, "master");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), KvError(ConfigError::FileReadError{std::string(kNoConfigFile)}));

  std::ofstream("config.yml") << "instance_key: [";
  testing::internal::CaptureStdout();
  auto broken = load_config<config::MasterConfigYaml>(ConfigArg<config::MasterConfig>{}, "master");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Using default config file: \"config.yml\"\n");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().get_if<ConfigError>(), nullptr);
  std::filesystem::current_path(previous);
}

TEST(StartupFinishInit, AFailedGraphShutsTheFrameworkDownAndBecomesOneError) {
  auto rt = Runtime::create({.name = "finish-init", .worker_threads = 2});
  using framework_init_generated::InitError;
  auto first = rt->block_on([]() -> Task<std::pair<Framework, std::expected<void, StartupError>>> {
    Framework fw = Framework::create("varnok_kv.master:c:m");
    auto ok = co_await finish_framework_init(fw, {});
    EXPECT_TRUE(ok);
    auto failed = co_await finish_framework_init(
        fw, std::unexpected(InitError("boom").context("init node failed: ClusterManager.step.1.init2").context("run init dag")));
    co_return std::pair{fw, std::move(failed)};
  }());
  auto& [fw, failed] = first.value();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "Failed to initialize framework: run init dag: init node failed: ClusterManager.step.1.init2: boom");
  EXPECT_FALSE(fw.register_shutdown_poller().is_running()) << "the framework was shut down";

  // A shutdown that fails too is named after the init error.
  auto second = rt->block_on([]() -> Task<std::expected<void, StartupError>> {
    Framework fw = Framework::create("varnok_kv.master:c:m2");
    auto participant = fw.core().pre_shutdown_barrier().register_participant("fs").value();
    auto released = std::make_shared<varnok_framework::Notify>();
    auto reporting = varnok_framework::spawn(
        [](varnok_framework::PreShutdownParticipant p, std::shared_ptr<varnok_framework::Notify> release) -> Task<void> {
          (void)co_await p.wait_requested();
          p.report_attempt_failure("busy");
          co_await release->notified();
          std::move(p).finish();
        }(std::move(participant), released));
    auto result = co_await finish_framework_init(fw, std::unexpected(InitError("boom")));
    released->notify_one();
    (void)co_await reporting.async_join();
    co_return result;
  }());
  ASSERT_FALSE(second.value());
  EXPECT_EQ(second.value().error().message,
            "Failed to initialize framework: boom; failed to shut down partially initialized framework: dependent fs "
            "pre-shutdown attempt 1 failed: busy");
}

}  // namespace
}  // namespace varnok_kv::startup
