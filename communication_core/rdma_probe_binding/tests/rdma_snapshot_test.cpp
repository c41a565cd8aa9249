// The binding over hand-made probe records, over the real probe library on this host, and the
// runtime description of this very process.
#include "communication_core/rdma_probe_binding/rdma_snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace varnok_cxx::rdma_probe {
namespace {

using Strings = std::vector<std::string>;

varnok_rdma_probe_port_c full_port() {
  varnok_rdma_probe_port_c c{};
  c.device = "mlx5_0";
  c.port = 1;
  c.port_key = "mlx5_0:1";
  c.netdev = "ens1f0";
  c.pci_bdf = "0000:3b:00.0";
  c.pcie_max_bandwidth_mbps = 252062;
  c.numa_node = 1;
  c.speed_gbps = 100;
  c.driver = "mlx5_core";
  c.firmware = "16.35.2000";
  c.link_layer = 2;
  c.port_state = 5;
  c.phys_state = 6;
  c.active_mtu_bytes = 4096;
  c.lid = 7;
  c.gid_count = 128;
  c.open_ok = 1;
  c.alloc_pd_ok = 1;
  c.usable = 1;
  c.last_error = "ibv_query_port failed: x";
  return c;
}

TEST(RdmaSnapshotBinding, PortRecordConversion) {
  RdmaPortSnapshot full;
  full.device = "mlx5_0";
  full.port = 1;
  full.port_key = "mlx5_0:1";
  full.netdev = "ens1f0";
  full.pci_bdf = "0000:3b:00.0";
  full.pcie_max_bandwidth_mbps = 252062;
  full.numa_node = 1;
  full.speed_gbps = 100;
  full.driver = "mlx5_core";
  full.firmware = "16.35.2000";
  full.link_layer = RdmaLinkLayer::Ethernet;
  full.port_state = RdmaPortState::Active;
  full.phys_state = RdmaPhysState::LinkUp;
  full.active_mtu_bytes = 4096;
  full.lid = 7;
  full.gid_count = 128;
  full.open_ok = full.alloc_pd_ok = full.usable = true;
  full.last_error = "ibv_query_port failed: x";
  EXPECT_EQ(port_snapshot_from_c(full_port()), full);

  // Zeros, NULLs and empty texts are "not determined"; NULL names become empty texts.
  varnok_rdma_probe_port_c bare{};
  bare.port = 257;  // only the low 8 bits travel
  bare.netdev = "";
  bare.numa_node = -1;
  RdmaPortSnapshot none;
  none.port = 1;
  EXPECT_EQ(port_snapshot_from_c(bare), none);
  bare.numa_node = 0;
  EXPECT_EQ(port_snapshot_from_c(bare).numa_node, 0);

  const struct {
    std::uint32_t code;
    RdmaLinkLayer link;
    RdmaPortState state;
    RdmaPhysState phys;
  } codes[] = {
      {0, RdmaLinkLayer::Unknown, RdmaPortState::Unknown, RdmaPhysState::Unknown},
      {1, RdmaLinkLayer::Infiniband, RdmaPortState::Nop, RdmaPhysState::NoStateChange},
      {2, RdmaLinkLayer::Ethernet, RdmaPortState::Down, RdmaPhysState::Sleep},
      {3, RdmaLinkLayer::Unknown, RdmaPortState::Init, RdmaPhysState::Polling},
      {5, RdmaLinkLayer::Unknown, RdmaPortState::Active, RdmaPhysState::PortConfigurationTraining},
      {6, RdmaLinkLayer::Unknown, RdmaPortState::ActiveDefer, RdmaPhysState::LinkUp},
      {7, RdmaLinkLayer::Unknown, RdmaPortState::Unknown, RdmaPhysState::LinkErrorRecovery},
      {8, RdmaLinkLayer::Unknown, RdmaPortState::Unknown, RdmaPhysState::PhyTest},
      {9, RdmaLinkLayer::Unknown, RdmaPortState::Unknown, RdmaPhysState::Unknown},
  };
  for (const auto& c : codes) {
    varnok_rdma_probe_port_c p{};
    p.link_layer = p.port_state = p.phys_state = c.code;
    const auto s = port_snapshot_from_c(p);
    EXPECT_EQ(s.link_layer, c.link) << c.code;
    EXPECT_EQ(s.port_state, c.state) << c.code;
    EXPECT_EQ(s.phys_state, c.phys) << c.code;
  }

  // Bytes that are not UTF-8 keep their place as U+FFFD.
  varnok_rdma_probe_port_c odd = full_port();
  odd.device = "mlx\xff_0";
  odd.firmware = "16.\xc3";
  const auto s = port_snapshot_from_c(odd);
  EXPECT_EQ(s.device, "mlx\xEF\xBF\xBD_0");
  EXPECT_EQ(s.firmware, "16.\xEF\xBF\xBD");
}

TEST(RdmaSnapshotBinding, ResultRecordConversion) {
  varnok_rdma_probe_port_c ports[2] = {full_port(), full_port()};
  ports[1].port = 2;
  ports[1].port_key = "mlx5_0:2";
  varnok_rdma_probe_result_c r{};
  r.ports = ports;
  r.port_count = 2;
  r.error = "ibv_open_device failed for mlx5_1: x";
  r.verbs_device_count = 2;
  r.ibv_get_device_list_device_count_raw = 2;
  r.verbs_device_names_csv = "mlx5_0,mlx5_1";
  r.sysfs_infiniband_entries_csv = " mlx5_0 ,, mlx5_1,";
  r.dev_infiniband_entries_csv = "";
  r.env_rdmav_drivers = " mlx5";  // handed over as the probe trimmed it: no second trim
  r.env_ld_library_path = "";
  auto s = probe_snapshot_from_c(r);
  ASSERT_EQ(s.ports.size(), 2u);
  EXPECT_EQ(s.ports[1].port_key, "mlx5_0:2");
  EXPECT_EQ(s.ports[1].port, 2);
  EXPECT_EQ(s.probe_error, "ibv_open_device failed for mlx5_1: x");
  EXPECT_EQ(s.verbs_device_count, 2u);
  EXPECT_EQ(s.ibv_get_device_list_device_count_raw, 2);
  EXPECT_FALSE(s.ibv_get_device_list_returned_null);
  EXPECT_EQ(s.ibv_get_device_list_errno, std::nullopt);
  EXPECT_EQ(s.verbs_device_names, (Strings{"mlx5_0", "mlx5_1"}));
  EXPECT_EQ(s.sysfs_infiniband_entries, (Strings{"mlx5_0", "mlx5_1"}));
  EXPECT_TRUE(s.dev_infiniband_entries.empty());
  EXPECT_EQ(s.env_rdmav_drivers, " mlx5");
  EXPECT_EQ(s.env_ibv_drivers, std::nullopt);
  EXPECT_EQ(s.env_ld_library_path, std::nullopt);

  // A failed device list: errno 0 still reads as absent; no array means no ports.
  varnok_rdma_probe_result_c failed{};
  failed.port_count = 3;
  failed.ibv_get_device_list_returned_null = 1;
  failed.ibv_get_device_list_device_count_raw = -1;
  s = probe_snapshot_from_c(failed);
  EXPECT_TRUE(s.ports.empty());
  EXPECT_TRUE(s.ibv_get_device_list_returned_null);
  EXPECT_EQ(s.ibv_get_device_list_errno, std::nullopt);
  EXPECT_EQ(s.ibv_get_device_list_device_count_raw, -1);
  failed.ibv_get_device_list_errno = ENOSYS;
  EXPECT_EQ(probe_snapshot_from_c(failed).ibv_get_device_list_errno, ENOSYS);

  EXPECT_EQ(RdmaProbeCallError{-1}.display(), "varnok_rdma_probe_snapshot failed: rc=-1");
}

TEST(RdmaSnapshotBinding, TextHelpers) {
  EXPECT_EQ(copy_optional_c_string(nullptr), std::nullopt);
  EXPECT_EQ(copy_optional_c_string(""), std::nullopt);
  EXPECT_EQ(copy_optional_c_string(" a "), " a ");
  EXPECT_TRUE(copy_csv_c_string(nullptr).empty());
  EXPECT_TRUE(copy_csv_c_string(" , ,").empty());
  EXPECT_EQ(copy_csv_c_string("a"), (Strings{"a"}));
  EXPECT_EQ(trim_to_option(" \t\n"), std::nullopt);
  EXPECT_EQ(trim_to_option(" x y\n"), "x y");
  EXPECT_EQ(read_link_optional("/proc/self/root"), "/");
  EXPECT_EQ(read_link_optional("/nonexistent/link"), std::nullopt);
  EXPECT_EQ(read_link_optional("/proc/self/cmdline"), std::nullopt);  // not a link
}

// The port snapshot's compact encoding: the twenty fields in order, enumerations by variant index.
TEST(RdmaSnapshotBinding, PortSnapshotCompactEncoding) {
  RdmaPortSnapshot p;
  p.device = "d";
  p.port = 1;
  p.port_key = "d:1";
  p.pci_bdf = "p";
  p.pcie_max_bandwidth_mbps = 5;
  p.numa_node = 0;
  p.link_layer = RdmaLinkLayer::Ethernet;
  p.port_state = RdmaPortState::Active;
  p.phys_state = RdmaPhysState::LinkUp;
  p.active_mtu_bytes = 4096;
  p.lid = 7;
  p.gid_count = 2;
  p.open_ok = p.alloc_pd_ok = true;
  const std::vector<std::uint8_t> golden = {
      1, 0, 0, 0, 0, 0, 0, 0, 'd',             // device
      1,                                        // port
      3, 0, 0, 0, 0, 0, 0, 0, 'd', ':', '1',   // port_key
      0,                                        // netdev
      1, 1, 0, 0, 0, 0, 0, 0, 0, 'p',          // pci_bdf
      1, 5, 0, 0, 0, 0, 0, 0, 0,               // pcie_max_bandwidth_mbps
      1, 0, 0, 0, 0,                            // numa_node
      0, 0, 0,                                  // speed_gbps, driver, firmware
      1, 0, 0, 0,                               // link_layer Ethernet
      4, 0, 0, 0,                               // port_state Active
      5, 0, 0, 0,                               // phys_state LinkUp
      0, 0x10, 0, 0,                            // active_mtu_bytes
      7, 0,                                     // lid
      2, 0, 0, 0,                               // gid_count
      1, 1, 0,                                  // open_ok, alloc_pd_ok, usable
      0,                                        // last_error
  };
  const auto bytes = varnok_davad_contract::codec::encode(p);
  EXPECT_EQ(std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                      reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size()),
            golden);
  EXPECT_EQ(varnok_davad_contract::codec::decode<RdmaPortSnapshot>(bytes), p);
}

TEST(RdmaSnapshotBinding, RuntimeSnapshotDescribesThisProcess) {
  // This test binary starts no thread, so it may still change its environment.
  ::setenv("RDMAV_DRIVERS", " mlx5 \n", 1);
  ::setenv("IBV_DRIVERS", "   ", 1);
  ::setenv("VARNOK_NATIVE_LIBS_DIR", "/opt/varnok_native.libs", 1);
  const auto s = capture_rdma_runtime_snapshot();
  EXPECT_EQ(s.pid, ::getpid());
  EXPECT_EQ(s.ppid, ::getppid());
  EXPECT_EQ(s.exe, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(s.cwd, std::filesystem::current_path().string());
  EXPECT_EQ(s.root, "/");
  ASSERT_FALSE(s.cmdline.empty());
  EXPECT_NE(s.cmdline[0].find("comm_rdma_probe_binding_tests"), std::string::npos);
  ASSERT_EQ(s.namespace_links.size(), 7u);
  EXPECT_EQ(s.namespace_links[0].rfind("mnt=mnt:[", 0), 0u);
  EXPECT_EQ(s.namespace_links[2].rfind("net=net:[", 0), 0u);
  EXPECT_EQ(s.env_rdmav_drivers, "mlx5");
  EXPECT_EQ(s.env_ibv_drivers, std::nullopt);
  EXPECT_EQ(s.env_varnok_native_libs_dir, "/opt/varnok_native.libs");

  // Whole maps lines, one per mapped segment: the probe library and the verbs library are
  // linked into this binary.
  EXPECT_TRUE(std::is_sorted(s.relevant_loaded_libraries.begin(), s.relevant_loaded_libraries.end()));
  const auto lines_naming = [&](std::string_view name) {
    return std::count_if(s.relevant_loaded_libraries.begin(), s.relevant_loaded_libraries.end(),
                         [&](const std::string& line) { return line.find(name) != std::string::npos; });
  };
  EXPECT_GE(lines_naming("libvarnok_rdma_probe.so"), 2);
  EXPECT_GE(lines_naming("libibverbs.so"), 2);
  for (const auto& line : s.relevant_loaded_libraries) EXPECT_NE(line.find('-'), std::string::npos) << line;
}

// No RDMA device here: the real probe reports none, and its diagnostics say why.
TEST(RdmaSnapshotBinding, RealProbeOnThisHost) {
  auto s = probe_rdma_snapshot();
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(s->runtime_snapshot.pid, ::getpid());
  if (std::filesystem::exists("/sys/class/infiniband")) GTEST_SKIP() << "this host has RDMA devices";
  EXPECT_TRUE(s->ports.empty());
  EXPECT_EQ(s->verbs_device_count, 0u);
  EXPECT_TRUE(s->verbs_device_names.empty());
  EXPECT_TRUE(s->sysfs_infiniband_entries.empty());
  if (s->ibv_get_device_list_returned_null) {
    // Without kernel RDMA support the verbs library cannot list devices at all.
    ASSERT_TRUE(s->ibv_get_device_list_errno.has_value());
    EXPECT_EQ(s->probe_error, "ibv_get_device_list failed: " + std::string(std::strerror(*s->ibv_get_device_list_errno)));
  } else {
    EXPECT_EQ(s->probe_error, std::nullopt);
  }
}

}  // namespace
}  // namespace varnok_cxx::rdma_probe
