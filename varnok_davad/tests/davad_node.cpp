#include "varnok_davad/tests/davad_node.h"

#include <fmt/format.h>

#include "varnok_davad/tests/test_framework.h"
#include "varnok_davad_closed_sdk_consumer/runtime_invoke.h"
#include "varnok_framework/shutdown.h"

namespace varnok_davad_testing {

namespace consumer = varnok_davad_closed_sdk_consumer;
namespace p2p = varnok_davad::p2p;
using namespace std::chrono_literals;
using varnok_framework::Task;

std::expected<cr::ClosedRuntimeResponse, std::string> invoke_library(varnok_framework::Runtime& rt,
                                                                     cr::ClosedRuntimeRequest request) {
  auto out = rt.block_on(varnok_framework::timeout(30s, consumer::runtime_invoke(request)));
  if (!out) return std::unexpected(fmt::format("{}", out.error()));
  if (!*out) return std::unexpected(std::string("timed out"));
  if (!**out) return std::unexpected((**out).error().display());
  return std::move(***out);
}

namespace {

// The outcome of a module step run on the runtime, as text.
template <class E>
std::expected<void, std::string> run_step(varnok_framework::Runtime& rt, Task<std::expected<void, E>> step,
                                          std::string_view what) {
  auto out = rt.block_on(varnok_framework::timeout(30s, std::move(step)));
  if (!out) return std::unexpected(fmt::format("{}: {}", what, out.error()));
  if (!*out) return std::unexpected(fmt::format("{}: timed out", what));
  if (!**out) return std::unexpected(fmt::format("{}: {}", what, (**out).error()));
  return {};
}

}  // namespace

std::expected<std::unique_ptr<DavadNode>, std::string> DavadNode::start(
    std::shared_ptr<varnok_framework::Runtime> runtime, const std::string& etcd_endpoint,
    const std::string& cluster, const std::string& id, const DavadNodeOptions& options) {
  std::unique_ptr<DavadNode> node(new DavadNode());
  node->runtime_ = std::move(runtime);
  auto& rt = *node->runtime_;
  {
    auto guard = rt.enter();
    if (auto installed = consumer::ensure_host_callbacks_installed(); !installed)
      return std::unexpected("host callbacks: " + installed.error().display());
  }
  cr::ClusterManagerNewArg arg;
  arg.etcd_endpoints = {etcd_endpoint};
  arg.cluster_name = cluster;
  arg.member_id = id;
  arg.metadata.insert(options.metadata.begin(), options.metadata.end());
  arg.metadata["role"] = options.role;
  arg.local_ipc_root = options.local_ipc_root;
  if (const auto& owner = options.share_group_owner) {
    namespace mm = varnok_davad_contract::member_metadata;
    arg.metadata[std::string(mm::kSharedStorageNodeId)] = owner->owner_id;
    arg.metadata[std::string(mm::kSharedStorageNodeStartTime)] = std::to_string(owner->owner_start_time);
  }
  auto constructed = rt.block_on(varnok_framework::timeout(30s, varnok_davad::cluster::ClusterManager::construct(std::move(arg))));
  if (!constructed || !*constructed) return std::unexpected(std::string("construct cluster manager: timed out"));
  if (!**constructed) return std::unexpected("construct cluster manager: " + (**constructed).error().to_string());
  node->cluster_manager_ = std::move(***constructed);
  node->cluster_ = node->cluster_manager_->closed_runtime_handle();
  if (auto s = run_step(rt, node->cluster_manager_->init2_for_init_dag(), "join cluster"); !s) return std::unexpected(s.error());
  node->start_time_ = node->cluster_manager_->get_self_info().node_start_time;
  if (options.owns_share_group) {
    auto bound = node->cluster_manager_->set_self_share_group_binding(id, node->start_time_);
    if (auto s = run_step(rt, std::move(bound), "share-group binding"); !s) return std::unexpected(s.error());
  }

  cr::P2pModuleNewArg module_arg;
  module_arg.tcp_thread_tuning = options.tcp_tuning;
  node->module_ = p2p::P2pModule::create(std::move(module_arg));
  node->framework_ = std::make_shared<TestFramework>(node->runtime_, node->cluster_manager_, node->module_);
  node->module_->attach_view(p2p::P2pModuleView::create(node->framework_));
  if (auto s = run_step(rt, node->module_->init2_for_init_dag(), "init2"); !s) return std::unexpected(s.error());
  if (auto s = run_step(rt, node->module_->init3_for_init_dag(), "init3"); !s) return std::unexpected(s.error());
  auto handle = node->module_->closed_runtime_handle();
  if (!handle) return std::unexpected(std::string("init2 left the module without an endpoint"));
  node->p2p_ = *handle;
  return node;
}

std::optional<std::string_view> DavadNode::send_lane(const std::string& peer) const {
  const cr::ClosedRuntimeRequest request = cr::request::P2p{p2p_, cr::p2p_call::PeekP2pTransportKind{peer}};
  auto out = runtime_->block_on(consumer::runtime_invoke(request));
  if (!out) return std::nullopt;
  if (!*out) {
    // The interface has no name for shared memory and refuses to give one.
    if ((*out).error().display().find("Shm") != std::string::npos) return "shm";
    return std::nullopt;
  }
  const auto* p2p = std::get_if<cr::response::P2p>(&**out);
  const auto* kind = p2p ? std::get_if<cr::p2p_response::OptionalP2pTransportKindValue>(&p2p->response) : nullptr;
  if (kind && kind->value == cr::P2pTransportKind::Tcp) return "tcp";
  return std::nullopt;
}

std::expected<void, std::string> DavadNode::stop() {
  stopped_ = true;
  auto& rt = *runtime_;
  framework_->stop();
  if (auto s = run_step(rt, module_->shutdown(), "P2pModule shutdown"); !s) return std::unexpected(s.error());
  if (auto s = run_step(rt, cluster_manager_->shutdown(), "ClusterManager shutdown"); !s) return std::unexpected(s.error());
  // The library must have forgotten both: a second drop names an unknown handle.
  for (const auto handle : {p2p_, cluster_}) {
    if (auto again = invoke_library(rt, cr::request::Drop{handle}); again)
      return std::unexpected(fmt::format("handle {} still registered", handle.raw));
  }
  return {};
}

DavadNode::~DavadNode() {
  if (!stopped_ && framework_) framework_->stop();
}

}  // namespace varnok_davad_testing
