// Configuration, identifiers and on-disk layout of the shared-memory IPC layer.
//
// Everything a host's IPC state consists of lives below one root directory (owner-only, 0700):
//   services/<service id>.service        static description (service_id, service_name, pattern)
//   services/<service id>.dynamic        mapped registry of ports and attached nodes
//   nodes/shm_<node id>.node_monitor     liveness: the owning process holds a POSIX write lock
//   nodes/<node id>/shm_<service id>.service_tag   the node is attached to that service
//   nodes/<node id>/<service id>_<port id>.publisher|.listener   port segments (mapped)
#pragma once

#include "communication_core/shm_ipc/ipc_error.h"

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace varnok_shm_ipc {

// A random 128-bit id (nodes, ports). Printed as 32 lowercase hex digits.
struct UniqueId {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;

  static UniqueId random();
  std::string to_hex() const;
  bool is_zero() const { return hi == 0 && lo == 0; }
  auto operator<=>(const UniqueId&) const = default;
};

class Config {
 public:
  // The root must be an absolute path without NUL bytes. A trailing "/" is kept as given.
  static IpcResult<Config> with_root(std::string_view root);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path services_dir() const { return root_ / "services"; }
  std::filesystem::path nodes_dir() const { return root_ / "nodes"; }

 private:
  std::filesystem::path root_;
};

enum class MessagingPattern : std::uint8_t { PublishSubscribe, Event };

// A validated service name: 1..255 bytes, no control characters, no '"' and no '\'.
class ServiceName {
 public:
  static IpcResult<ServiceName> create(std::string_view name);
  const std::string& as_str() const { return name_; }
  bool operator==(const ServiceName&) const = default;

 private:
  std::string name_;
};

// The stable id of a (pattern, name) pair: 16 lowercase hex digits.
std::string service_id_for(MessagingPattern pattern, const ServiceName& name);

std::filesystem::path service_file(const Config& config, std::string_view service_id);
std::filesystem::path service_dynamic_file(const Config& config, std::string_view service_id);
std::filesystem::path node_dir(const Config& config, const UniqueId& node);
std::filesystem::path node_monitor_file(const Config& config, std::string_view node_id);
std::filesystem::path service_tag_file(const Config& config, const UniqueId& node,
                                       std::string_view service_id);

}  // namespace varnok_shm_ipc

template <>
struct std::hash<varnok_shm_ipc::UniqueId> {
  size_t operator()(const varnok_shm_ipc::UniqueId& id) const noexcept {
    return std::hash<std::uint64_t>()(id.hi * 0x9e3779b97f4a7c15ULL ^ id.lo);
  }
};
