// A small fake of everything the probe reads: a sysfs and /dev tree under a temporary root, a
// verbs library with devices of the test's choosing (counting what is still open), an
// environment and an allocator that fails on request.
#pragma once

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rdma_probe/snapshot.h"
#include "testing/temp_dir.h"

namespace varnok_rdma_probe::testing {

class FakeTree {
 public:
  FakeTree() : dir_("rdma-probe-tree") {}
  std::string root() const { return dir_.path().string(); }
  std::string path(const std::string& rel) const { return root() + "/" + rel; }

  void file(const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::ofstream(path(rel)) << content;
  }
  void dir(const std::string& rel) const { std::filesystem::create_directories(path(rel)); }
  // A symbolic link at `rel` to `target_rel` inside the tree.
  void link(const std::string& rel, const std::string& target_rel) const {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::filesystem::create_symlink(path(target_rel), path(rel));
  }

 private:
  varnok_testing::TempDir dir_;
};

struct FakePort {
  std::optional<ibv_port_attr> attr;  // none: the port query returns EIO and leaves errno alone
};

struct FakeDevice {
  std::optional<std::string> name;  // none: verbs gives no name
  int open_errno = 0;               // not 0: the open fails with it
  int query_errno = 0;              // not 0: the device query fails with it
  int pd_errno = 0;                 // not 0: the protection domain fails with it
  std::uint8_t phys_port_cnt = 0;
  std::map<std::uint8_t, FakePort> ports;
};

inline ibv_port_attr port_attr(ibv_port_state state, std::uint8_t phys_state, std::uint8_t link_layer, ibv_mtu mtu,
                               std::uint16_t lid, int gid_tbl_len) {
  ibv_port_attr a{};
  a.state = state;
  a.phys_state = phys_state;
  a.link_layer = link_layer;
  a.active_mtu = mtu;
  a.lid = lid;
  a.gid_tbl_len = gid_tbl_len;
  return a;
}

class FakeVerbs final : public VerbsApi {
 public:
  std::vector<FakeDevice> devices;
  bool list_fails = false;
  int list_errno = ENOSYS;
  int count_written = 0;  // the count a failing list call writes

  // Lists, contexts and protection domains handed out and not given back.
  int outstanding() const { return lists_ + static_cast<int>(contexts_.size()) + pds_; }

  ibv_device** get_device_list(int* num_devices) override {
    if (list_fails) {
      *num_devices = count_written;
      errno = list_errno;
      return nullptr;
    }
    entries_.assign(devices.size(), ibv_device{});
    pointers_.clear();
    for (auto& e : entries_) pointers_.push_back(&e);
    pointers_.push_back(nullptr);
    *num_devices = static_cast<int>(devices.size());
    ++lists_;
    return pointers_.data();
  }
  void free_device_list(ibv_device** /*list*/) override { --lists_; }
  const char* get_device_name(ibv_device* device) override {
    const auto& name = devices[index(device)].name;
    return name ? name->c_str() : nullptr;
  }
  ibv_context* open_device(ibv_device* device) override {
    const auto& d = devices[index(device)];
    if (d.open_errno != 0) return fail<ibv_context>(d.open_errno);
    auto context = std::make_unique<ibv_context>();
    auto* raw = context.get();
    contexts_.emplace(raw, Open{index(device), std::move(context)});
    return raw;
  }
  void close_device(ibv_context* context) override { contexts_.erase(context); }
  int query_device(ibv_context* context, ibv_device_attr* attr) override {
    const auto& d = device_of(context);
    if (d.query_errno != 0) {
      errno = d.query_errno;
      return d.query_errno;
    }
    attr->phys_port_cnt = d.phys_port_cnt;
    return 0;
  }
  ibv_pd* alloc_pd(ibv_context* context) override {
    const auto& d = device_of(context);
    if (d.pd_errno != 0) return fail<ibv_pd>(d.pd_errno);
    ++pds_;
    return &pd_;
  }
  void dealloc_pd(ibv_pd* /*pd*/) override { --pds_; }
  int query_port(ibv_context* context, std::uint8_t port, ibv_port_attr* attr) override {
    const auto& d = device_of(context);
    const auto it = d.ports.find(port);
    if (it == d.ports.end() || !it->second.attr) return EIO;
    *attr = *it->second.attr;
    return 0;
  }

 private:
  struct Open {
    std::size_t device;
    std::unique_ptr<ibv_context> context;
  };
  template <class T>
  static T* fail(int error_number) {
    errno = error_number;
    return nullptr;
  }
  std::size_t index(ibv_device* device) const { return static_cast<std::size_t>(device - entries_.data()); }
  const FakeDevice& device_of(ibv_context* context) const { return devices[contexts_.at(context).device]; }

  std::vector<ibv_device> entries_;
  std::vector<ibv_device*> pointers_;
  std::map<ibv_context*, Open> contexts_;
  ibv_pd pd_{};
  int lists_ = 0;
  int pds_ = 0;
};

// A host over the fake tree and verbs, an empty environment (unless set) and the C allocator
// (unless `fail_after` allocations are allowed, then every later one fails).
struct FakeHost {
  FakeTree tree;
  FakeVerbs verbs;
  std::map<std::string, std::string> env;
  std::optional<int> fail_after;
  int allocations = 0;

  ProbeHost host() {
    ProbeHost h;
    h.verbs = &verbs;
    h.root = tree.root();
    h.getenv = [this](const char* name) -> const char* {
      const auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    };
    h.malloc = [this](std::size_t size) { return allow() ? std::malloc(size) : nullptr; };
    h.calloc = [this](std::size_t n, std::size_t size) { return allow() ? std::calloc(n, size) : nullptr; };
    return h;
  }

 private:
  bool allow() { return !fail_after || allocations++ < *fail_after; }
};

}  // namespace varnok_rdma_probe::testing
