// The bootstrap's steps over folders laid out in a temp dir; the whole import over the staged
// package tree is covered by python/tests/test_bootstrap.py.
#include "varnok_native/bootstrap.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace varnok_native::bootstrap {
namespace {

void touch(const fs::path& path, const std::string& text = "") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(BootstrapTest, LibraryFolderIsTheSiblingOfThePackageFolder) {
  EXPECT_EQ(libs_dir_of_module("/site/varnok_native/mod.so"), fs::path("/site/varnok_native.libs"));
  EXPECT_EQ(libs_dir_of_module("/varnok_native/mod.so"), fs::path("/varnok_native.libs"));
  EXPECT_EQ(libs_dir_of_module("/mod.so"), std::nullopt);
}

TEST(BootstrapTest, LdLibraryPathPutsTheFolderFirstAndDropsOtherCopies) {
  const std::string libs = "/site/varnok_native.libs";
  struct Case {
    std::optional<std::string> before;
    std::string after;
  };
  const Case cases[] = {
      {std::nullopt, libs},
      {"", libs},
      {"/opt/lib: /opt/lib::/other/varnok_native.libs/sub:" + libs, libs + ":/opt/lib"},
      {" /a :/b:/a", libs + ":/a:/b"},
      {"/x/varnok_native.libs.old", libs + ":/x/varnok_native.libs.old"},
      {std::string("/a:\xff"), libs},  // not UTF-8: ignored as a whole
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rebuild_ld_library_path(libs, c.before), c.after) << c.before.value_or("<unset>");
  }
}

TEST(BootstrapTest, DriverFileNamesItsDriverOnTheFirstMeaningfulLine) {
  EXPECT_EQ(parse_driver_name("driver mlx5\n"), "mlx5");
  EXPECT_EQ(parse_driver_name("# comment\n\n  \r\n  driver   efa  \r\nnonsense"), "efa");
  EXPECT_EQ(parse_driver_name("driver mlx5 extra\n"), std::nullopt);
  EXPECT_EQ(parse_driver_name("provider mlx5\n"), std::nullopt);
  EXPECT_EQ(parse_driver_name("driver\n"), std::nullopt);
  EXPECT_EQ(parse_driver_name("# only a comment\n\n"), std::nullopt);
  EXPECT_EQ(parse_driver_name(std::string("driver a\0b", 10)), std::nullopt);
}

TEST(BootstrapTest, DiscoveryFindsOneProviderPerDriverAndReportsTheRest) {
  varnok_testing::TempDir dir;
  const fs::path libs = dir.path() / "varnok_native.libs";
  touch(libs / "libibverbs.d" / "mlx5.driver", "driver mlx5\n");
  touch(libs / "libibverbs.d" / "efa.driver", "driver efa\n");
  touch(libs / "libibverbs.d" / "rxe.driver", "driver rxe\n");
  touch(libs / "libibverbs.d" / "bad.driver", "driver\n");
  touch(libs / "libibverbs.d" / "siw.driver", "driver siw\n");
  touch(libs / "libibverbs.d" / "README", "driver ignored\n");
  touch(libs / "libibverbs" / "libmlx5-rdmav34.so");
  touch(libs / "libefa-rdmav34.so");
  touch(libs / "librxe-rdmav34.so");
  touch(libs / "libibverbs" / "librxe-rdmav34.so");

  const auto found = discover_bundled_ibverbs_driver_config(libs);
  const fs::path d = libs / "libibverbs.d";
  EXPECT_EQ(found.driver_dir, d);
  ASSERT_EQ(found.driver_files.size(), 5u);
  EXPECT_EQ(found.driver_files.front(), d / "bad.driver");
  ASSERT_EQ(found.drivers.size(), 2u);
  EXPECT_EQ(found.drivers[0].driver_name, "efa");
  EXPECT_EQ(found.drivers[0].provider_path, libs / "libefa-rdmav34.so");
  EXPECT_EQ(found.drivers[1].driver_name, "mlx5");
  EXPECT_EQ(found.drivers[1].provider_path, libs / "libibverbs" / "libmlx5-rdmav34.so");
  const std::vector<std::string> expected{
      "config_parse_fail:" + (d / "bad.driver").string(),
      "config_ok:" + (d / "efa.driver").string() + "=>driver=efa=>provider=" + (libs / "libefa-rdmav34.so").string(),
      "config_ok:" + (d / "mlx5.driver").string() + "=>driver=mlx5=>provider=" +
          (libs / "libibverbs" / "libmlx5-rdmav34.so").string(),
      "provider_ambiguous:" + (d / "rxe.driver").string() + "=>driver=rxe=>candidates=" +
          (libs / "libibverbs" / "librxe-rdmav34.so").string() + "," + (libs / "librxe-rdmav34.so").string(),
      "provider_missing:" + (d / "siw.driver").string() + "=>driver=siw",
  };
  EXPECT_EQ(found.diagnostics, expected);
}

TEST(BootstrapTest, DiscoveryWithoutDriverFolderOrDriverFiles) {
  varnok_testing::TempDir dir;
  const auto missing = discover_bundled_ibverbs_driver_config(dir.path());
  EXPECT_EQ(missing.diagnostics, std::vector<std::string>{"config_dir_missing:" + (dir.path() / "libibverbs.d").string()});
  EXPECT_EQ(missing.driver_dir, std::nullopt);
  fs::create_directory(dir.path() / "libibverbs.d");
  const auto empty = discover_bundled_ibverbs_driver_config(dir.path());
  EXPECT_EQ(empty.diagnostics, std::vector<std::string>{"config_dir_empty:" + (dir.path() / "libibverbs.d").string()});
}

TEST(BootstrapTest, VerbsLibraryChoice) {
  varnok_testing::TempDir dir;
  const fs::path& libs = dir.path();
  touch(libs / "libibverbs.so.1.14");
  fs::create_directory(libs / "libibverbs");
  EXPECT_EQ(choose_verbs_libraries(libs), std::vector<fs::path>{libs / "libibverbs.so.1.14"});
  touch(libs / "libibverbs.so.1");
  EXPECT_EQ(choose_verbs_libraries(libs), std::vector<fs::path>{libs / "libibverbs.so.1"});
  touch(libs / "libibverbs-5a3c.so.1");
  EXPECT_EQ(choose_verbs_libraries(libs), std::vector<fs::path>{libs / "libibverbs-5a3c.so.1"});
}

TEST(BootstrapTest, PreloadRecordsEachOutcome) {
  std::vector<std::string> outcomes;
  EXPECT_FALSE(preload_by_path("/nonexistent/libnothing.so", outcomes));
  EXPECT_FALSE(preload_by_path(fs::path(std::string("/a\0b.so", 7)), outcomes));
  EXPECT_TRUE(preload_by_path("libm.so.6", outcomes));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"path_fail:/nonexistent/libnothing.so",
                                                std::string("path_invalid:/a\0b.so", 20), "path_ok:libm.so.6"}));
}

TEST(BootstrapTest, SingleRootCheckOverTheMemoryMap) {
  const std::string root = "/site/varnok_native.libs";
  const std::string own = "7f00-7f10 r-xp 00000000 08:01 11 /site/varnok_native.libs/libvarnok_davad_core.so\n";
  const std::string own2 = "7f10-7f20 r--p 00000000 08:01 11 /site/varnok_native.libs/libvarnok_davad_core.so\n";
  const std::string other = "7f20-7f30 r-xp 00000000 08:01 12 /other/varnok_native.libs/libibverbs.so.1\n";
  const std::string unrelated = "7f30-7f40 r-xp 00000000 08:01 13 /usr/lib/libc.so.6\n";

  EXPECT_TRUE(check_single_libs_root(root, std::nullopt));
  EXPECT_TRUE(check_single_libs_root(root, unrelated));
  EXPECT_TRUE(check_single_libs_root(root, own + own2 + unrelated));

  auto two = check_single_libs_root(root, own + other + unrelated);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(),
            "multiple varnok_native.libs roots detected; authoritative_root=Some(\"/site/varnok_native.libs\") "
            "loaded_roots=[\"/other/varnok_native.libs\", \"/site/varnok_native.libs\"]; call_site=init_dynamic_libraries "
            "relevant_loaded_libraries=[\"" +
                own.substr(0, own.size() - 1) + "\", \"" + other.substr(0, other.size() - 1) + "\"]");

  auto different = check_single_libs_root(root, other);
  ASSERT_FALSE(different);
  EXPECT_TRUE(different.error().starts_with(
      "loaded varnok_native.libs root does not match authoritative root; authoritative_root=/site/varnok_native.libs "
      "loaded_root=/other/varnok_native.libs; call_site=init_dynamic_libraries relevant_loaded_libraries=["))
      << different.error();
}

}  // namespace
}  // namespace varnok_native::bootstrap
