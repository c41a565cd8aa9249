// One node as a process holds it through the real communication library: a ClusterManager joined
// on etcd and a P2pModule started over it, held by the least of a framework container. Shared by
// the two-process test and its peer program.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "varnok_davad/p2p_module.h"
#include "varnok_davad_contract/membership/member_metadata.h"
#include "varnok_framework/runtime.h"

namespace varnok_davad_testing {

namespace cr = varnok_davad_contract::closed_runtime;
class TestFramework;

// How the node joins. The default is a master reached over TCP. Clients of one share group on one
// host with one local IPC root reach each other over shared memory; the group's owner binds to
// itself once it knows its start time (`owns_share_group`), its members name it.
struct DavadNodeOptions {
  std::string role = "master";
  // Further member metadata (for example "p2p_relay": "true").
  std::map<std::string, std::string> metadata;
  std::optional<std::string> local_ipc_root;
  std::optional<varnok_davad_contract::member_metadata::ShareGroupOwnerRef> share_group_owner;
  bool owns_share_group = false;
  // The TCP transport's tuning; absent fields keep the library's defaults.
  varnok_davad_contract::p2p::surface::P2pTcpThreadTransportTuning tcp_tuning;
};

// One runtime request through the library, run on `rt` (not from one of its threads), within 30 s;
// the error is the failure's display text.
std::expected<cr::ClosedRuntimeResponse, std::string> invoke_library(varnok_framework::Runtime& rt,
                                                                     cr::ClosedRuntimeRequest request);

class DavadNode {
 public:
  // Runs on `runtime`: installs the host table, constructs and joins the cluster manager, builds
  // and starts the P2P module (init2, init3). Errors are display texts.
  static std::expected<std::unique_ptr<DavadNode>, std::string> start(
      std::shared_ptr<varnok_framework::Runtime> runtime, const std::string& etcd_endpoint,
      const std::string& cluster, const std::string& id, const DavadNodeOptions& options = {});
  ~DavadNode();

  const std::shared_ptr<varnok_davad::p2p::P2pModule>& module() const { return module_; }
  const std::shared_ptr<varnok_davad::cluster::ClusterManager>& cluster_manager() const { return cluster_manager_; }
  // The framework holding the module and the cluster manager.
  const std::shared_ptr<TestFramework>& framework() const { return framework_; }
  cr::ClosedRuntimeHandle p2p_handle() const { return p2p_; }
  cr::ClosedRuntimeHandle cluster_handle() const { return cluster_; }
  // This run's member start time, as the cluster records it (what a share-group binding names).
  std::int64_t start_time() const { return start_time_; }
  // The lane the library now picks to send to `peer`: "tcp", "shm", or nothing while it has none.
  // Not on a thread of the node's runtime.
  std::optional<std::string_view> send_lane(const std::string& peer) const;

  // Stops the framework, shuts the module down and drops the cluster manager; then checks that the
  // library knows neither handle any more. Errors name what went wrong or what is left.
  std::expected<void, std::string> stop();

 private:
  DavadNode() = default;

  std::shared_ptr<varnok_framework::Runtime> runtime_;
  cr::ClosedRuntimeHandle cluster_{};
  cr::ClosedRuntimeHandle p2p_{};
  std::int64_t start_time_ = 0;
  std::shared_ptr<varnok_davad::cluster::ClusterManager> cluster_manager_;
  std::shared_ptr<varnok_davad::p2p::P2pModule> module_;
  std::shared_ptr<TestFramework> framework_;
  bool stopped_ = false;
};

}  // namespace varnok_davad_testing
