// One shared-memory transport endpoint as a test process runs it: a runtime, a static membership,
// the node, its transport handle with the fallback send thread, and a sink that keeps every message
// it receives or, as an echoing far end, answers it and keeps nothing; also the waking queue such a
// sink (or any other test receive path) hands messages to its reader through.
#pragma once

#include "communication_core/p2p/transport_control/transport_send_loop.h"
#include "communication_core/p2p/transport_shm/shm_node.h"
#include "communication_core/shm_ipc/os_util.h"
#include "testing/poll.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace communication_core::p2p::shm::testing {

namespace vf = varnok_framework;

inline ClusterMember make_member(std::string id, int64_t start, const std::string& root,
                                 const std::string& role = "client") {
  ClusterMember m;
  m.id = std::move(id);
  m.node_start_time = start;
  m.metadata["role"] = role;
  m.metadata["local_ipc_root"] = root;
  return m;
}

class StaticMembership final : public ShmMembership {
 public:
  explicit StaticMembership(ClusterMember self) : self_(std::move(self)) { set(self_); }
  ClusterMember get_self_info() const override { return self_; }
  std::optional<ClusterMember> get_member_info_cached(std::string_view id) const override {
    std::lock_guard lock(mu_);
    auto it = members_.find(std::string(id));
    if (it == members_.end()) return std::nullopt;
    return it->second;
  }
  void set(ClusterMember m) {
    std::lock_guard lock(mu_);
    members_[m.id] = std::move(m);
  }
  void erase(const std::string& id) {
    std::lock_guard lock(mu_);
    members_.erase(id);
  }

 private:
  ClusterMember self_;
  mutable std::mutex mu_;
  std::map<std::string, ClusterMember> members_;
};

// A queue whose reader parks on a futex word that every push bumps: a push costs one wake call,
// and only while the reader sleeps; a condition variable would add a wake-up for its mutex.
template <class T>
class WakingQueue {
 public:
  void push(T item) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(item));
    }
    pushed_.fetch_add(1, std::memory_order_seq_cst);
    if (waiting_.load(std::memory_order_seq_cst) != 0) varnok_shm_ipc::detail::futex_wake_all(&pushed_);
  }
  // The oldest item, or nullopt after `limit`.
  std::optional<T> pop(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const uint32_t seen = pushed_.load(std::memory_order_seq_cst);
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          return item;
        }
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) return std::nullopt;
      waiting_.fetch_add(1, std::memory_order_seq_cst);
      // A push since `seen` changed the word: the wait returns at once.
      varnok_shm_ipc::detail::futex_wait(&pushed_, seen, left);
      waiting_.fetch_sub(1, std::memory_order_seq_cst);
    }
  }

 private:
  std::mutex mu_;
  std::deque<T> items_;
  std::atomic<uint32_t> pushed_{0};
  std::atomic<uint32_t> waiting_{0};
};

struct Received {
  std::string from;
  uint64_t verify = 0;
  varnok_framework::Bytes body;
};

class RecordingSink final : public InboundWireSink {
 public:
  void dispatch_inbound_wire(std::string from, bool, uint64_t verify, varnok_framework::Bytes body,
                             uint8_t, InboundLocalObserve) override {
    if (echo_to) {
      auto reply = body.size() > echo_max ? body.slice(0, echo_max) : body;
      TransportSendReq req{SendBuf::from_bytes(std::move(reply)), from, 0, 1,
                           TransportSendKind::Data, P2pLane::IntraMachine};
      // Inline first, as the send path does; only a send that did not complete needs a task.
      auto inline_result = echo_to->try_send_inline_nonblocking(req);
      if (!inline_result || !*inline_result) {
        auto handle = echo_to;
        (void)runtime->spawn([](std::shared_ptr<TransportHandle> h,
                                TransportSendReq r) -> vf::Task<void> {
          (void)co_await h->send_async(std::move(r));
        }(std::move(handle), std::move(req)));
      }
      return;
    }
    got_.push(Received{std::move(from), verify, std::move(body)});
  }
  // The next message, or nullopt after `limit`.
  std::optional<Received> next(std::chrono::milliseconds limit) { return got_.pop(limit); }

  std::shared_ptr<TransportHandle> echo_to;
  size_t echo_max = SIZE_MAX;  // longer messages are answered with their first bytes only
  vf::Runtime* runtime = nullptr;

 private:
  WakingQueue<Received> got_;
};

struct Endpoint {
  std::shared_ptr<vf::Runtime> runtime;
  vf::ShutdownPoller poller;
  std::shared_ptr<StaticMembership> members;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<P2pShmNode> node;
  std::shared_ptr<TransportHandle> handle;
  std::thread send_thread;

  Endpoint(ClusterMember self, const std::string& cluster, bool busy_poll = false,
           std::chrono::milliseconds would_block_budget = std::chrono::seconds(30)) {
    runtime = vf::Runtime::create({.name = "shm-" + self.id, .worker_threads = 2});
    members = std::make_shared<StaticMembership>(std::move(self));
    node = P2pShmNode::create(ShmNodeArgs{members, sink, cluster, busy_poll, busy_poll, runtime,
                                          poller});
    auto [tx, rx] = vf::mpsc_bounded<TransportSendLoopMsg>(kTransportSendQueueCapacity);
    std::weak_ptr<P2pShmNode> weak = node;
    handle = std::make_shared<TransportHandle>(node, nullptr, tx, [weak] {
      auto n = weak.lock();
      return n ? n->shutdown_transport() : std::expected<void, P2pError>{};
    });
    auto thread = spawn_transport_send_thread(
        TransportSendLoopArgs{std::move(rx), poller, runtime, node, nullptr, would_block_budget});
    if (thread) send_thread = std::move(*thread);
    sink->runtime = runtime.get();
  }
  ~Endpoint() {
    sink->echo_to.reset();
    poller.shutdown();
    (void)runtime->block_on(handle->shutdown());
    if (send_thread.joinable()) send_thread.join();
    runtime->shutdown();
  }

  std::expected<void, ShmError> start() {
    auto r = runtime->block_on(node->try_start_listen_loop({}));
    if (!r) return std::unexpected(ShmError::plain(fmt::format("{}", r.error())));
    return std::move(*r);
  }
  // Keeps a connection to `peer` up in the background, retrying every 50 ms.
  void keep_connected(const std::string& peer) {
    (void)runtime->spawn([](std::shared_ptr<P2pShmNode> n, std::string p,
                            vf::ShutdownPoller poll) -> vf::Task<void> {
      while (poll.is_running() && n->is_started()) {
        NodeIdentifier target{p, {}, 0, 0};
        (void)co_await n->connect_to(std::move(target), std::chrono::seconds(10),
                                     [](const std::string&) {});
        co_await vf::sleep_for(std::chrono::milliseconds(50));
      }
    }(node, peer, poller));
  }
  bool wait_connected(const std::string& peer, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return varnok_testing::eventually([&] { return node->has_peer_tx(peer); }, limit, std::chrono::milliseconds(10));
  }
  std::expected<void, P2pError> send(const std::string& to, varnok_framework::Bytes body,
                                     uint32_t msg_id = 1) {
    TransportSendReq req{SendBuf::from_bytes(std::move(body)), to, 0, msg_id,
                         TransportSendKind::Data, P2pLane::IntraMachine};
    if (auto done = handle->try_send_inline_nonblocking(req); done && *done) return {};
    auto r = runtime->block_on(handle->send_async(std::move(req)));
    if (!r) return std::unexpected(P2pError::Other{fmt::format("{}", r.error())});
    return std::move(*r);
  }
};

// A body of `len` bytes whose content depends on `seed`.
inline varnok_framework::Bytes pattern_bytes(size_t len, uint32_t seed) {
  std::vector<std::byte> v(len);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < len; ++i) {
    x = x * 1664525u + 1013904223u;
    v[i] = std::byte(x >> 24);
  }
  return varnok_framework::Bytes::from_vector(std::move(v));
}

}  // namespace communication_core::p2p::shm::testing
