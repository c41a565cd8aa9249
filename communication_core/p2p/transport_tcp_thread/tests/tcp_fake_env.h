// A stand-in for the module a TCP transport node serves: a member cache, the node's own hello, and
// records of what the node reported (lost and ready peers, recorded addresses, published ports).
// Shared by the node tests and the two-process peer program.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "communication_core/p2p/transport_tcp_thread/tcp_node.h"
#include "varnok_framework/sync.h"

namespace communication_core::p2p::tcp::testing {

inline constexpr std::string_view kTestCommit = "0123456789abcdef0123456789abcdef01234567";

class FakeEnv final : public TcpNodeEnv {
 public:
  FakeEnv(varnok_framework::Runtime& rt, PeerGen self, std::string commit = std::string(kTestCommit))
      : rt_(rt), self_(std::move(self)), commit_(std::move(commit)) {}

  PeerGen self() const override { return self_; }
  std::optional<int64_t> member_start_time(std::string_view peer_id) const override {
    std::lock_guard lock(mu_);
    auto it = members_.find(std::string(peer_id));
    return it == members_.end() ? std::nullopt : std::optional(it->second);
  }
  void emit_conn_lost(const PeerGen& peer) override { record(lost_, peer); }
  void spawn(std::string, varnok_framework::Task<void> task) override { rt_.spawn(std::move(task)); }
  varnok_framework::Task<void> wait_shutdown() override { co_await shutdown_.wait(); }
  bool is_running() const override { return !shutdown_.get(); }
  P2pHello local_hello() const override {
    return P2pHello{.wire_version = kP2pHelloWireVersion,
                    .from = self_.peer_id,
                    .start_time = static_cast<uint64_t>(self_.node_start_time),
                    .commit_id = commit_,
                    .pid = static_cast<uint32_t>(::getpid()),
                    .hostname = "localhost",
                    .ip_list = {"127.0.0.1"}};
  }
  bool known_generation(std::string_view peer_id, uint64_t start_time) const override {
    auto start = member_start_time(peer_id);
    return start && static_cast<uint64_t>(*start) == start_time;
  }
  void notify_peer_connected(const PeerGen& peer, bool incoming) override {
    record(incoming ? ready_in_ : ready_out_, peer);
  }
  varnok_framework::Task<std::expected<void, std::string>> set_peer_accessible_ip(std::string peer_id,
                                                                                  std::string addr,
                                                                                  int64_t) override {
    std::lock_guard lock(mu_);
    accessible_[peer_id] = addr;
    co_return std::expected<void, std::string>{};
  }
  varnok_framework::Task<std::expected<void, std::string>> publish_listening_port(uint16_t port) override {
    std::lock_guard lock(mu_);
    published_ports_.push_back(port);
    co_return std::expected<void, std::string>{};
  }

  void set_member(const std::string& id, int64_t start) {
    std::lock_guard lock(mu_);
    members_[id] = start;
  }
  void shut_down() { shutdown_.set(true); }

  std::vector<PeerGen> lost_peers() { return snapshot(lost_); }
  std::vector<PeerGen> ready_incoming() { return snapshot(ready_in_); }
  std::vector<PeerGen> ready_outgoing() { return snapshot(ready_out_); }
  std::optional<std::string> accessible_ip(const std::string& peer) {
    std::lock_guard lock(mu_);
    auto it = accessible_.find(peer);
    return it == accessible_.end() ? std::nullopt : std::optional(it->second);
  }
  std::vector<uint16_t> published_ports() {
    std::lock_guard lock(mu_);
    return published_ports_;
  }

  // Waits (bounded) until `pred` holds for the peers recorded by `list`.
  bool wait_until(const std::function<bool(FakeEnv&)>& pred, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      lock.unlock();
      const bool ok = pred(*this);
      lock.lock();
      return ok;
    });
  }

 private:
  void record(std::vector<PeerGen>& list, const PeerGen& peer) {
    std::lock_guard lock(mu_);
    list.push_back(peer);
    cv_.notify_all();
  }
  std::vector<PeerGen> snapshot(const std::vector<PeerGen>& list) {
    std::lock_guard lock(mu_);
    return list;
  }

  varnok_framework::Runtime& rt_;
  PeerGen self_;
  std::string commit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int64_t> members_;
  std::vector<PeerGen> lost_, ready_in_, ready_out_;
  std::map<std::string, std::string> accessible_;
  std::vector<uint16_t> published_ports_;
  varnok_framework::OnceCell<bool> shutdown_;
};

}  // namespace communication_core::p2p::tcp::testing
