// The lease keepalive task ("cluster_lease_keepalive") and the peer assist. The task renews the
// node's lease every 5 seconds over a keepalive stream; when the stream cannot be had it races a
// fresh connection against a peer's assist, and ends the process (logs flushed) after 80 seconds
// without a confirmed renewal. The assist renews a lease for a peer only when that lease is the
// one the peer's member key is bound to.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "communication_core/membership/cluster_manager.h"
#include "varnok_framework/bytes.h"

namespace communication_core::membership {

inline constexpr auto kKeepaliveTimeout = std::chrono::seconds(10);
inline constexpr auto kKeepaliveInterval = std::chrono::seconds(5);
inline constexpr auto kKeepaliveFatalAfter = std::chrono::seconds(80);
inline constexpr std::string_view kPeerAssistPath = "/varnok_davad/cluster_manager/lease_keepalive_peer_assist";

// Opens a keepalive stream and renews once through it; a lease that is gone (TTL <= 0) is an error.
Task<etcd::Result<etcd::LeaseKeepAliveStream>> open_lease_keepalive_stream_with_client(
    etcd::Client client, int64_t lease_id, std::chrono::nanoseconds timeout);
Task<etcd::Result<void>> keepalive_once_with_client(etcd::Client client, int64_t lease_id,
                                                    std::chrono::nanoseconds timeout);

struct KeepaliveTaskArgs {
  int64_t lease_id = 0;
  std::string member_id;
  std::vector<std::string> endpoints;
  std::shared_ptr<LeaseKeepalivePeerHelper> peer_helper;  // may be null
  std::function<void()> on_fatal;                         // default: flush logs, exit(1)
};

Task<void> run_lease_keepalive(std::shared_ptr<ClusterManager> manager, KeepaliveTaskArgs args);

// ---- peer assist over user RPC ---------------------------------------------------------------------

// A user-RPC answer: code 0 with a payload, or a peer error code and its JSON.
struct UserRpcAnswer {
  uint32_t code = 0;
  std::string error_json;
  std::vector<varnok_framework::Bytes> parts;
};

// What the assist needs of the node's peer transport.
class PeerUserRpc {
 public:
  virtual ~PeerUserRpc() = default;
  virtual bool peek_p2p_link_state(std::string_view peer_id) const = 0;
  virtual Task<std::expected<UserRpcAnswer, std::string>> call_user_rpc(std::string peer_id, std::string path,
                                                                        varnok_framework::Bytes payload,
                                                                        std::chrono::nanoseconds timeout) = 0;
};

// The handler every node serves under kPeerAssistPath; `source` is the requesting member.
Task<UserRpcAnswer> handle_lease_keepalive_peer_assist(std::shared_ptr<ClusterManager> manager, std::string source,
                                                       varnok_framework::Bytes payload);

// Asks one random linked member to renew this node's lease.
class ClusterKeepalivePeerRpcHelper final : public LeaseKeepalivePeerHelper {
 public:
  ClusterKeepalivePeerRpcHelper(std::weak_ptr<ClusterManager> manager, std::shared_ptr<PeerUserRpc> rpc)
      : manager_(std::move(manager)), rpc_(std::move(rpc)) {}
  Task<PeerKeepaliveAttempt> try_keepalive_via_peer(int64_t lease_id, std::chrono::nanoseconds timeout) override;

 private:
  std::weak_ptr<ClusterManager> manager_;
  std::shared_ptr<PeerUserRpc> rpc_;
};

}  // namespace communication_core::membership
