#include "varnok_davad/cluster_manager.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "varnok_davad_closed_sdk_consumer/runtime_invoke.h"
#include "varnok_util/log/log.h"
#include "varnok_framework/overloaded.h"
#include "varnok_framework/text.h"

namespace varnok_davad::cluster {

namespace consumer = varnok_davad_closed_sdk_consumer;
namespace cmc = cr::cluster_manager_call;
using varnok_davad_contract::MemberJoined;
using varnok_davad_contract::MemberLeft;
using varnok_davad_contract::MemberUpdated;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kLogTarget = "varnok_davad::cluster";
constexpr std::size_t kEventBroadcastCapacity = 100;
constexpr auto kFirstRestartDelay = 100ms;
constexpr auto kMaxRestartDelay = 5s;
}  // namespace

using MemberMap = std::unordered_map<std::string, ClusterMember>;

// The three caches, each a value behind its own lock. Lock order: members before previous members;
// the self record's lock is always taken alone. No lock is held while waiting for the library.
struct MemberCaches {
  mutable std::shared_mutex self_mu;
  ClusterMember self;
  mutable std::shared_mutex members_mu;
  MemberMap members;
  mutable std::shared_mutex prev_mu;
  MemberMap prev;
};

namespace detail {

// The broadcast of mirrored events. The sender stays here (the mirror sends through it) so that
// closing it is one act: once the module stops and its mirror ends, every listener sees Closed.
class EventHub {
 public:
  EventHub() : EventHub(varnok_framework::broadcast<ClusterEvent>(kEventBroadcastCapacity)) {}

  BroadcastReceiver<ClusterEvent> subscribe() const {
    std::lock_guard lock(mu_);
    return template_.resubscribe();
  }
  void send(const ClusterEvent& event) const {
    std::lock_guard lock(mu_);
    if (sender_) sender_->send(event);
  }
  void close() {
    std::lock_guard lock(mu_);
    sender_.reset();
  }
  void request_stop() { stopping_.store(true); }
  bool stopping() const { return stopping_.load(); }

 private:
  explicit EventHub(std::pair<varnok_framework::BroadcastSender<ClusterEvent>, BroadcastReceiver<ClusterEvent>> channel)
      : sender_(std::move(channel.first)), template_(std::move(channel.second)) {}

  mutable std::mutex mu_;
  std::optional<varnok_framework::BroadcastSender<ClusterEvent>> sender_;
  // Never read: new listeners are cut from it, also after the sender is gone.
  BroadcastReceiver<ClusterEvent> template_;
  std::atomic<bool> stopping_{false};
};

// What the event mirror shares with the module.
struct MirrorContext {
  cr::ClosedRuntimeHandle handle;
  std::string self_node_id;
  std::shared_ptr<MemberCaches> caches;
  std::shared_ptr<EventHub> events;
};

struct ClosedClusterManagerRuntime {
  ClosedClusterManagerRuntime(cr::ClosedRuntimeHandle h, TransferLinkEtcdWriterHandle writer)
      : handle(h), transfer_link_writer(std::move(writer)) {}

  std::string self_node_id;
  std::string cluster_name;
  std::vector<std::string> etcd_endpoints;
  const cr::ClosedRuntimeHandle handle;
  std::shared_ptr<MemberCaches> caches = std::make_shared<MemberCaches>();
  std::shared_ptr<EventHub> events = std::make_shared<EventHub>();
  std::shared_ptr<varnok_framework::WatchSender<MemberRdmaResolvedConfig>> self_rdma;
  const TransferLinkEtcdWriterHandle transfer_link_writer;
  varnok_framework::OnceCell<std::shared_ptr<varnok_observability::ObserveHandle>> observe;
  varnok_framework::OnceCell<IpcBandwidthAttributorHandle> ipc_bandwidth;
  std::atomic<bool> watching{false};
};

}  // namespace detail

namespace {

using detail::EventHub;
using detail::MirrorContext;

// Cluster names and member ids go into etcd keys unescaped.
ClusterResult<> check_key_part(std::string_view what, std::string_view text) {
  if (text.empty()) return std::unexpected(ClusterError::invalid_configuration(fmt::format("{} must not be empty", what)));
  if (text.find('/') != std::string_view::npos) {
    return std::unexpected(ClusterError::invalid_configuration(fmt::format("{} must not contain '/': {}", what, text)));
  }
  const bool control = std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
  if (control || !varnok_framework::is_valid_utf8(text)) {
    return std::unexpected(
        ClusterError::invalid_configuration(fmt::format("{} must be printable UTF-8 text", what)));
  }
  return {};
}

MemberMap members_by_id(std::vector<ClusterMember> list) {
  MemberMap map;
  map.reserve(list.size());
  for (auto& member : list) {
    std::string id = member.id;
    map.insert_or_assign(std::move(id), std::move(member));  // a later record wins
  }
  return map;
}

ClusterMember copy_self(const MemberCaches& caches) {
  std::shared_lock lock(caches.self_mu);
  return caches.self;
}

void store_self(MemberCaches& caches, ClusterMember record) {
  std::unique_lock lock(caches.self_mu);
  caches.self = std::move(record);
}

// The self record replaces the cached one and this node's entry among the members.
void refresh_closed_self_info_cache(MemberCaches& caches, const ClusterMember& record) {
  store_self(caches, record);
  std::unique_lock lock(caches.members_mu);
  caches.members.insert_or_assign(record.id, record);
}

// Replaces the members; this node's entry stays even when the library's list lacks it.
void replace_members(MemberCaches& caches, MemberMap fresh) {
  if (ClusterMember self = copy_self(caches); !fresh.contains(self.id)) {
    std::string id = self.id;
    fresh.emplace(std::move(id), std::move(self));
  }
  std::unique_lock lock(caches.members_mu);
  caches.members.swap(fresh);
}

void apply_cluster_event_cache(MemberCaches& caches, const std::string& self_node_id, const ClusterEvent& event) {
  std::visit(varnok_framework::Overloaded{
                 [&](const MemberJoined& joined) {
                   const ClusterMember& record = joined.member;
                   {
                     std::unique_lock lock(caches.members_mu);
                     caches.members.insert_or_assign(record.id, record);
                   }
                   {
                     std::unique_lock lock(caches.prev_mu);
                     caches.prev.erase(record.id);
                   }
                   if (record.id == self_node_id) store_self(caches, record);
                 },
                 [&](const MemberLeft& left) {
                   std::unique_lock members(caches.members_mu);
                   auto node = caches.members.extract(left.id);
                   if (node.empty()) return;
                   std::unique_lock prev(caches.prev_mu);
                   caches.prev.insert_or_assign(left.id, std::move(node.mapped()));
                 },
                 [&](const MemberUpdated& updated) {
                   const ClusterMember& record = updated.member;
                   std::optional<ClusterMember> replaced;
                   {
                     std::unique_lock lock(caches.members_mu);
                     auto [it, inserted] = caches.members.try_emplace(record.id, record);
                     if (!inserted) replaced.emplace(std::exchange(it->second, record));
                   }
                   if (replaced) {
                     std::unique_lock lock(caches.prev_mu);
                     caches.prev.insert_or_assign(record.id, std::move(*replaced));
                   }
                   if (record.id == self_node_id) store_self(caches, record);
                 },
             },
             event);
}

// Brings the caches to the library's current view. The differences are applied as events and
// broadcast, so that a listener learns of members that came or went while events were lost.
Task<void> resync_caches(const MirrorContext& ctx) {
  auto listed = co_await closed_cluster_manager_members_call(ctx.handle, cmc::GetMembers{});
  if (listed) {
    MemberMap fresh = members_by_id(std::move(*listed));
    MemberMap old;
    {
      std::shared_lock lock(ctx.caches->members_mu);
      old = ctx.caches->members;
    }
    std::vector<ClusterEvent> changes;
    for (auto& [id, record] : fresh) {
      const auto it = old.find(id);
      if (it == old.end()) {
        changes.emplace_back(MemberJoined{record});
      } else if (!(it->second == record)) {
        changes.emplace_back(MemberUpdated{record});
      }
    }
    for (const auto& [id, record] : old) {
      if (!fresh.contains(id) && id != ctx.self_node_id) changes.emplace_back(MemberLeft{id});
    }
    for (const auto& change : changes) {
      apply_cluster_event_cache(*ctx.caches, ctx.self_node_id, change);
      ctx.events->send(change);
    }
  }
  auto self = co_await closed_cluster_manager_member_call(ctx.handle, cmc::GetSelfInfo{});
  if (self) store_self(*ctx.caches, std::move(*self));
}

struct StreamEnd {
  std::string reason;
  std::uint64_t delivered = 0;
};

// Applies and broadcasts the stream's events until it ends.
Task<StreamEnd> mirror_stream(const MirrorContext& ctx, cr::ClosedRuntimeHandle stream) {
  StreamEnd end;
  for (;;) {
    const cr::ClosedRuntimeRequest request = cr::request::NextClusterEventStreamItem{stream};
    auto answer = co_await consumer::runtime_invoke(request);
    auto item = consumer::expect_response<cr::response::ClusterEventStreamItem>(std::move(answer));
    if (!item) {
      end.reason = item.error().display();
      co_return end;
    }
    ++end.delivered;
    if (const auto* event = std::get_if<cr::cluster_event_item::Event>(&item->item)) {
      apply_cluster_event_cache(*ctx.caches, ctx.self_node_id, event->value);
      ctx.events->send(event->value);
    } else if (std::holds_alternative<cr::cluster_event_item::Lagged>(item->item)) {
      co_await resync_caches(ctx);
    } else {
      end.reason = "the library closed the event stream";
      co_return end;
    }
  }
}

bool handle_is_gone(const ClosedSdkConsumerError& error) {
  const auto* runtime = error.runtime_error();
  return runtime != nullptr && std::holds_alternative<cr::error::InvalidHandle>(*runtime);
}

// A new event stream, retried with a growing pause; none once the module stops or its library
// object is gone.
Task<std::optional<cr::ClosedRuntimeHandle>> reopen_event_stream(const MirrorContext& ctx) {
  auto delay = kFirstRestartDelay;
  for (;;) {
    if (ctx.events->stopping()) co_return std::nullopt;
    auto opened = co_await open_cluster_manager_stream(ctx.handle, cmc::OpenClusterEventStream{});
    if (opened) co_return *opened;
    if (handle_is_gone(opened.error())) {
      VARNOK_ERROR(kLogTarget, "cluster event mirror stops for good: {}", opened.error());
      co_return std::nullopt;
    }
    VARNOK_WARN(kLogTarget, "reopening the cluster event stream failed, next try in {}ms: {}", delay.count(),
                opened.error());
    co_await varnok_framework::sleep_for(delay);
    delay = std::min<std::chrono::milliseconds>(delay * 2, kMaxRestartDelay);
  }
}

Task<void> run_event_mirror(std::shared_ptr<MirrorContext> ctx, cr::ClosedRuntimeHandle stream) {
  std::chrono::milliseconds pause{0};
  for (;;) {
    auto end = co_await mirror_stream(*ctx, stream);
    auto dropped = co_await consumer::drop_runtime_handle(stream);
    (void)dropped;  // a stream the library already forgot needs nothing more
    if (ctx->events->stopping()) break;
    VARNOK_ERROR(kLogTarget, "cluster event mirror ended ({}); restarting from a fresh copy of the members",
                 end.reason);
    // A stream that ends at once again and again is not reopened in a tight loop.
    pause = end.delivered > 0 ? std::chrono::milliseconds(0)
                              : std::clamp<std::chrono::milliseconds>(pause * 2, kFirstRestartDelay, kMaxRestartDelay);
    if (pause.count() > 0) co_await varnok_framework::sleep_for(pause);
    auto reopened = co_await reopen_event_stream(*ctx);
    if (!reopened) break;
    stream = *reopened;
    co_await resync_caches(*ctx);
  }
  ctx->events->close();
}

Task<void> run_self_rdma_mirror(cr::ClosedRuntimeHandle handle,
                                std::shared_ptr<varnok_framework::WatchSender<MemberRdmaResolvedConfig>> watch) {
  auto opened = co_await open_cluster_manager_stream(handle, cmc::OpenRdmaResolvedConfigStream{});
  if (!opened) co_return;
  for (;;) {
    const cr::ClosedRuntimeRequest request = cr::request::NextClusterRdmaResolvedConfigStreamItem{*opened};
    auto answer = co_await consumer::runtime_invoke(request);
    auto item = consumer::expect_response<cr::response::ClusterRdmaResolvedConfigStreamItem>(std::move(answer));
    if (!item) break;
    auto* config = std::get_if<cr::rdma_config_item::Config>(&item->item);
    if (config == nullptr) break;
    watch->send(std::move(config->value));
  }
  auto dropped = co_await consumer::drop_runtime_handle(*opened);
  (void)dropped;
}

// Construct steps 3 to 14, on a library object that exists already.
Task<ClusterResult<std::shared_ptr<detail::ClosedClusterManagerRuntime>>> build_runtime(
    cr::ClosedRuntimeHandle handle, std::vector<std::string> endpoints) {
  auto self_id = co_await closed_cluster_manager_string_call(handle, cmc::GetMemberId{});
  if (!self_id) co_return std::unexpected(std::move(self_id.error()));
  auto cluster_name = co_await closed_cluster_manager_string_call(handle, cmc::GetClusterName{});
  if (!cluster_name) co_return std::unexpected(std::move(cluster_name.error()));
  auto self = co_await closed_cluster_manager_member_call(handle, cmc::GetSelfInfo{});
  if (!self) co_return std::unexpected(std::move(self.error()));
  auto members = co_await closed_cluster_manager_members_call(handle, cmc::GetMembers{});
  if (!members) co_return std::unexpected(std::move(members.error()));
  if (std::none_of(members->begin(), members->end(), [&](const ClusterMember& m) { return m.id == self->id; })) {
    members->push_back(*self);
  }
  auto answer = co_await consumer::cluster_manager_call(handle, cmc::GetSelfRdmaResolvedConfig{});
  if (!answer) co_return std::unexpected(cluster_manager_closed_sdk_error(answer.error()));
  auto* rdma = std::get_if<cr::cmr::MemberRdmaResolvedConfigValue>(&*answer);
  if (rdma == nullptr) {
    const cr::ClosedRuntimeResponse whole = cr::response::ClusterManager{std::move(*answer)};
    co_return std::unexpected(cluster_manager_closed_sdk_error(consumer::unexpected_response(whole)));
  }

  auto runtime = std::make_shared<detail::ClosedClusterManagerRuntime>(handle, make_runtime_transfer_link_writer(handle));
  runtime->self_node_id = std::move(*self_id);
  runtime->cluster_name = std::move(*cluster_name);
  runtime->etcd_endpoints = std::move(endpoints);
  runtime->self_rdma = std::make_shared<varnok_framework::WatchSender<MemberRdmaResolvedConfig>>(
      varnok_framework::watch(std::move(rdma->value)).first);
  runtime->caches->self = std::move(*self);
  runtime->caches->members = members_by_id(std::move(*members));
  varnok_framework::spawn(run_self_rdma_mirror(handle, runtime->self_rdma));
  co_return runtime;
}

}  // namespace

// ---- construction and init ----------------------------------------------------------------------

ClusterManager::ClusterManager(std::shared_ptr<detail::ClosedClusterManagerRuntime> runtime)
    : runtime_(std::move(runtime)) {}

ClusterManager::~ClusterManager() {
  // The mirror ends with its current stream instead of reopening one for a module that is gone.
  if (runtime_) runtime_->events->request_stop();
}

Task<ClusterResult<std::shared_ptr<ClusterManager>>> ClusterManager::construct(ClusterManagerNewArg arg) {
  if (auto checked = check_key_part("cluster_name", arg.cluster_name); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  if (arg.member_id) {
    if (auto checked = check_key_part("member_id", *arg.member_id); !checked) {
      co_return std::unexpected(std::move(checked.error()));
    }
  }
  std::vector<std::string> endpoints = arg.etcd_endpoints;
  const cr::ClosedRuntimeRequest request = cr::request::ConstructClusterManager{std::move(arg)};
  auto answer = co_await consumer::runtime_invoke(request);
  auto constructed = consumer::expect_response<cr::response::Constructed>(std::move(answer));
  if (!constructed) co_return std::unexpected(cluster_manager_closed_sdk_error(constructed.error()));
  const cr::ClosedRuntimeHandle handle = constructed->handle;
  auto built = co_await build_runtime(handle, std::move(endpoints));
  if (!built) {
    auto dropped = co_await consumer::drop_runtime_handle(handle);
    if (!dropped) VARNOK_WARN(kLogTarget, "releasing the cluster manager of a failed construct failed: {}", dropped.error());
    co_return std::unexpected(std::move(built.error()));
  }
  co_return std::make_shared<ClusterManager>(std::move(*built));
}

Task<ClusterResult<>> ClusterManager::init2_for_init_dag() {
  const auto runtime = runtime_;
  const cr::ClosedRuntimeHandle handle = runtime->handle;
  auto joined = co_await closed_cluster_manager_unit_call(handle, cmc::Init2ForInitDag{});
  if (!joined) co_return joined;
  auto stream = co_await open_cluster_manager_stream(handle, cmc::OpenClusterEventStream{});
  if (!stream) co_return std::unexpected(cluster_manager_closed_sdk_error(stream.error()));

  auto self = co_await closed_cluster_manager_member_call(handle, cmc::GetSelfInfo{});
  std::optional<ClusterError> failed;
  if (self) {
    refresh_closed_self_info_cache(*runtime->caches, *self);
    auto members = co_await closed_cluster_manager_members_call(handle, cmc::GetMembers{});
    if (members) {
      replace_members(*runtime->caches, members_by_id(std::move(*members)));
    } else {
      failed = std::move(members.error());
    }
  } else {
    failed = std::move(self.error());
  }
  if (failed) {
    auto dropped = co_await consumer::drop_runtime_handle(*stream);
    (void)dropped;  // the step's own error is what the caller needs
    co_return std::unexpected(std::move(*failed));
  }

  auto ctx = std::make_shared<MirrorContext>(
      MirrorContext{handle, runtime->self_node_id, runtime->caches, runtime->events});
  varnok_framework::spawn(run_event_mirror(std::move(ctx), *stream));
  runtime->watching.store(true);
  co_return ClusterResult<>{};
}

Task<ClusterResult<>> ClusterManager::set_self_share_group_binding(std::string owner_id,
                                                                   std::int64_t owner_start_time) {
  const auto runtime = runtime_;
  // Named, not a braced temporary inside the co_await expression (g++ 12 destroys those twice).
  cr::ClosedRuntimeClusterManagerCall call = cmc::SetSelfShareGroupBinding{
      .owner = {.owner_id = std::move(owner_id), .owner_start_time = owner_start_time}};
  auto bound = co_await closed_cluster_manager_unit_call(runtime->handle, std::move(call));
  if (!bound) co_return bound;
  auto self = co_await closed_cluster_manager_member_call(runtime->handle, cmc::GetSelfInfo{});
  if (!self) co_return std::unexpected(std::move(self.error()));
  refresh_closed_self_info_cache(*runtime->caches, *self);
  co_return ClusterResult<>{};
}

Task<ClusterResult<>> ClusterManager::set_self_sub_cluster(std::optional<std::string> sub_cluster) {
  const auto runtime = runtime_;
  cr::ClosedRuntimeClusterManagerCall call = cmc::SetSelfSubCluster{std::move(sub_cluster)};
  auto set = co_await closed_cluster_manager_unit_call(runtime->handle, std::move(call));
  if (!set) co_return set;
  auto self = co_await closed_cluster_manager_member_call(runtime->handle, cmc::GetSelfInfo{});
  if (!self) co_return std::unexpected(std::move(self.error()));
  refresh_closed_self_info_cache(*runtime->caches, *self);
  co_return ClusterResult<>{};
}

// ---- cache reads --------------------------------------------------------------------------------

ClusterMember ClusterManager::get_self_info() const { return copy_self(*runtime_->caches); }

std::vector<ClusterMember> ClusterManager::get_members() const {
  const auto& caches = *runtime_->caches;
  std::shared_lock lock(caches.members_mu);
  std::vector<ClusterMember> out;
  out.reserve(caches.members.size());
  for (const auto& [id, member] : caches.members) out.push_back(member);
  return out;
}

std::optional<ClusterMember> ClusterManager::get_member_info_cached(std::string_view id) const {
  const auto& caches = *runtime_->caches;
  std::shared_lock lock(caches.members_mu);
  const auto it = caches.members.find(std::string(id));
  if (it == caches.members.end()) return std::nullopt;
  return it->second;
}

std::optional<ClusterMember> ClusterManager::get_prev_member_info(std::string_view id) const {
  const auto& caches = *runtime_->caches;
  std::shared_lock lock(caches.prev_mu);
  const auto it = caches.prev.find(std::string(id));
  if (it == caches.prev.end()) return std::nullopt;
  return it->second;
}

std::optional<ClusterMember> ClusterManager::get_master_member() const {
  ClusterMember self = get_self_info();
  if (self.node_role() == NodeRole::Master) return self;
  for (auto& member : get_members()) {
    if (member.node_role() == NodeRole::Master) return std::move(member);
  }
  return std::nullopt;
}

std::vector<ClusterMember> ClusterManager::get_client_members() const {
  std::vector<ClusterMember> members = get_members();
  std::erase_if(members, [](const ClusterMember& m) { return m.node_role() != NodeRole::Client; });
  return members;
}

bool ClusterManager::is_watching() const { return runtime_->watching.load(); }
std::vector<std::string> ClusterManager::etcd_endpoints() const { return runtime_->etcd_endpoints; }
const std::string& ClusterManager::self_node_id() const { return runtime_->self_node_id; }
const std::string& ClusterManager::cluster_name() const { return runtime_->cluster_name; }
BroadcastReceiver<ClusterEvent> ClusterManager::listen() const { return runtime_->events->subscribe(); }

WatchReceiver<MemberRdmaResolvedConfig> ClusterManager::watch_self_rdma_resolved_config() const {
  return runtime_->self_rdma->subscribe();
}

TransferLinkEtcdWriterHandle ClusterManager::transfer_link_writer() const { return runtime_->transfer_link_writer; }
cr::ClosedRuntimeHandle ClusterManager::closed_runtime_handle() const { return runtime_->handle; }

std::shared_ptr<varnok_observability::ObserveHandle> ClusterManager::observe_handle() const {
  const auto* handle = runtime_->observe.get();
  return handle ? *handle : nullptr;
}

void ClusterManager::attach_observe_handle(std::shared_ptr<varnok_observability::ObserveHandle> handle) {
  runtime_->observe.set(std::move(handle));
}

std::optional<IpcBandwidthAttributorHandle> ClusterManager::ipc_bandwidth_attributor_handle() const {
  const auto* handle = runtime_->ipc_bandwidth.get();
  return handle ? std::optional(*handle) : std::nullopt;
}

void ClusterManager::attach_ipc_bandwidth_attributor_handle(IpcBandwidthAttributorHandle handle) {
  runtime_->ipc_bandwidth.set(std::move(handle));
}

// ---- waiting for the master ---------------------------------------------------------------------

Task<std::expected<std::string, ClusterManagerExtError>> ClusterManager::find_or_wait_master_node() const {
  namespace ext = varnok_kv::cluster_manager_ext_error;
  // Subscribed before the copy: a master applied in between is in the copy, one applied later is
  // an event on this receiver.
  auto events = listen();
  const std::vector<ClusterMember> members = get_members();
  std::vector<std::string> masters;
  for (const auto& member : members) {
    if (member.node_role() == NodeRole::Master) masters.push_back(member.id);
  }
  if (masters.size() == 1) co_return std::move(masters.front());
  if (masters.size() > 1) co_return std::unexpected(ClusterManagerExtError(ext::MultipleMasters{std::move(masters)}));
  VARNOK_INFO(kLogTarget, "no master found, current members: {}, waiting for master node to join",
              varnok_davad_contract::codec::debug_string(members));
  for (;;) {
    auto event = co_await events.recv();
    if (!event) co_return std::unexpected(ClusterManagerExtError(ext::MasterNotFound{}));
    if (const auto* joined = std::get_if<MemberJoined>(&*event)) {
      if (joined->member.node_role() == NodeRole::Master) co_return joined->member.id;
    }
  }
}

// ---- shutdown -----------------------------------------------------------------------------------

Task<ClusterManager::HookResult> ClusterManager::shutdown() {
  const auto runtime = runtime_;
  const cr::ClosedRuntimeHandle handle = runtime->handle;
  runtime->events->request_stop();
  // Before init nothing mirrors events; listeners learn now that none will come.
  if (!runtime->watching.load()) runtime->events->close();
  auto left = co_await closed_cluster_manager_unit_call(handle, cmc::LeaveCluster{});
  if (!left) VARNOK_WARN(kLogTarget, "leave_cluster failed; the membership ends when its lease expires: {}", left.error());
  auto dropped = co_await consumer::drop_runtime_handle(handle);
  if (dropped) co_return HookResult{};
  if (consumer::is_live_dependent_drop_error(dropped.error())) {
    VARNOK_EVENT(Level::Info, kLogTarget, VARNOK_FIELDS(kv("handle_raw", handle.raw)),
                 "deferring closed ClusterManager handle drop until runtime dependents drain");
    consumer::spawn_deferred_drop_runtime_handle(handle, "cluster_manager_shutdown_deferred");
    co_return HookResult{};
  }
  co_return std::unexpected(cluster_manager_closed_sdk_error(dropped.error()));
}

}  // namespace varnok_davad::cluster
