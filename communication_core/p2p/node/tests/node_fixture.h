// One assembled node for the multi-process tests: a runtime, an etcd-backed cluster manager that
// has joined and watches the cluster, and a P2pModule started with the real start-up services.
// Every node answers message kEchoReq with "re:" + payload and records what it was asked.
#pragma once

#include "communication_core/membership/cluster_manager.h"
#include "communication_core/p2p/core/p2p_module.h"
#include "communication_core/p2p/relay_caps_worker/relay_caps_worker.h"
#include "varnok_framework/runtime.h"
#include "varnok_framework/shutdown.h"

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace communication_core::node::testing {

inline constexpr uint32_t kEchoReq = 3201;
inline constexpr uint32_t kEchoResp = 3202;
inline constexpr std::string_view kTestCommit = "node-assembly-test";

// Sends warnings and errors (or what VARNOK_LOG selects) of this process to stderr, so that a failure shows why; logs go under
// `dir`. Call once per process.
void init_stderr_log(const std::string& dir, std::string_view instance);

struct NodeSpec {
  std::vector<std::string> etcd_endpoints;
  std::string cluster;
  std::string id;
  std::string role = "master";
  // Member metadata beyond the role.
  std::vector<std::pair<std::string, std::string>> metadata = {};
  RelayCapsWorkerTiming relay_caps_timing = {};
};

class AssembledNode {
 public:
  static std::expected<std::unique_ptr<AssembledNode>, std::string> start(const NodeSpec& node_spec);
  ~AssembledNode();

  P2pModule& module() { return *module_; }
  const std::shared_ptr<membership::ClusterManager>& membership() const { return cm_; }
  const std::shared_ptr<varnok_framework::Runtime>& runtime() const { return rt_; }
  const std::string& id() const { return id_; }
  // Polls the node core's link state toward `peer` until it is `want` or `limit` passed.
  bool wait_link_state(const std::string& peer, TransferLinkP2pState want, std::chrono::milliseconds limit);
  // One echo call; the answer's body.
  std::expected<std::string, std::string> call(const std::string& to, std::string payload,
                                               std::chrono::milliseconds timeout);
  // Payloads this node was asked to echo, in arrival order.
  std::vector<std::string> received();
  bool wait_received(const std::string& payload, std::chrono::milliseconds limit);

 private:
  class MemberContext;
  class ModuleView;
  AssembledNode() = default;
  template <class T>
  std::expected<T, std::string> run(varnok_framework::Task<T> task);
  void install_echo();

  std::string id_;
  std::shared_ptr<varnok_framework::Runtime> rt_;
  varnok_framework::ShutdownPoller poller_;
  std::shared_ptr<MemberContext> member_ctx_;
  std::shared_ptr<membership::ClusterManager> cm_;
  std::shared_ptr<ModuleView> view_;
  std::shared_ptr<P2pModule> module_;
  std::mutex mu_;
  std::vector<std::string> received_;
};

}  // namespace communication_core::node::testing
