// Test double: a library cluster-manager object for tests that only need a P2P module; every
// call fails.
#pragma once

#include "varnok_davad_closed_sdk/boundary.h"
#include "varnok_davad_closed_sdk/runtime_objects.h"

namespace varnok_davad_closed_sdk::test_doubles {

struct NoClusterManager : CoreClusterManager {
  varnok_framework::Task<CallResult<varnok_davad_contract::closed_runtime::ClosedRuntimeClusterManagerResponse>>
  call(varnok_davad_contract::closed_runtime::ClosedRuntimeClusterManagerCall) override {
    co_return std::unexpected(cluster_error("not used"));
  }
  CallResult<std::shared_ptr<CoreClusterEventStream>> open_event_stream() override {
    return std::unexpected(cluster_error("not used"));
  }
  CallResult<std::shared_ptr<CoreRdmaResolvedConfigStream>> open_rdma_resolved_config_stream() override {
    return std::unexpected(cluster_error("not used"));
  }
  varnok_framework::Task<void> shutdown() override { co_return; }
};

}  // namespace varnok_davad_closed_sdk::test_doubles
