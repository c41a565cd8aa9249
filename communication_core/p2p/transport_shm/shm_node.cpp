#include "communication_core/p2p/transport_shm/shm_node.h"

#include "communication_core/p2p/core/p2p_internal.h"
#include "communication_core/p2p/transport_control/triplet.h"
#include "communication_core/p2p/transport_control/wire_chunk.h"
#include "communication_core/p2p/transport_shm/shm_pid_record.h"
#include "communication_core/p2p/transport_shm/shm_reassembly.h"
#include "communication_core/shm_ipc/node.h"
#include "communication_core/shm_ipc/shared_copy.h"
#include "varnok_davad_contract/msg_ids.h"
#include "varnok_framework/sync.h"
#include "varnok_framework/auto_clean_map.h"
#include "varnok_framework/spin_window.h"
#include "varnok_util/bridge_allow.h"
#include "varnok_util/git_version_build_record.h"
#include "varnok_util/log/log.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

namespace communication_core::p2p::shm {

namespace ipc = varnok_shm_ipc;
namespace vf = varnok_framework;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLog = "communication_core::p2p::transport_shm";
constexpr auto kWaitSetTimeout = std::chrono::seconds(1);
constexpr auto kValidityPoll = std::chrono::milliseconds(200);
constexpr int kPortCreateAttempts = 8;
constexpr auto kPortCreatePause = std::chrono::milliseconds(250);
constexpr auto kRecvRestartMin = std::chrono::milliseconds(100);
constexpr auto kRecvRestartMax = std::chrono::seconds(5);
constexpr auto kRecvSpinMin = std::chrono::microseconds(5);
constexpr auto kRecvSpinMax = std::chrono::microseconds(200);
constexpr uint64_t kMaxTripletLen = uint64_t{1} << 32;

bool is_traced_msg(uint32_t id) {
  namespace msg_id = varnok_davad_contract::msg_id;
  return id == msg_id::ExternalPutStartReq || id == msg_id::ExternalPutStartResp ||
         id == msg_id::PromRemoteWriteProxyReq || id == msg_id::PromRemoteWriteProxyResp;
}

std::string commit_id() {
  auto id = varnok_util::git_version_build_record::get_current_git_commitid();
  return id.empty() ? std::string("unknown") : std::string(id);
}


// Copies [offset, offset + out.size()) of the concatenated parts into `out`, past this CPU's cache
// when `streaming`.
void copy_parts_range(const SendBuf& buf, uint64_t offset, std::span<std::byte> out, bool streaming) {
  size_t written = 0;
  for (const auto& part : buf.parts()) {
    if (written == out.size()) return;
    if (offset >= part.size()) {
      offset -= part.size();
      continue;
    }
    size_t n = std::min<size_t>(part.size() - offset, out.size() - written);
    if (streaming) {
      ipc::copy_streaming(out.data() + written, part.data() + offset, n);
    } else {
      std::memcpy(out.data() + written, part.data() + offset, n);
    }
    written += n;
    offset = 0;
  }
}

// Creates the mailbox's single subscriber or listener. A crashed previous owner may still hold
// the one slot; dead-node cleanup frees it.
template <class Port, class Create>
std::expected<Port, ShmError> create_with_dead_node_cleanup_retry(
    const ipc::Config& config, std::string_view self, std::string_view cluster,
    std::string_view svc, std::string_view port_kind, ipc::IpcErrorKind full_kind,
    Create&& create) {
  ipc::IpcError last{ipc::IpcErrorKind::Io, ""};
  for (int k = 1; k <= kPortCreateAttempts; ++k) {
    auto port = create();
    if (port) return std::move(*port);
    if (port.error().kind != full_kind)
      return std::unexpected(
          ShmError::plain(fmt::format("shm create {} failed: {}", port_kind, port.error())));
    last = port.error();
    VARNOK_WARN(kLog,
                "shm create {} failed: {}; attempting dead-node cleanup and retry {}/{}: self={} "
                "cluster={} dir={} svc={}",
                port_kind, last, k, kPortCreateAttempts, self, cluster, config.root().string(),
                svc);
    auto report = ipc::cleanup_dead_nodes(config);
    VARNOK_WARN(kLog,
                "shm dead-node cleanup done: cleanups={} failed_cleanups={} self={} cluster={} "
                "dir={}",
                report.cleanups, report.failed_cleanups, self, cluster, config.root().string());
    if (k < kPortCreateAttempts) std::this_thread::sleep_for(kPortCreatePause);
  }
  return std::unexpected(ShmError::plain(
      fmt::format("shm create {} failed after cleanup retries: {}", port_kind, last)));
}

}  // namespace

namespace {

class ClusterManagerMembership final : public ShmMembership {
 public:
  explicit ClusterManagerMembership(std::shared_ptr<ClusterManager> cluster)
      : cluster_(std::move(cluster)) {}
  ClusterMember get_self_info() const override { return cluster_->get_self_info(); }
  std::optional<ClusterMember> get_member_info_cached(std::string_view id) const override {
    return cluster_->get_member_info_cached(id);
  }

 private:
  std::shared_ptr<ClusterManager> cluster_;
};

}  // namespace

std::shared_ptr<ShmMembership> shm_membership_of(std::shared_ptr<ClusterManager> cluster) {
  return std::make_shared<ClusterManagerMembership>(std::move(cluster));
}

ShmError ShmError::of(ShmTransportErrorKind kind, std::string detail) {
  ShmTransportError e{std::move(detail), kind};
  return ShmError{fmt::format("{}", e), std::move(e)};
}

std::expected<bool, ShmTransportError> peer_notify_mode_for_role(NodeRole role,
                                                                 bool external_busy_poll,
                                                                 bool owner_client_busy_poll) {
  switch (role) {
    case NodeRole::Master:
    case NodeRole::Client: return !owner_client_busy_poll;
    case NodeRole::External: return !external_busy_poll;
    case NodeRole::Unknown: break;
  }
  return std::unexpected(ShmTransportError{"shm connect_to: peer role is unknown",
                                           ShmTransportErrorKind::PeerNotReady});
}

// ---- state ------------------------------------------------------------------------------------

struct P2pShmNode::PeerTx {
  ipc::Node node;
  ipc::Publisher publisher;
  std::optional<ipc::Notifier> notifier;
  uint64_t peer_start_time = 0;

  // A message cut short by "would block"; the retry of the same message continues it.
  struct Partial {
    uint64_t task_id;
    uint32_t msg_id;
    uint64_t total;
    const std::byte* body_first;
    uint64_t seq;
    uint64_t next_offset;
    bool same_message(uint64_t t, uint32_t m, uint64_t len, const std::byte* first) const {
      return task_id == t && msg_id == m && total == len && body_first == first;
    }
  };
  // One message at a time per mailbox publisher, so that the receiver can tell an abandoned
  // partial message from a live one.
  std::mutex send_mu;
  std::optional<Partial> partial;

  void ring(std::string_view peer) {
    if (!notifier) return;
    if (auto r = notifier->notify(ipc::EventId{0}); !r)
      VARNOK_WARN(kLog, "shm notify failed (ignored): peer={}, err={}", peer, r.error());
  }
};

struct P2pShmNode::Opened {
  ipc::Node node;
  ipc::Publisher publisher;
  std::optional<ipc::Notifier> notifier;
};

struct P2pShmNode::Inner {
  ipc::Config config;
  ipc::Node node;
  std::string self_id;
  uint64_t self_start_time = 0;
  NodeRole role = NodeRole::Unknown;
  ipc::Subscriber subscriber;
  ipc::Listener listener;
  // Rings our own listener so that the receive loop wakes at once at shutdown.
  std::optional<ipc::Notifier> self_wake;

  mutable std::shared_mutex peers_mu;
  std::unordered_map<std::string, std::shared_ptr<PeerTx>> peers;
  varnok_framework::auto_clean_map::AutoCleanMap<std::string, std::shared_ptr<vf::Semaphore>>
      connect_locks;
  std::atomic<uint64_t> send_seq{1};

  std::shared_ptr<PeerTx> find_peer(std::string_view peer) const {
    std::shared_lock lock(peers_mu);
    auto it = peers.find(std::string(peer));
    return it == peers.end() ? nullptr : it->second;
  }
};

P2pShmNode::P2pShmNode(ShmNodeArgs args)
    : args_(std::move(args)),
      shutdown_flag_(std::make_shared<std::atomic<bool>>(false)),
      shutdown_notice_(std::make_shared<vf::Notify>()) {}

std::shared_ptr<P2pShmNode> P2pShmNode::create(ShmNodeArgs args) {
  return std::shared_ptr<P2pShmNode>(new P2pShmNode(std::move(args)));
}

P2pShmNode::~P2pShmNode() { shutdown_local_ipc(); }

std::shared_ptr<P2pShmNode::Inner> P2pShmNode::inner() const {
  std::lock_guard lock(slot_mu_);
  return slot_;
}

bool P2pShmNode::is_started() const { return inner() != nullptr; }

bool P2pShmNode::has_peer_tx(std::string_view peer) const {
  auto in = inner();
  return in && in->find_peer(peer) != nullptr;
}

std::optional<uint64_t> P2pShmNode::cached_start_time(std::string_view peer) const {
  auto m = args_.members->get_member_info_cached(peer);
  if (!m) return std::nullopt;
  return static_cast<uint64_t>(m->node_start_time);
}

// ---- shutdown ---------------------------------------------------------------------------------

std::expected<void, P2pError> P2pShmNode::shutdown_transport() {
  shutdown_local_ipc();
  return {};
}

void P2pShmNode::shutdown_local_ipc() {
  shutdown_flag_->store(true);
  shutdown_notice_->notify_waiters();
  std::shared_ptr<Inner> taken;
  {
    std::lock_guard lock(slot_mu_);
    taken.swap(slot_);
  }
  if (!taken) return;
  if (taken->self_wake) (void)taken->self_wake->notify(ipc::EventId{0});
  try {
    taken.reset();
  } catch (const std::exception& e) {
    VARNOK_WARN(kLog,
                "shm shutdown_local_ipc drop panicked; local IPC will stay degraded until process "
                "restart: self={} panic={}",
                args_.members->get_self_info().id, e.what());
  }
}

// ---- listen -----------------------------------------------------------------------------------

Task<std::expected<void, ShmError>> P2pShmNode::try_start_listen_loop(ShmConnReadyCallback) {
  if (is_started()) co_return std::expected<void, ShmError>{};
  auto self = shared_from_this();
  // Named before the co_await: g++ 12 destroys a closure temporary inside one twice.
  auto opening = args_.runtime->spawn_blocking([self] { return self->open_mailbox_blocking(); });
  auto opened = co_await opening.async_join();
  if (!opened)
    co_return std::unexpected(
        ShmError::plain(fmt::format("shm listen start failed: {}", opened.error())));
  if (!*opened) co_return std::unexpected(std::move(opened->error()));
  std::shared_ptr<Inner> in = std::move(**opened);
  {
    std::lock_guard lock(slot_mu_);
    slot_ = in;
  }
  // The task ends by itself once the loop sees shutdown; nothing needs to join it.
  (void)args_.runtime->spawn(receive_task(weak_from_this(), in));
  VARNOK_INFO(kLog, "shm local transport started: self={}, dir={} (cluster={})", in->self_id,
              in->config.root().string(), args_.cluster_name);
  co_return std::expected<void, ShmError>{};
}

std::expected<std::shared_ptr<P2pShmNode::Inner>, ShmError> P2pShmNode::open_mailbox_blocking() {
  const ClusterMember me = args_.members->get_self_info();
  const std::string& cluster = args_.cluster_name;
  auto root_it = me.metadata.find("local_ipc_root");
  if (root_it == me.metadata.end())
    return std::unexpected(ShmError::plain(
        "missing required member.metadata.local_ipc_root for shm local transport"));
  const std::string& dir = root_it->second;
  auto config = shm_config_for_shared_mem_dir(dir);
  if (!config) return std::unexpected(ShmError::plain(fmt::format("shm config error: {}", config.error())));

  const auto pid = static_cast<uint32_t>(::getpid());
  auto ticks = read_proc_start_ticks(pid);
  if (!ticks)
    return std::unexpected(ShmError::plain(
        fmt::format("read /proc start_ticks failed: pid={}, err={}", pid, ticks.error())));
  ShmPidRecord record{me.id, cluster, dir, *ticks, pid};
  if (auto cleaned = cleanup_stale_shm_resources(record, *config); !cleaned)
    return std::unexpected(ShmError::plain(std::move(cleaned.error())));

  auto data_name = service_name_data(cluster, me.id);
  auto event_name = service_name_event(cluster, me.id);
  if (!data_name || !event_name)
    return std::unexpected(ShmError::plain(fmt::format(
        "invalid shm service name: {}", data_name ? event_name.error() : data_name.error())));

  if (me.node_role() != NodeRole::External) {
    const auto& root = config->root();
    auto data_id = resolve_service_id_by_name(root, data_name->as_str());
    if (!data_id)
      return std::unexpected(ShmError::plain(fmt::format(
          "resolve data service_id failed: svc_name={}, err={}", data_name->as_str(), data_id.error())));
    auto event_id = resolve_service_id_by_name(root, event_name->as_str());
    if (!event_id)
      return std::unexpected(ShmError::plain(
          fmt::format("resolve event service_id failed: svc_name={}, err={}",
                      event_name->as_str(), event_id.error())));
    if (*data_id && *event_id) {
      auto nodes = find_nodes_with_service_tags(root, **data_id, **event_id);
      if (!nodes)
        return std::unexpected(ShmError::plain(
            fmt::format("scan shm nodes for service tags failed: err={}", nodes.error())));
      if (!nodes->empty()) {
        auto locks = build_proc_locks_index();
        if (!locks)
          return std::unexpected(ShmError::plain(
              fmt::format("build /proc/locks index failed: err={}", locks.error())));
        for (const auto& node_id : *nodes) {
          auto holder = pid_holding_node_monitor_lock(root, node_id, *locks);
          if (!holder)
            return std::unexpected(ShmError::plain(fmt::format(
                "resolve node_monitor lock pid failed: node_id={}, err={}", node_id, holder.error())));
          if (*holder && **holder != pid)
            return std::unexpected(ShmError::plain(fmt::format(
                "shm mailbox conflict: another process holds the node_monitor lock for our "
                "mailbox services. This is an ops-layer singleton violation. conflicting_pid={} "
                "node_id={} self={} cluster={} dir={}",
                **holder, node_id, me.id, cluster, dir)));
        }
      }
    }
  }

  auto pid_file = write_pid_file(record);
  if (!pid_file)
    return std::unexpected(ShmError::plain(fmt::format(
        "write shm pid file failed: pid={} path_root={} err={}", pid, dir, pid_file.error())));
  VARNOK_DEBUG(kLog, "shm pid file registered: path={} self={} cluster={} dir={}",
               pid_file->string(), me.id, cluster, dir);

  auto node = ipc::Node::create(*config);
  if (!node) return std::unexpected(ShmError::plain(fmt::format("shm node create failed: {}", node.error())));
  ipc::PubSubSettings data_settings{
      .max_publishers = 1024, .max_subscribers = 1, .max_nodes = 256, .subscriber_buffer_size = kShmSubscriberBuffer};
  auto data = node->open_or_create_pubsub(*data_name, data_settings);
  if (!data)
    return std::unexpected(
        ShmError::plain(fmt::format("shm open_or_create data service failed: {}", data.error())));
  auto subscriber = create_with_dead_node_cleanup_retry<ipc::Subscriber>(
      *config, me.id, cluster, data_name->as_str(), "subscriber",
      ipc::IpcErrorKind::ExceedsMaxSupportedSubscribers, [&] { return data->create_subscriber(); });
  if (!subscriber) return std::unexpected(std::move(subscriber.error()));
  ipc::EventSettings event_settings{.max_notifiers = 1024, .max_listeners = 1, .max_nodes = 256};
  auto event = node->open_or_create_event(*event_name, event_settings);
  if (!event)
    return std::unexpected(
        ShmError::plain(fmt::format("shm open_or_create event service failed: {}", event.error())));
  auto listener = create_with_dead_node_cleanup_retry<ipc::Listener>(
      *config, me.id, cluster, event_name->as_str(), "listener",
      ipc::IpcErrorKind::ExceedsMaxSupportedListeners, [&] { return event->create_listener(); });
  if (!listener) return std::unexpected(std::move(listener.error()));
  auto self_wake = event->create_notifier();

  auto in = std::make_shared<Inner>();
  in->config = std::move(*config);
  in->node = std::move(*node);
  in->self_id = me.id;
  in->self_start_time = static_cast<uint64_t>(me.node_start_time);
  in->role = me.node_role();
  in->subscriber = std::move(*subscriber);
  in->listener = std::move(*listener);
  if (self_wake) in->self_wake = std::move(*self_wake);
  return in;
}

// ---- receive ----------------------------------------------------------------------------------

Task<void> P2pShmNode::receive_task(std::weak_ptr<P2pShmNode> weak, std::shared_ptr<Inner> inner) {
  VARNOK_DEBUG(kLog, "shm recv loop starting: self={}, role={}", inner->self_id,
               varnok_davad_contract::node_role_text(inner->role));
  auto backoff = std::chrono::milliseconds(kRecvRestartMin);
  for (;;) {
    auto self = weak.lock();
    if (!self || !self->is_running()) break;
    const auto shutdown = self->args_.shutdown;
    const auto notice = self->shutdown_notice_;
    auto loop = self->args_.runtime->spawn_blocking([self, inner] {
      return varnok_util::with_sync_async_bridge_allowed([&] { return self->run_receive_loop(*inner); });
    });
    self.reset();  // the loop holds the node while it runs
    auto ended = co_await loop.async_join();
    self = weak.lock();
    if (!self || !self->is_running()) break;
    self.reset();
    // A failed loop would leave the mailbox without a reader until the process restarts.
    std::string why = !ended ? fmt::format("join failed: {}", ended.error())
                             : (*ended ? std::string("ended") : ended->error());
    VARNOK_WARN(kLog, "shm recv loop stopped, restarting in {}ms: self={} err={}",
                backoff.count(), inner->self_id, why);
    auto waiter = shutdown.waiter();
    co_await (vf::sleep_for(backoff) || notice->notified() || waiter.wait());
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kRecvRestartMax);
  }
  VARNOK_DEBUG(kLog, "shm recv loop exited: self={}", inner->self_id);
}

std::expected<void, std::string> P2pShmNode::run_receive_loop(Inner& in) {
  const bool busy_poll = in.role == NodeRole::External
                             ? args_.shm_external_busy_poll
                             : args_.shm_owner_client_busy_poll;
  auto running = [this] { return is_running(); };
  ShmReassembler assembler;
  auto drain = [&] {
    while (true) {
      auto sample = in.subscriber.receive();
      if (!sample || !*sample) return;
      auto message = assembler.on_chunk((*sample)->origin(), (*sample)->payload());
      sample->reset();  // the sender's loan goes back before the message is processed
      if (message) handle_message(in, std::move(*message));
    }
  };
  if (busy_poll) {
    VARNOK_DEBUG(kLog, "shm recv loop: blocking busy poll thread starting: self={}", in.self_id);
    vf::SpinYield idle_poll(vf::SpinYield::Clock::now());
    while (running()) {
      drain();
#if defined(__x86_64__)
      __builtin_ia32_pause();
#endif
      idle_poll.pace(vf::SpinYield::Clock::now());
    }
    return {};
  }
  VARNOK_DEBUG(kLog, "shm recv loop: blocking waitset thread starting: self={}", in.self_id);
  ipc::WaitSet waitset;
  if (auto attached = waitset.attach(in.listener); !attached)
    return std::unexpected(fmt::format("shm waitset attach failed: {}", attached.error()));
  // Spinning a little before sleeping keeps a request/response exchange off the futex on both
  // sides; the window shrinks to nothing much when messages come further apart.
  vf::SpinWindow spin(kRecvSpinMin, kRecvSpinMax);
  while (running()) {
    const auto began = vf::SpinWindow::Clock::now();
    if (!spin.spin(began, [&] { return waitset.pending(); })) {
      auto woke = waitset.wait(kWaitSetTimeout);
      if (!woke) return std::unexpected(fmt::format("shm waitset wait failed: {}", woke.error()));
      spin.parked(began);
    }
    (void)in.listener.try_wait_all();
    drain();
  }
  return {};
}

void P2pShmNode::handle_message(const Inner& in, vf::Bytes message) const {
  const uint64_t received = current_cross_process_monotonic_us();
  auto triplet = unpack_triplet_sliced(message);
  if (!triplet) {
    VARNOK_WARN(kLog, "shm recv loop dropped malformed triplet: self={} role={} bytes={}",
                in.self_id, varnok_davad_contract::node_role_text(in.role), message.size());
    return;
  }
  InboundLocalObserve observe;
  observe.frame_recv_done_ts_us = received;
  observe.transport_stamp_ts_us = current_cross_process_monotonic_us();
  observe.dispatch_enqueued_ts_us = observe.transport_stamp_ts_us;
  args_.inbound->dispatch_inbound_wire(std::move(triplet->head.from), false, triplet->verify,
                                       std::move(triplet->body), 1, observe);
}

// ---- send -------------------------------------------------------------------------------------

void P2pShmNode::retire_peer_tx(Inner& in, std::string_view peer, std::optional<uint64_t> expected,
                                std::string_view context) const {
  std::shared_ptr<PeerTx> removed;
  {
    std::unique_lock lock(in.peers_mu);
    auto it = in.peers.find(std::string(peer));
    if (it == in.peers.end()) return;
    if (expected && *expected != it->second->peer_start_time) {
      VARNOK_DEBUG(kLog,
                   "shm retire peer tx skipped because generation changed: peer={} "
                   "expected_start_time={} actual_start_time={} context={}",
                   peer, *expected, it->second->peer_start_time, context);
      return;
    }
    removed = std::move(it->second);
    in.peers.erase(it);
  }
  try {
    removed.reset();
  } catch (const std::exception& e) {
    VARNOK_WARN(kLog,
                "shm peer tx drop panicked; peer entry already retired from map and local IPC "
                "will stay degraded until reconnect or restart: peer={} expected_start_time={} "
                "context={} panic={}",
                peer, expected ? fmt::format("Some({})", *expected) : std::string("None"),
                context, e.what());
  }
}

std::expected<void, P2pError> P2pShmNode::send_bytes_sync(std::string_view peer, uint64_t task_id,
                                                          uint32_t msg_id, const SendBuf& body) {
  auto in = inner();
  if (!in) return std::unexpected(P2pError::ShmTransportNotStarted{});
  auto tx = in->find_peer(peer);
  if (!tx) return std::unexpected(P2pError::NodeNotConnected{std::string(peer)});
  if (cached_start_time(peer) != tx->peer_start_time) {
    retire_peer_tx(*in, peer, std::nullopt, "send_bytes_sync cached member mismatch");
    return std::unexpected(P2pError::NodeNotConnected{std::string(peer)});
  }
  TransportHead head{in->self_id, commit_id()};
  auto packed = pack_triplet_buf(head, body, in->self_start_time);
  if (!packed) return std::unexpected(std::move(packed.error()));
  const SendBuf& triplet = *packed;
  const uint64_t total = triplet.total_len();
  if (is_traced_msg(msg_id))
    VARNOK_DEBUG(kLog,
                 "shm send rpc: self={} to={} msg_id={} task_id={} verify_start_time={} "
                 "payload_len={}",
                 in->self_id, peer, msg_id, task_id, in->self_start_time, total);
  if (total >= kMaxTripletLen)
    return std::unexpected(P2pError::InvalidMessage{fmt::format("shm message too large: len={}", total)});

  const std::byte* body_first = body.parts().empty() ? nullptr : body.parts().front().data();
  std::unique_lock send_lock(tx->send_mu);
  uint64_t seq = 0;
  uint64_t offset = 0;
  if (tx->partial && tx->partial->same_message(task_id, msg_id, total, body_first)) {
    seq = tx->partial->seq;
    offset = tx->partial->next_offset;
  } else {
    seq = in->send_seq.fetch_add(1);
  }
  tx->partial.reset();
  const bool multi_chunk = total > kShmChunkPayload;
  auto fail_and_retire = [&](P2pError err) -> std::expected<void, P2pError> {
    send_lock.unlock();
    tx.reset();
    retire_peer_tx(*in, peer, std::nullopt, "send_bytes_sync evict after send failure");
    return std::unexpected(std::move(err));
  };
  while (offset < total) {
    const uint64_t len = std::min<uint64_t>(kShmChunkPayload, total - offset);
    const uint64_t frame_len = kChunkHeaderLen + len;  // at most kShmMaxFrameLen
    auto sample = tx->publisher.loan_uninit(frame_len);
    if (!sample) return fail_and_retire(P2pError::SendFailed{fmt::format("shm loan failed: {}", sample.error())});
    auto out = sample->payload();
    write_chunk_header(out.first<kChunkHeaderLen>(),
                       ChunkHeader{seq, static_cast<uint32_t>(total), static_cast<uint32_t>(offset),
                                   static_cast<uint32_t>(len)});
    copy_parts_range(triplet, offset, out.subspan(kChunkHeaderLen), total >= kShmStreamingMessageMin);
    auto reached = tx->publisher.send(std::move(*sample));
    if (!reached) return fail_and_retire(P2pError::SendFailed{fmt::format("shm send failed: {}", reached.error())});
    if (*reached == 0) {
      if (tx->publisher.connected_subscribers() == 0)
        return fail_and_retire(P2pError::SendFailed{
            fmt::format("shm send failed: peer mailbox has no receiver: peer={}", peer)});
      if (offset > 0) tx->partial = PeerTx::Partial{.task_id = task_id, .msg_id = msg_id, .total = total, .body_first = body_first, .seq = seq, .next_offset = offset};
      // The receiver may be asleep with a full buffer; wake it so that it drains.
      tx->ring(peer);
      return std::unexpected(P2pError::SendFailed{fmt::format(
          "{}: peer={} msg_id={} task_id={} seq={} offset={} frame_len={}", kShmWouldBlockPrefix,
          peer, msg_id, task_id, seq, offset, frame_len)});
    }
    offset += len;
    // A receiver that drains while the rest is written keeps large messages flowing.
    if (multi_chunk) tx->ring(peer);
  }
  if (!multi_chunk) tx->ring(peer);
  return {};
}

Task<std::expected<void, P2pError>> P2pShmNode::send_buf_async(std::string dest, uint64_t task_id,
                                                               uint32_t msg_id, SendBuf buf) {
  co_return send_bytes_sync(dest, task_id, msg_id, buf);
}

NonblockingSendOutcome P2pShmNode::try_send_buf_nonblocking(std::string_view dest,
                                                            uint64_t task_id, uint32_t msg_id,
                                                            SendBuf buf) {
  return send_bytes_sync(dest, task_id, msg_id, buf);
}

void P2pShmNode::wait_for_send_room(std::string_view dest, std::chrono::nanoseconds limit) {
  auto in = inner();
  auto tx = in ? in->find_peer(dest) : nullptr;
  if (!tx) return;  // the next attempt fails for what it is
  (void)tx->publisher.wait_for_room(limit);
}

std::expected<void, P2pError> P2pShmNode::disconnect_peer_gen(const PeerGen& peer) {
  if (auto in = inner())
    retire_peer_tx(*in, peer.peer_id, static_cast<uint64_t>(peer.node_start_time),
                   "disconnect_peer_gen");
  return {};
}

// ---- connect ----------------------------------------------------------------------------------

std::expected<P2pShmNode::Opened, ShmError> P2pShmNode::open_peer_tx_blocking(
    const ipc::Config& config, const std::string& peer, bool notify) const {
  auto node = ipc::Node::create(config);
  if (!node)
    return std::unexpected(ShmError::plain(fmt::format("shm connect_to node create failed: {}", node.error())));
  const std::string& cluster = args_.cluster_name;
  auto data_name = service_name_data(cluster, peer);
  auto event_name = service_name_event(cluster, peer);
  if (!data_name || !event_name)
    return std::unexpected(ShmError::plain(fmt::format(
        "invalid shm service name: {}", data_name ? event_name.error() : data_name.error())));
  auto data_exists = ipc::service_exists(config, *data_name, ipc::MessagingPattern::PublishSubscribe);
  if (!data_exists)
    return std::unexpected(ShmError::plain(fmt::format("shm does_exist data failed: svc={}, err={}",
                                                       data_name->as_str(), data_exists.error())));
  if (!*data_exists)
    return std::unexpected(ShmError::of(
        ShmTransportErrorKind::PeerNotReady,
        fmt::format("shm peer mailbox services missing: peer={}, cluster={}, data_svc={}", peer,
                    cluster, data_name->as_str())));
  if (notify) {
    auto event_exists = ipc::service_exists(config, *event_name, ipc::MessagingPattern::Event);
    if (!event_exists)
      return std::unexpected(ShmError::plain(fmt::format(
          "shm does_exist event failed: svc={}, err={}", event_name->as_str(), event_exists.error())));
    if (!*event_exists)
      return std::unexpected(ShmError::of(
          ShmTransportErrorKind::PeerNotReady,
          fmt::format("shm peer event mailbox missing for notify: peer={}, cluster={}, evt_svc={}",
                      peer, cluster, event_name->as_str())));
  }
  auto data = node->open_pubsub(*data_name);
  if (!data)
    return std::unexpected(ShmError::plain(fmt::format("shm open data service failed: {}", data.error())));
  std::optional<ipc::Notifier> notifier;
  if (notify) {
    auto event = node->open_event(*event_name);
    if (!event)
      return std::unexpected(ShmError::plain(fmt::format("shm open event service failed: {}", event.error())));
    auto n = event->create_notifier();
    if (!n) return std::unexpected(ShmError::plain(fmt::format("shm create notifier failed: {}", n.error())));
    notifier = std::move(*n);
  }
  auto publisher = data->create_publisher(ipc::PublisherSettings{.max_loaned_samples = kShmSubscriberBuffer, .max_slice_len = kShmMaxFrameLen});
  if (!publisher)
    return std::unexpected(ShmError::plain(fmt::format("shm create publisher failed: {}", publisher.error())));
  return Opened{std::move(*node), std::move(*publisher), std::move(notifier)};
}

Task<void> P2pShmNode::wait_peer_tx_until_invalid_or_shutdown(std::string peer,
                                                              uint64_t start_time,
                                                              std::shared_ptr<Inner> in) {
  auto waiter = args_.shutdown.waiter();
  while (!shutdown_flag_->load() && args_.shutdown.is_running()) {
    auto tx = in->find_peer(peer);
    auto cached = cached_start_time(peer);
    if (!tx || !cached || *cached != start_time || tx->peer_start_time != start_time) co_return;
    tx.reset();
    auto woke = co_await (vf::sleep_for(kValidityPoll) || shutdown_notice_->notified() ||
                          waiter.wait());
    if (woke.index() != 0) co_return;
  }
}

Task<std::expected<void, ShmError>> P2pShmNode::connect_to(NodeIdentifier target,
                                                           std::chrono::nanoseconds open_limit,
                                                           ShmConnReadyCallback on_ready) {
  auto in = inner();
  if (!in)
    co_return std::unexpected(
        ShmError::of(ShmTransportErrorKind::TransportNotStarted, "shm transport not started"));
  if (shutdown_flag_->load())
    co_return std::unexpected(
        ShmError::of(ShmTransportErrorKind::TransportNotStarted, "shm transport cancelled (dropped)"));
  const std::string peer = target.id;
  VARNOK_INFO(kLog, "shm connect_to: self={}, peer={}, cluster={}", in->self_id, peer,
              args_.cluster_name);
  auto member = args_.members->get_member_info_cached(peer);
  if (!member)
    co_return std::unexpected(ShmError::of(
        ShmTransportErrorKind::PeerNotReady,
        fmt::format("shm connect_to: missing cached member info for peer={}", peer)));
  const auto expected_start = static_cast<uint64_t>(member->node_start_time);
  auto self = shared_from_this();

  auto join_installed = [&]() -> bool {
    auto tx = in->find_peer(peer);
    return tx && tx->peer_start_time == expected_start;
  };
  if (join_installed()) {
    on_ready(peer);
    co_await wait_peer_tx_until_invalid_or_shutdown(peer, expected_start, in);
    co_return std::expected<void, ShmError>{};
  }

  auto lock_entry = in->connect_locks
                        .get_or_init_with(peer, [] { return std::make_shared<vf::Semaphore>(1); })
                        .first;
  auto acquired = co_await lock_entry.value()->acquire();
  if (!acquired)
    co_return std::unexpected(
        ShmError::of(ShmTransportErrorKind::TransportNotStarted, "shm transport cancelled (dropped)"));

  std::optional<vf::SemaphorePermit> permit(std::move(*acquired));
  auto notify = peer_notify_mode_for_role(member->node_role(), args_.shm_external_busy_poll,
                                          args_.shm_owner_client_busy_poll);
  if (!notify)
    co_return std::unexpected(ShmError::plain(fmt::format(
        "shm connect_to: peer={} role resolution failed: {}", peer, notify.error())));

  std::shared_ptr<PeerTx> stale;
  {
    std::unique_lock lock(in->peers_mu);
    auto it = in->peers.find(peer);
    if (it != in->peers.end()) {
      if (it->second->peer_start_time == expected_start) {
        lock.unlock();
        on_ready(peer);
        permit.reset();
        co_await wait_peer_tx_until_invalid_or_shutdown(peer, expected_start, in);
        co_return std::expected<void, ShmError>{};
      }
      stale = std::move(it->second);
      in->peers.erase(it);
    }
  }
  if (stale) {
    const uint64_t stale_start = stale->peer_start_time;
    try {
      stale.reset();
    } catch (const std::exception& e) {
      VARNOK_WARN(kLog,
                  "shm stale peer tx replacement drop panicked; continuing with new connect "
                  "attempt: peer={} stale_start_time={} new_start_time={} panic={}",
                  peer, stale_start, expected_start, e.what());
    }
  }

  const bool need_notify = *notify;
  auto handle = args_.runtime->spawn_blocking([self, in, peer, need_notify] {
    return self->open_peer_tx_blocking(in->config, peer, need_notify);
  });
  auto joined = co_await vf::timeout(open_limit, handle.async_join());
  if (!joined) {
    VARNOK_ERROR(kLog, "shm connect_to timed out: peer={}, timeout_s={}", peer,
                 std::chrono::duration<double>(open_limit).count());
    co_return std::unexpected(ShmError::of(
        ShmTransportErrorKind::Timeout,
        fmt::format("shm connect_to timed out: peer={}, cluster={}", peer, args_.cluster_name)));
  }
  if (!*joined)
    co_return std::unexpected(
        ShmError::plain(fmt::format("shm connect_to join failed: {}", joined->error())));
  auto& opened = **joined;
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  auto now_cached = cached_start_time(peer);
  if (!now_cached)
    co_return std::unexpected(ShmError::of(
        ShmTransportErrorKind::PeerNotReady,
        fmt::format("shm connect_to: peer disappeared from cached member info before install: "
                    "peer={}",
                    peer)));
  if (*now_cached != expected_start)
    co_return std::unexpected(ShmError::of(
        ShmTransportErrorKind::PeerNotReady,
        fmt::format("shm connect_to: peer start_time changed before install: peer={} "
                    "expected={} cached={}",
                    peer, expected_start, *now_cached)));

  auto tx = std::make_shared<PeerTx>();
  tx->node = std::move(opened->node);
  tx->publisher = std::move(opened->publisher);
  tx->notifier = std::move(opened->notifier);
  tx->peer_start_time = expected_start;
  std::shared_ptr<PeerTx> replaced;
  {
    std::unique_lock lock(in->peers_mu);
    auto& slot = in->peers[peer];
    replaced = std::move(slot);
    slot = std::move(tx);
  }
  replaced.reset();
  VARNOK_INFO(kLog, "shm local connect_to established: self={}, peer={}", in->self_id, peer);
  on_ready(peer);
  permit.reset();
  co_await wait_peer_tx_until_invalid_or_shutdown(peer, expected_start, in);
  co_return std::expected<void, ShmError>{};
}

// ---- transport control ------------------------------------------------------------------------

namespace {

class ShmTransport final : public Transport {
 public:
  explicit ShmTransport(std::shared_ptr<P2pShmNode> node) : node_(std::move(node)) {}
  Task<std::expected<void, std::string>> connect_to(NodeIdentifier target,
                                                    std::chrono::nanoseconds limit,
                                                    ReadyCallback on_ready) override {
    auto r = co_await node_->connect_to(std::move(target), limit, std::move(on_ready));
    if (!r) co_return std::unexpected(std::move(r.error().text));
    co_return std::expected<void, std::string>{};
  }
  std::expected<void, P2pError> disconnect_peer_gen(const PeerGen& peer) override {
    return node_->disconnect_peer_gen(peer);
  }

 private:
  std::shared_ptr<P2pShmNode> node_;
};

}  // namespace

std::shared_ptr<Transport> shm_transport_of(std::shared_ptr<P2pShmNode> node) {
  return std::make_shared<ShmTransport>(std::move(node));
}

}  // namespace communication_core::p2p::shm
