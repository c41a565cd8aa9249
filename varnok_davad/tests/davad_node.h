// One node as a process holds it through the real communication library: a cluster manager joined
// on etcd and a P2pModule started over it, held by the least of a framework container. Shared by
// the two-process test and its peer program.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "varnok_davad/p2p_module.h"
#include "varnok_framework/runtime.h"

namespace varnok_davad_testing {

namespace cr = varnok_davad_contract::closed_runtime;

class DavadNode {
 public:
  // Runs on `runtime`: installs the host table, constructs and joins the cluster manager, builds
  // and starts the P2P module (init2, init3). Errors are display texts.
  static std::expected<std::unique_ptr<DavadNode>, std::string> start(
      std::shared_ptr<varnok_framework::Runtime> runtime, const std::string& etcd_endpoint,
      const std::string& cluster, const std::string& id);
  ~DavadNode();

  const std::shared_ptr<varnok_davad::p2p::P2pModule>& module() const { return module_; }
  cr::ClosedRuntimeHandle p2p_handle() const { return p2p_; }
  cr::ClosedRuntimeHandle cluster_handle() const { return cluster_; }

  // Stops the framework, shuts the module down and drops the cluster manager; then checks that the
  // library knows neither handle any more. Errors name what went wrong or what is left.
  std::expected<void, std::string> stop();

 private:
  class Framework;
  DavadNode() = default;

  std::shared_ptr<varnok_framework::Runtime> runtime_;
  cr::ClosedRuntimeHandle cluster_{};
  cr::ClosedRuntimeHandle p2p_{};
  std::shared_ptr<varnok_davad::p2p::P2pModule> module_;
  std::shared_ptr<Framework> framework_;
  bool stopped_ = false;
};

}  // namespace varnok_davad_testing
