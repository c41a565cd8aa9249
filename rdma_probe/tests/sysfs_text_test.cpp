// The probe's text, file and number functions over small files of a fake tree.
#include "rdma_probe/sysfs_text.h"

#include <gtest/gtest.h>

#include "rdma_probe/tests/fake_host.h"

namespace varnok_rdma_probe {
namespace {

using testing::FakeTree;
using Strings = std::vector<std::string>;

TEST(SysfsText, ReadTextFileTrimsAndTellsWhatIsMissing) {
  FakeTree t;
  t.file("plain", "16.35.2000\n");
  t.file("padded", " \t mlx5_core \n\n");
  t.file("blank", " \n");
  t.dir("a_directory");
  EXPECT_EQ(read_text_file(t.path("plain")), "16.35.2000");
  EXPECT_EQ(read_text_file(t.path("padded")), "mlx5_core");
  EXPECT_EQ(read_text_file(t.path("blank")), std::nullopt);
  EXPECT_EQ(read_text_file(t.path("missing")), std::nullopt);
  // Opens but cannot be read.
  EXPECT_EQ(read_text_file(t.path("a_directory")), std::nullopt);
}

TEST(SysfsText, ReadTextFileStopsAtOnePageOnACharacterBoundary) {
  FakeTree t;
  // "é" is two bytes: the second would lie past the bound, so the character goes whole.
  const std::string head(kMaxTextFileBytes - 1, 'a');
  t.file("long", head + "\xC3\xA9" + std::string(100, 'b'));
  EXPECT_EQ(read_text_file(t.path("long")), head);
  t.file("exact", std::string(kMaxTextFileBytes, 'c'));
  EXPECT_EQ(read_text_file(t.path("exact"))->size(), kMaxTextFileBytes);
  t.file("longer_ascii", std::string(kMaxTextFileBytes + 10, 'd'));
  EXPECT_EQ(read_text_file(t.path("longer_ascii"))->size(), kMaxTextFileBytes);
}

TEST(SysfsText, DirectoriesListSortedWithoutDuplicates) {
  FakeTree t;
  for (const char* name : {"mlx5_1", "mlx5_0", "bnxt_re0"}) t.dir(std::string("ib/") + name);
  EXPECT_EQ(read_dir_entry_names(t.path("ib")), (Strings{"bnxt_re0", "mlx5_0", "mlx5_1"}));
  EXPECT_TRUE(read_dir_entry_names(t.path("missing")).empty());

  // GID entries: contents sorted, repeats and unreadable or blank entries left out.
  t.file("ndevs/0", "eth1\n");
  t.file("ndevs/1", "eth0\n");
  t.file("ndevs/2", "eth1\n");
  t.file("ndevs/3", "\n");
  t.dir("ndevs/4");
  EXPECT_EQ(read_dir_text_entries(t.path("ndevs")), (Strings{"eth0", "eth1"}));
  EXPECT_TRUE(read_dir_text_entries(t.path("missing")).empty());
}

TEST(SysfsText, RealpathBasenameFollowsLinks) {
  FakeTree t;
  t.dir("sys/devices/pci0000:3a/0000:3b:00.0");
  t.link("sys/class/infiniband/mlx5_0/device", "sys/devices/pci0000:3a/0000:3b:00.0");
  EXPECT_EQ(realpath_basename(t.path("sys/class/infiniband/mlx5_0/device")), "0000:3b:00.0");
  EXPECT_EQ(realpath_basename(t.path("sys/class/infiniband/mlx5_1/device")), std::nullopt);
  EXPECT_EQ(realpath_basename("/"), std::nullopt);
}

TEST(SysfsText, JoinsAndAccumulates) {
  EXPECT_EQ(join_csv({}), std::nullopt);
  EXPECT_EQ(join_csv({"eth0"}), "eth0");
  EXPECT_EQ(join_csv({"mlx5_1", "mlx5_0"}), "mlx5_1,mlx5_0");
  std::string errors;
  append_error(errors, "first");
  append_error(errors, "second");
  EXPECT_EQ(errors, "first; second");
  EXPECT_EQ(trim_copy("\v\f x \r\n"), "x");
}

TEST(SysfsText, NetdevSpeeds) {
  const struct {
    const char* text;
    std::optional<std::int32_t> gbps;
  } cases[] = {
      {"100000", 100}, {"25000\n", 25}, {"  2500", 3},  {"1500", 2},           {"100", 0},
      {"-1", {}},      {"0", {}},       {"unknown", {}}, {"40000 Mb/s", 40}, {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_netdev_speed_gbps(c.text), c.gbps) << c.text;
}

TEST(SysfsText, PcieLinkSpeedAndWidthFiles) {
  FakeTree t;
  const struct {
    const char* text;
    std::optional<double> gtps;
    std::optional<std::uint32_t> width;
  } cases[] = {
      {"16.0 GT/s PCIe", 16.0, 16}, {"8.0 GT/s", 8.0, 8}, {"x16", {}, 16}, {"X8", {}, 8},
      {"2.5", 2.5, 2},              {"Unknown", {}, {}},  {"0", {}, {}},   {"99999999999999999999", 1e20, {}},
  };
  for (const auto& c : cases) {
    t.file("attr", c.text);
    EXPECT_EQ(load_pcie_link_speed_gtps(t.path("attr")), c.gtps) << c.text;
    EXPECT_EQ(load_pcie_link_width(t.path("attr")), c.width) << c.text;
  }
  EXPECT_EQ(load_pcie_link_speed_gtps(t.path("missing")), std::nullopt);
  EXPECT_EQ(load_pcie_link_width(t.path("missing")), std::nullopt);
}

}  // namespace
}  // namespace varnok_rdma_probe
