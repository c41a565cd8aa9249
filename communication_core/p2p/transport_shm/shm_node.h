// P2pShmNode: the same-host shared-memory transport of a peer RPC node. Every member owns one
// mailbox (a data service with a single subscriber and an event service with a single listener)
// under its "local_ipc_root"; a peer that wants to send opens the mailbox, publishes triplets cut
// into chunks of at most 1 MiB (one chunk per sample) and rings the event service when the owner
// waits in a wait set. Sends never wait for the receiver: a full mailbox answers "shm direct send
// would block", which the send thread retries; a multi-chunk message cut short that way resumes
// where it stopped on the retry.
#pragma once

#include "communication_core/p2p/core/seams.h"
#include "communication_core/p2p/transport_control/inbound_dispatch.h"
#include "communication_core/p2p/transport_control/transport.h"
#include "communication_core/p2p/transport_control/transport_control.h"
#include "communication_core/p2p/transport_shm/shm_naming.h"
#include "varnok_framework/runtime.h"
#include "varnok_framework/shutdown.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace varnok_framework {
class Notify;
}

namespace communication_core::p2p::shm {

inline constexpr size_t kShmChunkPayload = 1048576;
inline constexpr size_t kShmMaxFrameLen = kShmChunkPayload + 24;
inline constexpr uint32_t kShmSubscriberBuffer = 128;

// A failed start or connect: the display text, and the transport's own error when it is one.
struct ShmError {
  std::string text;
  std::optional<ShmTransportError> shm;

  static ShmError of(ShmTransportErrorKind kind, std::string detail);
  static ShmError plain(std::string text) { return ShmError{std::move(text), std::nullopt}; }
  std::optional<ShmTransportErrorKind> kind() const {
    return shm ? std::optional(shm->kind) : std::nullopt;
  }
};

// Whether a peer of that role waits in a wait set (so must be rung) under the two busy-poll
// settings; an unknown role is PeerNotReady.
std::expected<bool, ShmTransportError> peer_notify_mode_for_role(NodeRole role,
                                                                 bool external_busy_poll,
                                                                 bool owner_client_busy_poll);

// What the node reads of the membership: its own record (id, start time, role and
// "local_ipc_root") and the cached record of a peer. Never waits on the network.
class ShmMembership {
 public:
  virtual ~ShmMembership() = default;
  virtual ClusterMember get_self_info() const = 0;
  virtual std::optional<ClusterMember> get_member_info_cached(std::string_view id) const = 0;
};

// The membership as the node core's cluster manager holds it.
std::shared_ptr<ShmMembership> shm_membership_of(std::shared_ptr<ClusterManager> cluster);

struct ShmNodeArgs {
  std::shared_ptr<ShmMembership> members;
  std::shared_ptr<InboundWireSink> inbound;
  std::string cluster_name;
  bool shm_external_busy_poll = false;
  bool shm_owner_client_busy_poll = false;
  // Receive loops and mailbox opening run on its blocking pool; tasks on its workers.
  std::shared_ptr<varnok_framework::Runtime> runtime;
  varnok_framework::ShutdownPoller shutdown;
};

// Called with the peer id once a connection is ready.
using ShmConnReadyCallback = std::function<void(const std::string& peer_id)>;

class P2pShmNode final : public TransportSendEndpoint,
                         public std::enable_shared_from_this<P2pShmNode> {
 public:
  static std::shared_ptr<P2pShmNode> create(ShmNodeArgs args);
  ~P2pShmNode() override;
  P2pShmNode(const P2pShmNode&) = delete;
  P2pShmNode& operator=(const P2pShmNode&) = delete;

  // Opens this member's mailbox and starts its receive loop; idempotent. The callback is not
  // used: a mailbox has no per-peer inbound connections.
  Task<std::expected<void, ShmError>> try_start_listen_loop(ShmConnReadyCallback inbound_ready);
  // Opens the peer's mailbox, reports ready, then completes once the connection is no longer
  // valid (peer restarted or left, sender retired) or the transport shuts down.
  Task<std::expected<void, ShmError>> connect_to(NodeIdentifier target,
                                                 std::chrono::nanoseconds open_limit,
                                                 ShmConnReadyCallback on_ready);
  // Retires the peer's sender when it still belongs to that generation; always succeeds.
  std::expected<void, P2pError> disconnect_peer_gen(const PeerGen& peer);
  std::expected<void, P2pError> shutdown_transport();
  // Final: wakes the receive loop and connects, releases the mailbox and every sender.
  void shutdown_local_ipc();

  // One message to a connected peer, synchronously and without waiting for the receiver.
  std::expected<void, P2pError> send_bytes_sync(std::string_view peer, uint64_t task_id,
                                                uint32_t msg_id, const SendBuf& body);

  Task<std::expected<void, P2pError>> send_buf_async(std::string dest, uint64_t task_id,
                                                     uint32_t msg_id, SendBuf buf) override;
  bool supports_nonblocking_send() const override { return true; }
  NonblockingSendOutcome try_send_buf_nonblocking(std::string_view dest, uint64_t task_id,
                                                  uint32_t msg_id, SendBuf buf) override;
  // Sleeps on the peer's mailbox until its receiver takes a sample.
  void wait_for_send_room(std::string_view dest, std::chrono::nanoseconds limit) override;

  bool is_started() const;
  bool has_peer_tx(std::string_view peer) const;

 private:
  struct Inner;
  struct PeerTx;
  struct Opened;

  explicit P2pShmNode(ShmNodeArgs args);
  std::shared_ptr<Inner> inner() const;
  std::expected<std::shared_ptr<Inner>, ShmError> open_mailbox_blocking();
  std::expected<Opened, ShmError> open_peer_tx_blocking(const varnok_shm_ipc::Config& config,
                                                        const std::string& peer,
                                                        bool notify) const;
  Task<void> wait_peer_tx_until_invalid_or_shutdown(std::string peer, uint64_t start_time,
                                                    std::shared_ptr<Inner> inner);
  // Restarts the blocking receive loop until shutdown. Detached: it holds the node only while one
  // loop runs, so that dropping the node still ends it.
  static Task<void> receive_task(std::weak_ptr<P2pShmNode> weak, std::shared_ptr<Inner> inner);
  bool is_running() const { return args_.shutdown.is_running() && !shutdown_flag_->load(); }
  std::expected<void, std::string> run_receive_loop(Inner& inner);
  void handle_message(const Inner& inner, varnok_framework::Bytes message) const;
  void retire_peer_tx(Inner& inner, std::string_view peer, std::optional<uint64_t> expected,
                      std::string_view context) const;
  std::optional<uint64_t> cached_start_time(std::string_view peer) const;

  const ShmNodeArgs args_;
  const std::shared_ptr<std::atomic<bool>> shutdown_flag_;
  const std::shared_ptr<varnok_framework::Notify> shutdown_notice_;
  mutable std::mutex slot_mu_;
  std::shared_ptr<Inner> slot_;
};

// The node as transport control drives it on lane IntraMachine.
std::shared_ptr<Transport> shm_transport_of(std::shared_ptr<P2pShmNode> node);

}  // namespace communication_core::p2p::shm

template <>
struct fmt::formatter<communication_core::p2p::shm::ShmError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const communication_core::p2p::shm::ShmError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text, ctx);
  }
};
