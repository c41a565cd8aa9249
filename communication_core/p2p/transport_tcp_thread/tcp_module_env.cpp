#include "communication_core/p2p/transport_tcp_thread/tcp_module_env.h"

#include <unistd.h>

#include <atomic>

#include "communication_core/p2p/core/p2p_module.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_core_dispatch.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_inbound_check.h"
#include "varnok_framework/panic.h"

namespace communication_core::p2p::tcp {

namespace {

class ModuleTcpNodeEnv final : public TcpNodeEnv {
 public:
  ModuleTcpNodeEnv(const std::shared_ptr<P2pModule>& module, std::shared_ptr<TcpMemberRecords> records,
                   std::string commit_id)
      : module_(module), records_(std::move(records)), commit_id_(std::move(commit_id)) {
    auto view = module->view();
    if (!view) varnok_framework::panic("tcp node needs a module attached to its view");
    view_ = view;
    cluster_ = view->cluster_manager();
    const ClusterMember me = cluster_->get_self_info();
    self_ = PeerGen{me.id, me.node_start_time};
  }

  // The reactors poll `is_running` on every pass; it is a flag that one task clears at shutdown.
  void watch_shutdown() {
    auto view = view_.lock();
    if (!view) {
      running_->store(false);
      return;
    }
    view->spawn("tcp_thread_shutdown_watch",
                [](std::shared_ptr<P2pModuleViewTrait> v, std::shared_ptr<std::atomic<bool>> running) -> Task<void> {
                  co_await v->wait_shutdown();
                  running->store(false);
                }(view, running_));
  }

  PeerGen self() const override { return self_; }

  std::optional<int64_t> member_start_time(std::string_view peer_id) const override {
    for (const auto& m : cluster_->get_members())
      if (m.id == peer_id) return m.node_start_time;
    return std::nullopt;
  }

  void emit_conn_lost(const PeerGen& peer) override {
    if (auto m = module_.lock())
      m->emit_tier_event_best_effort(tier_event::ConnLost{"notify_peer_disconnected_network", peer, P2pLane::Direct});
  }

  void spawn(std::string name, Task<void> task) override {
    if (auto view = view_.lock()) view->spawn(std::move(name), std::move(task));
  }

  Task<void> wait_shutdown() override {
    auto view = view_.lock();
    if (!view) co_return;
    co_await view->wait_shutdown();
  }

  bool is_running() const override { return running_->load(std::memory_order_relaxed); }

  P2pHello local_hello() const override {
    ClusterMember me = cluster_->get_self_info();
    std::optional<std::string> hostname;
    if (auto it = me.metadata.find("hostname"); it != me.metadata.end()) hostname = it->second;
    return P2pHello{.wire_version = kP2pHelloWireVersion,
                    .from = std::move(me.id),
                    .start_time = static_cast<uint64_t>(me.node_start_time),
                    .commit_id = commit_id_,
                    .pid = static_cast<uint32_t>(::getpid()),
                    .hostname = std::move(hostname),
                    .ip_list = std::move(me.addresses)};
  }

  bool known_generation(std::string_view peer_id, uint64_t start_time) const override {
    auto m = module_.lock();
    return m && m->verify_peer(peer_id, static_cast<int64_t>(start_time));
  }

  void notify_peer_connected(const PeerGen& peer, bool incoming) override {
    auto m = module_.lock();
    if (!m) return;
    if (incoming) {
      m->notify_peer_connected_incoming_network_gen(peer);
    } else {
      m->notify_peer_connected_network_gen(peer);
    }
  }

  Task<std::expected<void, std::string>> set_peer_accessible_ip(std::string peer_id, std::string addr,
                                                                int64_t start_time) override {
    auto write = records_->set_peer_accessible_ip(std::move(peer_id), std::move(addr), start_time);
    co_return co_await std::move(write);
  }

  Task<std::expected<void, std::string>> publish_listening_port(uint16_t port) override {
    auto write = records_->publish_listening_port(port);
    co_return co_await std::move(write);
  }

 private:
  std::weak_ptr<P2pModule> module_;
  std::weak_ptr<P2pModuleViewTrait> view_;
  std::shared_ptr<ClusterManager> cluster_;
  std::shared_ptr<TcpMemberRecords> records_;
  std::string commit_id_;
  PeerGen self_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace

std::expected<std::shared_ptr<P2pTcpThreadNode>, std::string> create_module_tcp_node(ModuleTcpNodeArgs args) {
  auto env = std::make_shared<ModuleTcpNodeEnv>(args.module, std::move(args.records), args.commit_id);
  env->watch_shutdown();
  auto inbound = std::make_shared<TcpInboundCheck>(args.commit_id, tcp_core_inbound_dispatch(args.module, args.metrics));
  return P2pTcpThreadNode::create(std::move(env), TcpNodeOptions{std::move(args.commit_id), std::move(inbound),
                                                                 std::move(args.metrics)});
}

}  // namespace communication_core::p2p::tcp
