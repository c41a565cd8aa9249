#include "communication_core/membership/tests/membership_fixture.h"

#include <cstdlib>

#include "varnok_framework/panic.h"

namespace communication_core::membership::testing {

namespace {
// Addresses must not depend on the test host's interfaces; set before any thread starts.
[[maybe_unused]] const int kHostIpSet = ::setenv("HOST_IP", "10.77.0.1", 1);
}  // namespace

const varnok_framework::ResourceRegistry& TestContext::resource_registry() const {
  varnok_framework::panic("resource registry not initialized");
}

void TestContext::async_panic(std::string message) const { varnok_framework::panic(std::move(message)); }

void TestContext::push_join_handle(std::string, varnok_framework::JoinHandle<void> handle) const {
  std::lock_guard lock(mu_);
  joins_.push_back(std::move(handle));
}

std::unique_ptr<TestNode> TestNode::create(ClusterManagerNewArg arg, ClusterManagerDeps deps) {
  auto node = std::make_unique<TestNode>();
  node->rt = varnok_framework::Runtime::create({"member-test", 2});
  node->ctx = std::make_shared<TestContext>(node->rt);
  node->cm = node->run(ClusterManager::create(std::move(arg), std::move(deps))).value();
  node->ctx->set_cluster_manager(node->cm);
  node->cm->attach_view(ClusterManagerView(std::weak_ptr<ClusterManagerViewTrait>(node->ctx)));
  return node;
}

TestNode::~TestNode() {
  ctx->stop();
  rt->shutdown();
  ctx->set_cluster_manager(nullptr);
}

ClusterManagerNewArg new_arg(const std::string& cluster, const std::string& id, const std::string& role,
                             std::vector<std::string> endpoints) {
  ClusterManagerNewArg arg;
  arg.etcd_endpoints = std::move(endpoints);
  arg.cluster_name = cluster;
  arg.member_id = id;
  arg.metadata["role"] = role;
  return arg;
}

}  // namespace communication_core::membership::testing
