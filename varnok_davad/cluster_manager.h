// The module side of the cluster manager as the peer RPC module needs it: the manager's own
// endpoint in the communication library, obtained when it is constructed, and the framework
// interface that hands the manager out.
#pragma once

#include "varnok_davad_closed_sdk/closed_runtime.h"

namespace varnok_davad::cluster {

class ClusterManager {
 public:
  explicit ClusterManager(varnok_davad_contract::closed_runtime::ClosedRuntimeHandle handle) : handle_(handle) {}
  varnok_davad_contract::closed_runtime::ClosedRuntimeHandle closed_runtime_handle() const { return handle_; }

 private:
  varnok_davad_contract::closed_runtime::ClosedRuntimeHandle handle_;
};

class ClusterManagerAccessTrait {
 public:
  virtual ~ClusterManagerAccessTrait() = default;
  virtual const ClusterManager& cluster_manager() const = 0;
};

}  // namespace varnok_davad::cluster
