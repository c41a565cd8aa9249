#include "varnok_kv/config/large_file_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "testing/temp_dir.h"

namespace varnok_kv::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

KvError invalid(std::string m) { return ConfigError::InvalidClientConfig{std::move(m)}; }

unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(LargeFilePaths, VerifiesRoots) {
  EXPECT_EQ(verify_non_empty_root_path_list({" /a ", "/b", "/a"}).value(), (LargeFilePaths{{"/a", "/b", "/a"}}));
  EXPECT_EQ(verify_non_empty_root_path_list({}).error(), invalid("large_file_paths must contain at least one path"));
  EXPECT_EQ(verify_non_empty_root_path_list({"/a", "/b", "\t"}).error(),
            invalid("large_file_paths[2] cannot be empty"));
  EXPECT_EQ(LargeFilePaths{}.fs_disk_cache_base_dir().error(),
            invalid("large_file_paths must contain at least one path"));
  EXPECT_EQ(varnok_davad_contract::codec::debug_string(LargeFilePaths{{"/a"}}), "LargeFilePaths { paths: [\"/a\"] }");
}

TEST(LargeFilePaths, FirstUsableRootWins) {
  varnok_testing::TempDir dir;
  const std::string blocked = (dir.path() / "file").string();  // a file: nothing can be created below it
  std::ofstream(blocked) << "x";
  const std::string good = (dir.path() / "good").string();
  const std::string other = (dir.path() / "other").string();

  const LargeFilePaths roots{{blocked, good, other}};
  struct Dir {
    std::expected<std::string, KvError> got;
    std::string relative;
    unsigned mode;
  };
  const std::vector<Dir> dirs{
      {roots.kv_logs_dir("c1"), "c1_cluster_kv_logs", 0750},
      {roots.kv_profiles_dir("c1"), "c1_cluster_kv_profiles", 0750},
      {roots.third_party_logs_dir("c1"), "c1_cluster_third_party_logs", 0750},
      {roots.fs_disk_cache_base_dir(), "varnok_fs_disk_cache", 0700},
      {roots.side_transfer_runtime_dir("c1", "owner-1"), "c1_cluster_kv_logs/side_transfer_runtime/owner-1", 0700},
  };
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const auto& d : dirs) {
    ASSERT_TRUE(d.got.has_value()) << d.got.error().display();
    EXPECT_EQ(*d.got, (fs::path(good) / d.relative).string());
    EXPECT_TRUE(fs::is_directory(*d.got));
    EXPECT_EQ(mode_of(*d.got), d.mode & ~mask) << d.relative;
  }
  EXPECT_FALSE(fs::exists(other));

  // Every usable root keeps an SSD directory; the key becomes one path component.
  auto ssd = roots.kv_ssd_storage_root_limits("c1", "a/b c", {1, 2, 3});
  ASSERT_TRUE(ssd.has_value()) << ssd.error().display();
  const std::string component = safe_path_component("a/b c");
  EXPECT_EQ(*ssd, (std::vector<std::pair<std::string, std::uint64_t>>{
                      {(fs::path(good) / "c1_cluster_kv_ssd_storage" / component).string(), 2},
                      {(fs::path(other) / "c1_cluster_kv_ssd_storage" / component).string(), 3}}));
  EXPECT_EQ(
      roots.kv_ssd_storage_root_limits("c1", "a/b c", {1, 2}).error(),
      invalid("large_limit_size length must match large_file_paths length: large_limit_size=2 large_file_paths=3"));

  // No usable root: every candidate with its reason.
  const LargeFilePaths none{{blocked, blocked + "/x"}};
  auto failed = none.kv_logs_dir("c1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), invalid(fmt::format("large_file_paths contains no usable root for kv logs; tried: "
                                                "{0}/c1_cluster_kv_logs (Not a directory), "
                                                "{0}/x/c1_cluster_kv_logs (Not a directory)",
                                                blocked)));
  EXPECT_THAT(none.kv_ssd_storage_root_limits("c1", "k", {1, 1}).error().display(),
              HasSubstr("no usable root for kv ssd storage; tried: "));
}

TEST(LargeFilePaths, NamesThatWouldLeaveTheRootAreRefused) {
  varnok_testing::TempDir dir;
  const LargeFilePaths roots{{dir.path().string()}};
  for (std::string_view name :
       {std::string_view(".."), std::string_view("."), std::string_view("a/b"), std::string_view("a\0b", 3)}) {
    EXPECT_EQ(roots.kv_logs_dir(name).error(), KvError(ConfigError::InvalidClusterName{std::string(name)}));
    EXPECT_EQ(roots.kv_ssd_storage_root_limits(name, "k", {1}).error(),
              KvError(ConfigError::InvalidClusterName{std::string(name)}));
  }
  EXPECT_EQ(roots.side_transfer_runtime_dir("c", "../x").error(), KvError(ConfigError::InvalidInstanceKey{"../x"}));
  EXPECT_EQ(roots.side_transfer_runtime_dir("c", "..").error(), KvError(ConfigError::InvalidInstanceKey{".."}));
  EXPECT_TRUE(roots.kv_logs_dir("a..b").has_value());
  EXPECT_TRUE(fs::is_empty(dir.path() / "a..b_cluster_kv_logs"));
}

TEST(LargeFilePaths, SafePathComponentAndSharedPath) {
  EXPECT_EQ(safe_path_component(""), "v1-e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(safe_path_component("x/y"), safe_path_component("x/y"));
  EXPECT_NE(safe_path_component("x/y"), safe_path_component("x/z"));

  EXPECT_EQ(cluster_scoped_shared_path("/dev/shm/", "c").value(), "/dev/shm/c");
  EXPECT_EQ(cluster_scoped_shared_path(" /dev/shm ", " c ").value(), "/dev/shm/c");
  EXPECT_EQ(cluster_scoped_shared_path("  ", "c").error(),
            KvError(ConfigError::InvalidInstanceKey{"shared path root cannot be empty"}));
  EXPECT_EQ(cluster_scoped_shared_path("/r", " ").error(), KvError(ConfigError::InvalidClusterName{" "}));
  EXPECT_EQ(cluster_scoped_shared_path("/r", " .. ").error(), KvError(ConfigError::InvalidClusterName{".."}));
}

}  // namespace
}  // namespace varnok_kv::config
