#include "communication_core/p2p/node/tests/node_fixture.h"

#include "communication_core/p2p/node/membership_bridge.h"
#include "communication_core/p2p/node/node_module_attach.h"
#include "communication_core/p2p/node/node_startup_services.h"
#include "testing/poll.h"
#include "varnok_framework/panic.h"
#include "varnok_util/log/setup.h"

#include <cstdio>

#include <thread>

namespace communication_core::node::testing {

namespace vf = varnok_framework;
using namespace std::chrono_literals;

namespace {
class StderrLog final : public varnok_util::log::ExtraSink {
 public:
  void on_event(const varnok_util::log::Event& e) override {
    std::fprintf(stderr, "[%s] %s\n", std::string(e.target).c_str(), std::string(e.message).c_str());
  }
};
}  // namespace

void init_stderr_log(const std::string& dir, std::string_view instance) {
  auto env = varnok_util::log::LogEnv::from_process();
  if (!env.varnok_log) env.varnok_log = "warn";
  varnok_util::log::init_log_with_env(dir, instance, std::make_shared<StderrLog>(), env);
}

// The framework as the cluster manager sees it.
class AssembledNode::MemberContext final : public membership::ClusterManagerViewTrait {
 public:
  MemberContext(std::shared_ptr<vf::Runtime> rt, vf::ShutdownPoller poller)
      : rt_(std::move(rt)), poller_(std::move(poller)) {}
  const vf::ResourceRegistry& resource_registry() const override { vf::panic("resource registry not initialized"); }
  vf::ShutdownWaiter register_shutdown_waiter() const override { return poller_.waiter(); }
  vf::ShutdownPoller register_shutdown_poller() const override { return poller_; }
  void async_panic(std::string message) const override { vf::panic(std::move(message)); }
  void push_join_handle(std::string, vf::JoinHandle<void> handle) const override {
    std::lock_guard lock(mu_);
    joins_.push_back(std::move(handle));
  }
  std::size_t runtime_num_workers() const override { return rt_->num_workers(); }
  vf::JoinHandle<void> spawn_boxed(Task<void> body) const override { return rt_->spawn(std::move(body)); }
  std::shared_ptr<membership::ClusterManager> cluster_manager() const override { return cm_.lock(); }
  void set_cluster_manager(std::weak_ptr<membership::ClusterManager> cm) { cm_ = std::move(cm); }

 private:
  std::shared_ptr<vf::Runtime> rt_;
  vf::ShutdownPoller poller_;
  std::weak_ptr<membership::ClusterManager> cm_;
  mutable std::mutex mu_;
  mutable std::vector<vf::JoinHandle<void>> joins_;
};

// The framework as the node core sees it.
class AssembledNode::ModuleView final : public P2pModuleViewTrait {
 public:
  ModuleView(std::shared_ptr<vf::Runtime> rt, vf::ShutdownPoller poller,
             std::shared_ptr<communication_core::ClusterManager> cm)
      : rt_(std::move(rt)), poller_(std::move(poller)), cm_(std::move(cm)) {}
  std::shared_ptr<communication_core::ClusterManager> cluster_manager() override { return cm_; }
  void spawn(std::string, Task<void> task) override {
    auto handle = rt_->spawn(std::move(task));
    std::lock_guard lock(mu_);
    joins_.push_back(std::move(handle));
  }
  Task<void> wait_shutdown() override { co_await poller_.waiter().wait(); }

 private:
  std::shared_ptr<vf::Runtime> rt_;
  vf::ShutdownPoller poller_;
  std::shared_ptr<communication_core::ClusterManager> cm_;
  std::mutex mu_;
  std::vector<vf::JoinHandle<void>> joins_;
};

template <class T>
std::expected<T, std::string> AssembledNode::run(vf::Task<T> task) {
  auto r = rt_->spawn(std::move(task)).join();
  if (!r) return std::unexpected(r.error().message);
  return std::move(*r);
}

std::expected<std::unique_ptr<AssembledNode>, std::string> AssembledNode::start(const NodeSpec& node_spec) {
  std::unique_ptr<AssembledNode> n(new AssembledNode());
  n->id_ = node_spec.id;
  n->rt_ = vf::Runtime::create({.name = "node-" + node_spec.id, .worker_threads = 2});
  n->member_ctx_ = std::make_shared<MemberContext>(n->rt_, n->poller_);

  membership::ClusterManagerNewArg arg;
  arg.etcd_endpoints = node_spec.etcd_endpoints;
  arg.cluster_name = node_spec.cluster;
  arg.member_id = node_spec.id;
  arg.metadata["role"] = node_spec.role;
  for (const auto& [k, v] : node_spec.metadata) arg.metadata[k] = v;
  auto created = n->run(membership::ClusterManager::create(std::move(arg)));
  if (!created) return std::unexpected("cluster manager create panicked: " + created.error());
  if (!*created) return std::unexpected(fmt::format("cluster manager create: {}", created->error()));
  n->cm_ = std::move(**created);
  n->member_ctx_->set_cluster_manager(n->cm_);
  n->cm_->attach_view(membership::ClusterManagerView(std::weak_ptr<membership::ClusterManagerViewTrait>(n->member_ctx_)));
  // The module is attached before the join, so that the keepalive task the join starts can ask
  // peers through it.
  n->view_ = std::make_shared<ModuleView>(n->rt_, n->poller_, std::make_shared<MembershipClusterView>(n->cm_));
  n->module_ = P2pModule::create({});
  attach_node_module_view(*n->module_, n->view_, n->cm_);
  for (auto step : {&membership::ClusterManager::join_cluster, &membership::ClusterManager::init_after_join}) {
    auto r = n->run(((*n->cm_).*step)());
    if (!r) return std::unexpected("membership step panicked: " + r.error());
    if (!*r) return std::unexpected(fmt::format("membership step: {}", r->error()));
  }

  n->module_->register_rpc_response_msg_id(kEchoResp);
  n->install_echo();
  auto services = std::make_shared<NodeStartupServices>(NodeStartupOptions{
      .module = n->module_,
      .membership = n->cm_,
      .runtime = n->rt_,
      .shutdown = n->poller_,
      .commit_id = std::string(kTestCommit),
      .tcp_tuning = p2p::tcp::TcpThreadTuning{.reactor_shard_count = 2,
                                              .wait_mode = p2p::tcp::TcpReactorWaitMode::EventDriven},
      .relay_caps_timing = node_spec.relay_caps_timing,
  });
  auto init = n->run(n->module_->init2_for_init_dag(services));
  if (!init) return std::unexpected("init2 panicked: " + init.error());
  if (!*init) return std::unexpected("init2: " + init->error().display());
  return n;
}

AssembledNode::~AssembledNode() {
  poller_.shutdown();
  if (module_) (void)run(module_->shutdown());
  if (cm_) (void)run(cm_->leave_cluster());
  rt_->shutdown();
}

// Handlers run on the reactor thread, outside the runtime: the answer is sent from a task.
void AssembledNode::install_echo() {
  module_->regist_dispatch_raw(kEchoReq, [this](const std::string& from, P2pModule& mod, const MsgPackHeadMeta& head,
                                                const Bytes& body, RpcTransportPolicy policy,
                                                InboundLocalObserve obs) {
    std::string payload(body.as_string_view());
    {
      std::lock_guard lock(mu_);
      received_.push_back(payload);
    }
    rt_->spawn([](std::shared_ptr<P2pModule> m, std::string target, std::string hop, uint64_t task,
                  RpcTransportPolicy policy, InboundLocalObserve obs, std::string reply) -> Task<void> {
      auto send = m->send_resp_raw(target, hop, task, kEchoResp, policy, RpcResponseObserveContext::make(obs),
                                   WireMessageBody{Bytes::from_string(std::move(reply)), {}});
      co_await std::move(send);
    }(mod.shared_from_this(), head.relay.logical_source_peer_id, from, head.task_id, policy, obs, "re:" + payload));
    return std::expected<void, P2pError>{};
  });
}

bool AssembledNode::wait_link_state(const std::string& peer, TransferLinkP2pState want,
                                    std::chrono::milliseconds limit) {
  return varnok_testing::eventually([&] { return module_->peek_p2p_link_state(peer) == want; }, limit);
}

std::expected<std::string, std::string> AssembledNode::call(const std::string& to, std::string payload,
                                                            std::chrono::milliseconds timeout) {
  auto out = run(module_->call_raw_observed(to, kEchoReq, WireMessageBody{Bytes::from_string(std::move(payload)), {}},
                                            timeout, RpcTransportPolicy::ForceTransport));
  if (!out) return std::unexpected(out.error());
  if (!*out) return std::unexpected(out->error().display());
  return std::string((*out)->message.body.as_string_view());
}

std::vector<std::string> AssembledNode::received() {
  std::lock_guard lock(mu_);
  return received_;
}

bool AssembledNode::wait_received(const std::string& payload, std::chrono::milliseconds limit) {
  return varnok_testing::eventually(
      [&] {
        std::lock_guard lock(mu_);
        return std::find(received_.begin(), received_.end(), payload) != received_.end();
      },
      limit);
}

}  // namespace communication_core::node::testing
