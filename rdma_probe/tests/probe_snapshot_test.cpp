// Whole snapshots over fake sysfs trees and fake verbs devices: every port field, every
// diagnostic, every failure path, and who frees what.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <thread>

#include "rdma_probe/device_probe.h"
#include "rdma_probe/sysfs_text.h"
#include "rdma_probe/tests/fake_host.h"

namespace varnok_rdma_probe {
namespace {

using testing::FakeDevice;
using testing::FakeHost;
using testing::FakePort;
using testing::FakeTree;
using testing::port_attr;

using Text = std::optional<std::string>;

Text text(const char* p) { return p == nullptr ? Text{} : Text{p}; }

// A port record as values, to compare whole records.
struct PortView {
  std::string device;
  std::uint32_t port = 0;
  std::string port_key;
  Text netdev{}, pci_bdf{};
  std::int64_t pcie_max_bandwidth_mbps = 0;
  std::int32_t numa_node = -1;
  std::int32_t speed_gbps = 0;
  Text driver{}, firmware{};
  std::uint32_t link_layer = 0, port_state = 0, phys_state = 0, active_mtu_bytes = 0;
  std::uint16_t lid = 0;
  std::uint32_t gid_count = 0;
  int open_ok = 1, alloc_pd_ok = 1, usable = 0;
  Text last_error{};
  bool operator==(const PortView&) const = default;
};

void PrintTo(const PortView& p, std::ostream* os) {
  const auto t = [](const Text& v) { return v ? "\"" + *v + "\"" : std::string("NULL"); };
  *os << p.port_key << " device=" << p.device << " port=" << p.port << " netdev=" << t(p.netdev)
      << " pci_bdf=" << t(p.pci_bdf) << " bw=" << p.pcie_max_bandwidth_mbps << " numa=" << p.numa_node
      << " speed=" << p.speed_gbps << " driver=" << t(p.driver) << " fw=" << t(p.firmware) << " ll=" << p.link_layer
      << " state=" << p.port_state << " phys=" << p.phys_state << " mtu=" << p.active_mtu_bytes << " lid=" << p.lid
      << " gids=" << p.gid_count << " open=" << p.open_ok << " pd=" << p.alloc_pd_ok << " usable=" << p.usable
      << " last_error=" << t(p.last_error);
}

PortView view(const varnok_rdma_probe_port_c& c) {
  EXPECT_EQ(c.reserved0, 0u);
  EXPECT_EQ(c.reserved1, 0u);
  return {c.device, c.port, c.port_key, text(c.netdev), text(c.pci_bdf), c.pcie_max_bandwidth_mbps, c.numa_node,
          c.speed_gbps, text(c.driver), text(c.firmware), c.link_layer, c.port_state, c.phys_state,
          c.active_mtu_bytes, c.lid, c.gid_count, c.open_ok, c.alloc_pd_ok, c.usable, text(c.last_error)};
}

// One snapshot, destroyed with the object.
class Taken {
 public:
  explicit Taken(FakeHost& h) : rc(take_snapshot(h.host(), &r)) {}
  ~Taken() { destroy_result(&r); }
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;

  std::vector<PortView> ports() const {
    std::vector<PortView> out;
    for (std::uint64_t i = 0; i < r.port_count; ++i) out.push_back(view(r.ports[i]));
    return out;
  }

  varnok_rdma_probe_result_c r;
  std::int32_t rc;
};

bool all_zero(const varnok_rdma_probe_result_c& r) {
  static const varnok_rdma_probe_result_c zero{};
  return std::memcmp(&r, &zero, sizeof r) == 0;
}

std::string reason(int error_number) { return std::strerror(error_number); }

const ibv_port_attr kActiveIb = port_attr(IBV_PORT_ACTIVE, 5, IBV_LINK_LAYER_INFINIBAND, IBV_MTU_4096, 7, 128);

// The PCI function of a device, its driver and firmware, and the class entry that links to it.
std::string add_pci_device(const FakeTree& t, const std::string& name, const std::string& bdf) {
  const std::string pci = "sys/devices/pci0000:3a/0000:3a:00.0/" + bdf;
  t.file(pci + "/max_link_speed", "16.0 GT/s PCIe\n");
  t.file(pci + "/max_link_width", "16\n");
  t.file(pci + "/numa_node", "1\n");
  t.dir("sys/bus/pci/drivers/mlx5_core");
  t.link(pci + "/driver", "sys/bus/pci/drivers/mlx5_core");
  t.link("sys/class/infiniband/" + name + "/device", pci);
  t.file("sys/class/infiniband/" + name + "/fw_ver", "16.35.2000\n");
  return pci;
}

FakeDevice one_port_device(const std::string& name, ibv_port_attr attr = kActiveIb) {
  FakeDevice d;
  d.name = name;
  d.phys_port_cnt = 1;
  d.ports[1] = FakePort{attr};
  return d;
}

TEST(ProbeSnapshot, DeviceWithTwoPortsFillsEveryField) {
  FakeHost h;
  const auto pci = add_pci_device(h.tree, "mlx5_0", "0000:3b:00.0");
  h.tree.dir(pci + "/net/ib0");
  h.tree.dir(pci + "/net/ib1");
  h.tree.file("sys/class/infiniband/mlx5_0/ports/1/rate", "100 Gb/sec (4X EDR)\n");
  h.tree.file("sys/class/infiniband/mlx5_0/ports/1/gid_attrs/ndevs/0", "ib0\n");
  h.tree.dir("sys/class/infiniband/mlx5_1");  // listed by the kernel, not by verbs
  h.tree.dir("dev/infiniband/uverbs0");
  h.tree.dir("dev/infiniband/rdma_cm");
  h.env = {{"RDMAV_DRIVERS", " mlx5 \n"}, {"IBV_DRIVERS", "   "}};
  FakeDevice d;
  d.name = "mlx5_0";
  d.phys_port_cnt = 2;
  d.ports[1] = FakePort{kActiveIb};
  d.ports[2] = FakePort{};  // its query fails
  h.verbs.devices = {d};

  Taken s(h);
  ASSERT_EQ(s.rc, 0);
  const PortView port1{.device = "mlx5_0", .port = 1, .port_key = "mlx5_0:1", .netdev = "ib0",
                       .pci_bdf = "0000:3b:00.0", .pcie_max_bandwidth_mbps = 252062, .numa_node = 1,
                       .speed_gbps = 100, .driver = "mlx5_core", .firmware = "16.35.2000", .link_layer = 1,
                       .port_state = 5, .phys_state = 6, .active_mtu_bytes = 4096, .lid = 7, .gid_count = 128,
                       .usable = 1};
  // No GID entries: the PCI function's interfaces; two of them give no speed.
  const PortView port2{.device = "mlx5_0", .port = 2, .port_key = "mlx5_0:2", .netdev = "ib0,ib1",
                       .pci_bdf = "0000:3b:00.0", .pcie_max_bandwidth_mbps = 252062, .numa_node = 1,
                       .driver = "mlx5_core", .firmware = "16.35.2000",
                       .last_error = "ibv_query_port failed: " + reason(EIO)};
  EXPECT_EQ(s.ports(), (std::vector<PortView>{port1, port2}));

  EXPECT_EQ(text(s.r.error), std::nullopt);
  EXPECT_EQ(s.r.verbs_device_count, 1u);
  EXPECT_EQ(s.r.ibv_get_device_list_device_count_raw, 1);
  EXPECT_EQ(s.r.ibv_get_device_list_returned_null, 0);
  EXPECT_EQ(s.r.ibv_get_device_list_errno, 0);
  EXPECT_EQ(text(s.r.verbs_device_names_csv), "mlx5_0");
  EXPECT_EQ(text(s.r.sysfs_infiniband_entries_csv), "mlx5_0,mlx5_1");
  EXPECT_EQ(text(s.r.dev_infiniband_entries_csv), "rdma_cm,uverbs0");
  EXPECT_EQ(text(s.r.env_rdmav_drivers), "mlx5");
  EXPECT_EQ(text(s.r.env_ibv_drivers), std::nullopt);
  EXPECT_EQ(text(s.r.env_ld_library_path), std::nullopt);
  EXPECT_EQ(h.verbs.outstanding(), 0);
}

TEST(ProbeSnapshot, PortNetdevAndSpeed) {
  const std::string port = "sys/class/infiniband/mlx5_0/ports/1/";
  const struct {
    const char* name;
    std::function<void(const FakeTree&)> build;
    Text netdev;
    std::int32_t speed;
  } cases[] = {
      {"the rate file decides",
       [&](const FakeTree& t) {
         t.file(port + "rate", "100 Gb/sec (4X EDR)");
         t.file(port + "gid_attrs/ndevs/0", "eth0");
         t.file("sys/class/net/eth0/speed", "25000");
       },
       "eth0", 100},
      {"a rate rounds half away from zero", [&](const FakeTree& t) { t.file(port + "rate", "2.5 Gb/sec (1X SDR)"); },
       {}, 3},
      {"the first GID interface with a speed",
       [&](const FakeTree& t) {
         t.file(port + "gid_attrs/ndevs/0", "eth1");
         t.file(port + "gid_attrs/ndevs/1", "eth0");
         t.file("sys/class/net/eth0/speed", "-1");
         t.file("sys/class/net/eth1/speed", "25000");
       },
       "eth0,eth1", 25},
      {"a speed that rounds to 0 ends the search",
       [&](const FakeTree& t) {
         t.file(port + "gid_attrs/ndevs/0", "eth0");
         t.file(port + "gid_attrs/ndevs/1", "eth1");
         t.file("sys/class/net/eth0/speed", "100");
         t.file("sys/class/net/eth1/speed", "25000");
       },
       "eth0,eth1", 0},
      {"a GID interface that is missing",
       [&](const FakeTree& t) { t.file(port + "gid_attrs/ndevs/0", "eth9"); }, "eth9", 0},
      {"an unreadable rate file",
       [&](const FakeTree& t) {
         t.dir(port + "rate");
         t.file(port + "gid_attrs/ndevs/0", "eth0");
         t.file("sys/class/net/eth0/speed", "40000\n");
       },
       "eth0", 40},
      {"one interface of the PCI function",
       [&](const FakeTree& t) {
         t.dir(add_pci_device(t, "mlx5_0", "0000:3b:00.0") + "/net/ens1f0");
         t.file("sys/class/net/ens1f0/speed", "50000");
       },
       "ens1f0", 50},
      {"two interfaces of the PCI function",
       [&](const FakeTree& t) {
         const auto pci = add_pci_device(t, "mlx5_0", "0000:3b:00.0");
         t.dir(pci + "/net/ens1f1");
         t.dir(pci + "/net/ens1f0");
         t.file("sys/class/net/ens1f0/speed", "50000");
       },
       "ens1f0,ens1f1", 0},
      {"nothing to go by", [](const FakeTree&) {}, {}, 0},
  };
  for (const auto& c : cases) {
    FakeHost h;
    c.build(h.tree);
    h.verbs.devices = {one_port_device("mlx5_0")};
    Taken s(h);
    ASSERT_EQ(s.rc, 0) << c.name;
    ASSERT_EQ(s.r.port_count, 1u) << c.name;
    EXPECT_EQ(text(s.r.ports[0].netdev), c.netdev) << c.name;
    EXPECT_EQ(s.r.ports[0].speed_gbps, c.speed) << c.name;
  }
}

TEST(ProbeSnapshot, DeviceSysfsFacts) {
  const std::string pci = "sys/devices/pci0000:3a/0000:3b:00.0";
  struct Facts {
    Text pci_bdf;
    std::int64_t bandwidth;
    std::int32_t numa;
    Text driver, firmware;
    bool operator==(const Facts&) const = default;
  };
  const auto device = [&](const FakeTree& t, std::map<std::string, std::string> files) {
    t.dir(pci);
    for (const auto& [name, content] : files) t.file(pci + "/" + name, content);
    t.link("sys/class/infiniband/mlx5_0/device", pci);
  };
  const struct {
    const char* name;
    std::function<void(const FakeTree&)> build;
    Facts facts;
  } cases[] = {
      {"PCIe 4 x16", [&](const FakeTree& t) { device(t, {{"max_link_speed", "16.0 GT/s PCIe"}, {"max_link_width", "x16"}, {"numa_node", "1"}}); },
       {"0000:3b:00.0", 252062, 1, {}, {}}},
      {"PCIe 3 x16", [&](const FakeTree& t) { device(t, {{"max_link_speed", "8.0 GT/s PCIe"}, {"max_link_width", "16"}, {"numa_node", "-1"}}); },
       {"0000:3b:00.0", 126031, -1, {}, {}}},
      {"PCIe 2 x8", [&](const FakeTree& t) { device(t, {{"max_link_speed", "5.0 GT/s PCIe"}, {"max_link_width", "8"}, {"numa_node", "0"}}); },
       {"0000:3b:00.0", 32000, 0, {}, {}}},
      {"current speed when the maximum is missing",
       [&](const FakeTree& t) { device(t, {{"current_link_speed", "8.0 GT/s PCIe"}, {"max_link_width", "x4"}}); },
       {"0000:3b:00.0", 31508, -1, {}, {}}},
      {"current width when the maximum is missing",
       [&](const FakeTree& t) { device(t, {{"max_link_speed", "2.5 GT/s PCIe"}, {"current_link_width", "x8"}}); },
       {"0000:3b:00.0", 16000, -1, {}, {}}},
      {"an unknown speed and a numa node that is no number",
       [&](const FakeTree& t) { device(t, {{"max_link_speed", "Unknown"}, {"max_link_width", "16"}, {"numa_node", "abc"}}); },
       {"0000:3b:00.0", 0, -1, {}, {}}},
      {"driver and firmware",
       [&](const FakeTree& t) {
         device(t, {});
         t.dir("sys/bus/pci/drivers/mlx5_core");
         t.link(pci + "/driver", "sys/bus/pci/drivers/mlx5_core");
         t.file("sys/class/infiniband/mlx5_0/fw_ver", "16.35.2000\n");
       },
       {"0000:3b:00.0", 0, -1, "mlx5_core", "16.35.2000"}},
      // Nothing of the device is known, not even the firmware file that does exist.
      {"a device link that does not resolve",
       [&](const FakeTree& t) {
         t.link("sys/class/infiniband/mlx5_0/device", "sys/devices/gone");
         t.file("sys/class/infiniband/mlx5_0/fw_ver", "16.35.2000\n");
       },
       {{}, 0, -1, {}, {}}},
  };
  for (const auto& c : cases) {
    FakeHost h;
    c.build(h.tree);
    h.verbs.devices = {one_port_device("mlx5_0")};
    Taken s(h);
    ASSERT_EQ(s.rc, 0) << c.name;
    ASSERT_EQ(s.r.port_count, 1u) << c.name;
    const auto& p = s.r.ports[0];
    EXPECT_EQ((Facts{text(p.pci_bdf), p.pcie_max_bandwidth_mbps, p.numa_node, text(p.driver), text(p.firmware)}),
              c.facts)
        << c.name;
  }
}

TEST(ProbeSnapshot, StateCodes) {
  EXPECT_EQ(link_layer_code(IBV_LINK_LAYER_UNSPECIFIED), 0u);
  EXPECT_EQ(link_layer_code(IBV_LINK_LAYER_INFINIBAND), 1u);
  EXPECT_EQ(link_layer_code(IBV_LINK_LAYER_ETHERNET), 2u);
  EXPECT_EQ(link_layer_code(3), 0u);
  for (std::uint32_t state = 0; state < 6; ++state) {
    EXPECT_EQ(port_state_code(static_cast<ibv_port_state>(state)), state + 1);
  }
  EXPECT_EQ(port_state_code(static_cast<ibv_port_state>(6)), 0u);
  for (std::uint8_t phys = 0; phys < 8; ++phys) EXPECT_EQ(phys_state_code(phys), phys + 1u);
  EXPECT_EQ(phys_state_code(8), 0u);
  EXPECT_EQ(phys_state_code(255), 0u);
  const std::uint32_t mtus[] = {0, 256, 512, 1024, 2048, 4096, 0};
  for (std::uint32_t code = 0; code < 7; ++code) EXPECT_EQ(mtu_bytes(static_cast<ibv_mtu>(code)), mtus[code]);
}

TEST(ProbeSnapshot, DeviceFailuresStayInsideTheSnapshot) {
  FakeHost h;
  FakeDevice cannot_open = one_port_device("mlx5_0");
  cannot_open.open_errno = ENODEV;
  FakeDevice cannot_query = one_port_device("mlx5_1");
  cannot_query.query_errno = EINVAL;
  FakeDevice no_pd = one_port_device("mlx5_2");
  no_pd.pd_errno = ENOMEM;
  no_pd.phys_port_cnt = 2;  // port 2's query fails as well
  FakeDevice no_ports;
  no_ports.name = "mlx5_3";
  no_ports.pd_errno = ENOMEM;
  FakeDevice empty_name = one_port_device("");
  FakeDevice nameless = one_port_device("");
  nameless.name.reset();
  FakeDevice down = one_port_device("mlx5_4", port_attr(IBV_PORT_DOWN, 3, IBV_LINK_LAYER_ETHERNET, IBV_MTU_1024, 0, 16));
  h.verbs.devices = {cannot_open, cannot_query, no_pd, no_ports, empty_name, nameless, down};

  Taken s(h);
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(text(s.r.error), "ibv_open_device failed for mlx5_0: " + reason(ENODEV) +
                                 "; ibv_query_device failed for mlx5_1: " + reason(EINVAL));
  const std::string pd_error = "ibv_alloc_pd failed for mlx5_2: " + reason(ENOMEM);
  const PortView pd_port1{.device = "mlx5_2", .port = 1, .port_key = "mlx5_2:1", .link_layer = 1, .port_state = 5,
                          .phys_state = 6, .active_mtu_bytes = 4096, .lid = 7, .gid_count = 128, .alloc_pd_ok = 0,
                          .last_error = pd_error};
  const PortView pd_port2{.device = "mlx5_2", .port = 2, .port_key = "mlx5_2:2", .alloc_pd_ok = 0,
                          .last_error = pd_error + "; ibv_query_port failed: " + reason(EIO)};
  PortView unnamed{.device = "", .port = 1, .port_key = ":1", .link_layer = 1, .port_state = 5, .phys_state = 6,
                   .active_mtu_bytes = 4096, .lid = 7, .gid_count = 128, .usable = 1};
  const PortView down_port{.device = "mlx5_4", .port = 1, .port_key = "mlx5_4:1", .link_layer = 2, .port_state = 2,
                           .phys_state = 4, .active_mtu_bytes = 1024, .gid_count = 16};
  EXPECT_EQ(s.ports(), (std::vector<PortView>{pd_port1, pd_port2, unnamed, unnamed, down_port}));
  EXPECT_EQ(s.r.verbs_device_count, 7u);
  EXPECT_EQ(text(s.r.verbs_device_names_csv), "mlx5_0,mlx5_1,mlx5_2,mlx5_3,mlx5_4");
  EXPECT_EQ(h.verbs.outstanding(), 0);
}

TEST(ProbeSnapshot, DeviceListOutcomes) {
  const struct {
    const char* name;
    bool fails;
    int count_written;
    std::uint32_t verbs_device_count;
  } cases[] = {
      {"failure without a count", true, 0, 0},
      {"failure with a negative count", true, -1, 0},
      {"failure with a count", true, 2, 2},
      {"an empty list", false, 0, 0},
  };
  for (const auto& c : cases) {
    FakeHost h;
    h.tree.dir("sys/class/infiniband/mlx5_0");
    h.env = {{"LD_LIBRARY_PATH", "/opt/lib"}};
    h.verbs.list_fails = c.fails;
    h.verbs.count_written = c.count_written;
    Taken s(h);
    ASSERT_EQ(s.rc, 0) << c.name;
    EXPECT_EQ(s.r.ports, nullptr) << c.name;
    EXPECT_EQ(s.r.port_count, 0u) << c.name;
    EXPECT_EQ(s.r.ibv_get_device_list_returned_null, c.fails ? 1 : 0) << c.name;
    EXPECT_EQ(s.r.ibv_get_device_list_device_count_raw, c.count_written) << c.name;
    EXPECT_EQ(s.r.verbs_device_count, c.verbs_device_count) << c.name;
    // The list call's error number, though the directory reads after it failed with others.
    EXPECT_EQ(s.r.ibv_get_device_list_errno, c.fails ? ENOSYS : 0) << c.name;
    EXPECT_EQ(text(s.r.error), c.fails ? Text("ibv_get_device_list failed: " + reason(ENOSYS)) : Text()) << c.name;
    EXPECT_EQ(text(s.r.verbs_device_names_csv), std::nullopt) << c.name;
    EXPECT_EQ(text(s.r.sysfs_infiniband_entries_csv), "mlx5_0") << c.name;
    EXPECT_EQ(text(s.r.dev_infiniband_entries_csv), std::nullopt) << c.name;
    EXPECT_EQ(text(s.r.env_ld_library_path), "/opt/lib") << c.name;
    EXPECT_EQ(h.verbs.outstanding(), 0) << c.name;
  }
}

TEST(ProbeSnapshot, DeviceNamesKeepListOrderWithoutNameless) {
  FakeHost h;
  FakeDevice nameless = one_port_device("");
  nameless.name.reset();
  h.verbs.devices = {one_port_device("mlx5_1"), nameless, one_port_device("mlx5_0")};
  Taken s(h);
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(text(s.r.verbs_device_names_csv), "mlx5_1,mlx5_0");
  EXPECT_EQ(s.r.port_count, 3u);
}

// Every allocation of a full snapshot, failed in turn: -1 and a record that owns nothing (the
// AddressSanitizer build checks that nothing leaks).
TEST(ProbeSnapshot, AnAllocationFailureLeavesTheRecordEmpty) {
  const auto prepare = [](FakeHost& h) {
    add_pci_device(h.tree, "mlx5_0", "0000:3b:00.0");
    h.tree.file("sys/class/infiniband/mlx5_0/ports/1/gid_attrs/ndevs/0", "ib0");
    h.tree.dir("dev/infiniband/uverbs0");
    h.env = {{"RDMAV_DRIVERS", "mlx5"}, {"IBV_DRIVERS", "mlx5"}, {"LD_LIBRARY_PATH", "/opt/lib"}};
    FakeDevice d = one_port_device("mlx5_0");
    d.phys_port_cnt = 2;  // port 2 carries a last_error
    FakeDevice broken = one_port_device("mlx5_1");
    broken.open_errno = ENODEV;  // an error text
    h.verbs.devices = {d, broken};
  };
  int total = 0;
  {
    FakeHost h;
    prepare(h);
    h.fail_after = INT_MAX;
    Taken s(h);
    ASSERT_EQ(s.rc, 0);
    total = h.allocations;
  }
  // Six diagnostics, the error, the port array and six texts per port (port 1 has no
  // last_error, port 2 no netdev).
  EXPECT_EQ(total, 6 + 1 + 1 + 2 * 6);
  for (int allowed = 0; allowed < total; ++allowed) {
    FakeHost h;
    prepare(h);
    h.fail_after = allowed;
    varnok_rdma_probe_result_c r;
    std::memset(&r, 0x5a, sizeof r);
    EXPECT_EQ(take_snapshot(h.host(), &r), -1) << allowed;
    EXPECT_TRUE(all_zero(r)) << allowed;
    EXPECT_EQ(h.verbs.outstanding(), 0) << allowed;
  }
}

TEST(ProbeSnapshot, DestroyFreesOnlyWhatTheProbeHandedOutAndOnlyOnce) {
  EXPECT_EQ(take_snapshot(system_host(), nullptr), -1);
  destroy_result(nullptr);

  varnok_rdma_probe_result_c zero{};
  destroy_result(&zero);
  EXPECT_TRUE(all_zero(zero));

  FakeHost h;
  h.verbs.devices = {one_port_device("mlx5_0")};
  varnok_rdma_probe_result_c r;
  ASSERT_EQ(take_snapshot(h.host(), &r), 0);
  const varnok_rdma_probe_result_c copy = r;
  destroy_result(&r);
  EXPECT_TRUE(all_zero(r));
  destroy_result(&r);
  EXPECT_TRUE(all_zero(r));
  // The copy points at what is freed already: refused, untouched.
  varnok_rdma_probe_result_c stale = copy;
  destroy_result(&stale);
  EXPECT_EQ(std::memcmp(&stale, &copy, sizeof copy), 0);

  // A copy destroyed first leaves the original refused.
  ASSERT_EQ(take_snapshot(h.host(), &r), 0);
  varnok_rdma_probe_result_c moved = r;
  destroy_result(&moved);
  EXPECT_TRUE(all_zero(moved));
  const varnok_rdma_probe_result_c before = r;
  destroy_result(&r);
  EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);

  // A record filled elsewhere.
  varnok_rdma_probe_result_c foreign{};
  char text[] = "not from the probe";
  foreign.error = text;
  destroy_result(&foreign);
  EXPECT_EQ(foreign.error, text);

  // A record that owns no text (only counts) is simply zeroed.
  varnok_rdma_probe_result_c counts{};
  counts.verbs_device_count = 3;
  destroy_result(&counts);
  EXPECT_TRUE(all_zero(counts));
}

// Threads snapshot this host into their own records at once; each record is handed back once.
TEST(ProbeSnapshot, ConcurrentSnapshotsOfThisHost) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      const auto host = system_host();
      for (int i = 0; i < 100; ++i) {
        varnok_rdma_probe_result_c r;
        if (take_snapshot(host, &r) != 0) ++failures;
        destroy_result(&r);
        if (!all_zero(r)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace varnok_rdma_probe
