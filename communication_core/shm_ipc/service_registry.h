// Internal: the node state shared by a node's services and ports, and the mapped registry of one
// service (its settings, its ports and the nodes attached to it), changed under the service file's
// flock. Readers spot changes through the registry generation.
#pragma once

#include "communication_core/shm_ipc/config.h"
#include "communication_core/shm_ipc/os_util.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace varnok_shm_ipc::detail {

struct NodeState {
  Config config;
  UniqueId id;
  Fd monitor;  // holds the POSIX write lock that marks the node alive

  NodeState(Config c, UniqueId i, Fd m) : config(std::move(c)), id(i), monitor(std::move(m)) {}
  ~NodeState();
  NodeState(const NodeState&) = delete;
  NodeState& operator=(const NodeState&) = delete;
};

// The two port tables of a service: publishers/notifiers (A) and subscribers/listeners (B).
enum class Side : std::uint8_t { A, B };

struct ServiceLimits {
  std::uint32_t max_a = 0;
  std::uint32_t max_b = 0;
  std::uint32_t max_nodes = 0;
  std::uint32_t subscriber_buffer = 0;  // publish-subscribe only
  bool operator==(const ServiceLimits&) const = default;
};

struct PortInfo {
  std::uint32_t index;
  UniqueId port;
  UniqueId node;
};

class ServiceState {
 public:
  // Opens the service; with `create` set it is created when missing (and must then match the
  // given limits). Attaches the node to it.
  static IpcResult<std::shared_ptr<ServiceState>> open(std::shared_ptr<NodeState> node,
                                                       const ServiceName& name,
                                                       MessagingPattern pattern,
                                                       const ServiceLimits* create);
  ~ServiceState();
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  IpcResult<std::uint32_t> register_port(Side side, const UniqueId& port);
  void unregister_port(Side side, std::uint32_t index);
  std::uint64_t generation() const;
  std::vector<PortInfo> ports(Side side);

  const ServiceLimits& limits() const { return limits_; }
  const std::string& service_id() const { return service_id_; }
  const ServiceName& name() const { return name_; }
  const NodeState& node() const { return *node_; }
  std::filesystem::path port_segment(const UniqueId& node, const UniqueId& port,
                                     std::string_view ext) const;

 private:
  ServiceState() = default;

  std::shared_ptr<NodeState> node_;
  ServiceName name_;
  MessagingPattern pattern_{};
  std::string service_id_;
  ServiceLimits limits_;
  Fd fd_;
  Mapping map_;
  std::mutex mu_;  // flock does not exclude threads sharing one descriptor
};

// Removes a dead node's ports and attachment from one service (removing the service when no
// node is left). A service that does not exist counts as done.
IpcResult<void> detach_dead_node(const Config& config, std::string_view service_id,
                                 const UniqueId& node);

bool is_own_node(const UniqueId& node);
void register_own_node(const UniqueId& node);
void unregister_own_node(const UniqueId& node);

}  // namespace varnok_shm_ipc::detail
