#include "varnok_davad_closed_sdk/core_cluster_manager.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "communication_core/membership/etcd_ops.h"
#include "varnok_davad_closed_sdk/boundary.h"
#include "varnok_davad_closed_sdk/core_p2p_module.h"
#include "varnok_davad_closed_sdk/core_transfer_engine.h"
#include "varnok_davad_contract/membership/member_metadata.h"
#include "varnok_davad_contract/codec.h"
#include "varnok_util/log/log.h"
#include "varnok_framework/text.h"

namespace varnok_davad_closed_sdk {

namespace {

namespace membership = communication_core::membership;
namespace mm = varnok_davad_contract::member_metadata;
namespace cmr = cr::cluster_manager_response;
namespace cmc = cr::cluster_manager_call;
using membership::ClusterError;
using namespace boost::asio::experimental::awaitable_operators;
using Response = CallResult<cr::ClosedRuntimeClusterManagerResponse>;

constexpr std::string_view kLogTarget = "varnok_davad_closed_sdk::cluster_manager";
constexpr auto kSelfIpPollInterval = std::chrono::milliseconds(500);
constexpr auto kSelfIpWarnInterval = std::chrono::seconds(10);

cr::ClosedRuntimeError to_error(const ClusterError& error) { return cluster_error(fmt::format("{}", error)); }

Response unit_or_error(const std::expected<void, ClusterError>& outcome) {
  if (!outcome) return std::unexpected(to_error(outcome.error()));
  return cmr::Unit{};
}

cr::TransferReadyInfo contract_transfer_ready(const mm::TransferReadyInfo& info) {
  return {.node_start_time = static_cast<std::int64_t>(info.node_start_time),
          .backend_epoch = info.backend_epoch,
          .ready_ts_micros = static_cast<std::int64_t>(info.ready_ts_micros)};
}

// The contract's link record in the core's numbering (the engine state widens to its own codes).
std::expected<communication_core::transfer::TransferLinkRecord, cr::ClosedRuntimeError> core_link_record(
    const cr::TransferLinkRecord& record) {
  namespace tr = communication_core::transfer;
  auto te = tr::TransferLinkTeState::from_contract_state(static_cast<std::uint8_t>(record.te));
  if (!te) return std::unexpected(cluster_error(fmt::format("unknown transfer link te state {}", static_cast<std::uint32_t>(record.te))));
  tr::TransferLinkRecord out;
  out.p2p = {.tag = record.p2p, .transport = record.transport};
  out.te = *te;
  return out;
}

// Both streams end (Closed) once their cluster manager shuts down: a pull that waits then returns
// instead of holding its thread for as long as something else keeps the membership alive.
class EventStream final : public CoreClusterEventStream {
 public:
  EventStream(varnok_framework::BroadcastReceiver<cr::ClusterEvent> rx, varnok_framework::ShutdownWaiter stopping)
      : rx_(std::move(rx)), stopping_(std::move(stopping)) {}

  Task<CallResult<cr::ClosedRuntimeClusterEventStreamItem>> next() override {
    auto woke = co_await (rx_.recv() || stopping_.wait());
    if (woke.index() == 1) co_return cr::cluster_event_item::Closed{};
    auto& item = std::get<0>(woke);
    if (item) co_return cr::cluster_event_item::Event{std::move(*item)};
    if (item.error().kind == varnok_framework::BroadcastRecvError::Kind::Lagged) {
      co_return cr::cluster_event_item::Lagged{item.error().missed};
    }
    co_return cr::cluster_event_item::Closed{};
  }

 private:
  varnok_framework::BroadcastReceiver<cr::ClusterEvent> rx_;
  varnok_framework::ShutdownWaiter stopping_;
};

class RdmaConfigStream final : public CoreRdmaResolvedConfigStream {
 public:
  RdmaConfigStream(varnok_framework::WatchReceiver<mm::MemberRdmaResolvedConfig> rx,
                   varnok_framework::ShutdownWaiter stopping)
      : rx_(std::move(rx)), stopping_(std::move(stopping)) {}

  Task<CallResult<cr::ClosedRuntimeClusterRdmaResolvedConfigStreamItem>> next() override {
    auto woke = co_await (rx_.changed() || stopping_.wait());
    if (woke.index() == 1 || !std::get<0>(woke)) co_return cr::rdma_config_item::Closed{};
    co_return cr::rdma_config_item::Config{rx_.borrow_and_update()};
  }

 private:
  varnok_framework::WatchReceiver<mm::MemberRdmaResolvedConfig> rx_;
  varnok_framework::ShutdownWaiter stopping_;
};

}  // namespace

CoreMembershipClusterManager::CoreMembershipClusterManager(std::shared_ptr<membership::ClusterManager> manager,
                                                           std::shared_ptr<ClusterManagerRuntimeContext> context,
                                                           Options options)
    : manager_(std::move(manager)), context_(std::move(context)), options_(options) {}

Task<CallResult<std::shared_ptr<CoreMembershipClusterManager>>> CoreMembershipClusterManager::create(
    std::shared_ptr<varnok_framework::Runtime> runtime, cr::ClusterManagerNewArg arg, Options options) {
  // Named, not a default argument: a temporary built inside a co_await expression is freed twice
  // by g++ 12.
  membership::ClusterManagerDeps deps;
  auto built = co_await membership::ClusterManager::create(std::move(arg), std::move(deps));
  if (!built) co_return std::unexpected(to_error(built.error()));
  auto manager = std::move(*built);
  auto context = std::make_shared<ClusterManagerRuntimeContext>(std::move(runtime), manager);
  manager->attach_view(membership::ClusterManagerView(
      std::weak_ptr<membership::ClusterManagerViewTrait>(context), "cluster_manager"));
  co_return std::make_shared<CoreMembershipClusterManager>(std::move(manager), std::move(context), options);
}

CallResult<std::shared_ptr<CoreClusterEventStream>> CoreMembershipClusterManager::open_event_stream() {
  return std::make_shared<EventStream>(manager_->listen(), context_->register_shutdown_waiter());
}

CallResult<std::shared_ptr<CoreRdmaResolvedConfigStream>>
CoreMembershipClusterManager::open_rdma_resolved_config_stream() {
  return std::make_shared<RdmaConfigStream>(manager_->rdma().watch_config(), context_->register_shutdown_waiter());
}

Task<void> CoreMembershipClusterManager::shutdown() { co_await context_->shutdown(); }

// One handler per call; `call` visits the call onto them, so a new call is one more overload.
struct CoreMembershipClusterManager::CallHandler {
  CoreMembershipClusterManager& self;
  membership::ClusterManager& m;

  Task<Response> operator()(cmc::Init2ForInitDag) { return self.init2_for_init_dag(); }
  Task<Response> operator()(cmc::JoinCluster) {
    auto joined = co_await m.join_cluster();
    co_return unit_or_error(joined);
  }
  Task<Response> operator()(cmc::GetMemberId) { co_return cmr::StringValue{m.node_id()}; }
  Task<Response> operator()(cmc::GetClusterName) { co_return cmr::StringValue{m.cluster_name()}; }
  Task<Response> operator()(cmc::GetEtcdEndpoints) { co_return cmr::StringListValue{m.etcd_endpoints()}; }
  Task<Response> operator()(cmc::GetMemberInfoCached c) {
    co_return cmr::OptionalClusterMemberValue{m.get_member_info_cached(c.member_id)};
  }
  Task<Response> operator()(cmc::LeaveCluster) { return self.leave_cluster(); }
  // The stream opens never get here: the dispatcher opens them on the registry.
  Task<Response> operator()(cmc::OpenClusterEventStream) { return stream_open_is_not_a_call("OpenClusterEventStream"); }
  Task<Response> operator()(cmc::OpenRdmaResolvedConfigStream) {
    return stream_open_is_not_a_call("OpenRdmaResolvedConfigStream");
  }
  Task<Response> operator()(cmc::IsWatching) { co_return cmr::BoolValue{m.is_watching()}; }
  Task<Response> operator()(cmc::WaitMemberCount c) { return self.wait_member_count(std::move(c.roles)); }
  Task<Response> operator()(cmc::StartWatching) {
    auto started = co_await m.start_watching();
    co_return unit_or_error(started);
  }
  Task<Response> operator()(cmc::StopWatching) {
    m.stop_watching();
    co_return cmr::Unit{};
  }
  Task<Response> operator()(cmc::GetMembers) { co_return cmr::ClusterMembersValue{m.get_members()}; }
  Task<Response> operator()(cmc::GetPrevMemberInfo c) {
    co_return cmr::OptionalClusterMemberValue{m.get_prev_member_info(c.member_id)};
  }
  Task<Response> operator()(cmc::GetClientMembers) { co_return cmr::ClusterMembersValue{m.get_client_members()}; }
  Task<Response> operator()(cmc::GetSelfInfo) { co_return cmr::ClusterMemberValue{m.get_self_info()}; }
  Task<Response> operator()(cmc::GetMasterMember) { co_return cmr::OptionalClusterMemberValue{m.get_master_member()}; }
  Task<Response> operator()(cmc::GetSelfRdmaResolvedConfig) {
    co_return cmr::MemberRdmaResolvedConfigValue{m.rdma().current_config()};
  }
  Task<Response> operator()(cmc::SetSelfRdmaTransferEngineRuntime c) {
    m.rdma().set_transfer_engine_runtime(c.runtime_id, c.engine_kind);
    co_return cmr::Unit{};
  }
  Task<Response> operator()(cmc::SetListeningPort c) {
    auto set = co_await m.set_listening_port(c.port);
    co_return unit_or_error(set);
  }
  Task<Response> operator()(cmc::SetPeerAccessibleIpWithStartTime c) {
    auto set = co_await m.set_peer_accessible_ip_with_start_time(std::move(c.peer_id), c.peer_start_time, std::move(c.ip));
    co_return unit_or_error(set);
  }
  Task<Response> operator()(cmc::WaitAccessibleSelfIpForCurrentStartTime) {
    auto ip = co_await self.wait_accessible_self_ip_for_current_start_time(self.options_.accessible_self_ip_wait_limit);
    if (!ip) co_return std::unexpected(std::move(ip.error()));
    co_return cmr::StringValue{std::move(*ip)};
  }
  Task<Response> operator()(cmc::FetchTransferReadyForMember c) { return self.fetch_transfer_ready(std::move(c.member_id)); }
  Task<Response> operator()(cmc::PublishSelfTransferReady c) { return self.publish_self_transfer_ready(c.backend_epoch); }
  Task<Response> operator()(cmc::SetSelfTransferBackendEpoch c) {
    auto set = co_await m.set_self_transfer_backend_epoch(c.backend_epoch);
    co_return unit_or_error(set);
  }
  Task<Response> operator()(cmc::ClearSelfTransferBackendEpoch) {
    auto cleared = co_await m.clear_self_transfer_backend_epoch();
    co_return unit_or_error(cleared);
  }
  Task<Response> operator()(cmc::SetSelfShareGroupBinding c) { return self.set_self_share_group_binding(std::move(c.owner)); }
  Task<Response> operator()(cmc::SetSelfSubCluster c) {
    auto set = co_await m.set_self_sub_cluster(std::move(c.sub_cluster));
    co_return unit_or_error(set);
  }
  Task<Response> operator()(cmc::ReportTransferEngineRoute c) {
    co_return report(c, &membership::TransferLinkReports::try_report_engine_route);
  }
  Task<Response> operator()(cmc::ReportTransferLinkP2p c) {
    co_return report(c, &membership::TransferLinkReports::try_report_p2p);
  }
  Task<Response> operator()(cmc::ReportTransferLinkTe c) {
    co_return report(c, &membership::TransferLinkReports::try_report_te);
  }

 private:
  using Report = std::expected<void, ClusterError> (membership::TransferLinkReports::*)(
      std::string, std::string, const communication_core::transfer::TransferLinkRecord&) const;

  // The three report calls share one layout.
  Response report(const auto& c, Report queue) {
    auto record = core_link_record(c.record);
    if (!record) return std::unexpected(std::move(record.error()));
    return unit_or_error((m.transfer_links().*queue)(c.from_node_id, c.to_node_id, *record));
  }

  static Task<Response> stream_open_is_not_a_call(std::string_view name) {
    co_return std::unexpected(internal_error(fmt::format("cluster manager call {} is a stream open, not a call", name)));
  }
};

Task<Response> CoreMembershipClusterManager::call(cr::ClosedRuntimeClusterManagerCall call) {
  CallHandler handler{*this, *manager_};
  auto handled = std::visit(handler, std::move(call));
  co_return co_await std::move(handled);
}

Task<Response> CoreMembershipClusterManager::init2_for_init_dag() {
  VARNOK_INFO(kLogTarget, "ClusterManager init2_for_init_dag");
  auto joined = co_await manager_->join_cluster();
  if (!joined) {
    VARNOK_WARN(kLogTarget, "Failed to join cluster: {}", joined.error());
    co_return std::unexpected(to_error(joined.error()));
  }
  // Starts the publish actor, the watch (warning on its own failure), the share-group task and
  // the RDMA sync; slots already filled are left alone.
  auto started = co_await manager_->init_after_join();
  co_return unit_or_error(started);
}

Task<Response> CoreMembershipClusterManager::leave_cluster() {
  // The membership leave carries on past a failed share-group clean-up and reports it after the
  // member key is gone.
  const std::int64_t lease = manager_->lease_id();
  auto left = co_await manager_->leave_cluster();
  if (lease != 0) {
    auto client = manager_->etcd_client();
    auto revoked = co_await client.lease_revoke(lease);
    if (!revoked) VARNOK_DEBUG(kLogTarget, "lease revoke after leave failed: lease_id={} err={}", lease, revoked.error());
  }
  co_return unit_or_error(left);
}

Task<Response> CoreMembershipClusterManager::wait_member_count(std::vector<cr::NodeRole> roles) {
  if (!manager_->is_watching()) {
    co_return std::unexpected(to_error(ClusterError::operation_failed("Unreachable: cluster watching not started")));
  }
  auto events = manager_->listen();
  auto stopping = manager_->view().register_shutdown_waiter();
  for (;;) {
    const auto members = manager_->get_members();
    const auto count = static_cast<std::uint64_t>(std::count_if(members.begin(), members.end(), [&](const auto& member) {
      return roles.empty() || std::find(roles.begin(), roles.end(), member.node_role()) != roles.end();
    }));
    if (count >= 1) co_return cmr::UsizeValue{count};
    auto woke = co_await (events.recv() || stopping.wait());
    if (woke.index() == 1) {
      co_return std::unexpected(to_error(ClusterError::operation_failed("Shutdown while waiting for members")));
    }
    const auto& item = std::get<0>(woke);
    if (!item && item.error().kind == varnok_framework::BroadcastRecvError::Kind::Closed) {
      co_return std::unexpected(to_error(ClusterError::operation_failed("Unreachable: cluster event channel closed")));
    }
    co_await varnok_framework::sleep_for(std::chrono::nanoseconds(0));
  }
}

Task<CallResult<std::string>> CoreMembershipClusterManager::wait_accessible_self_ip_for_current_start_time(
    std::optional<std::chrono::milliseconds> limit) {
  const auto self = manager_->get_self_info();
  const std::string key = fmt::format("{}/{}/accessible_ip", manager_->member_ext_prefix(), self.id);
  const auto started = std::chrono::steady_clock::now();
  auto warn_at = started + kSelfIpWarnInterval;
  constexpr std::string_view kHint = "ensure at least two owner clients are started so peers can exchange/confirm accessible_ip";
  for (;;) {
    auto client = manager_->etcd_client();
    auto got = co_await client.range(key);
    if (!got) {
      co_return std::unexpected(to_error(
          ClusterError::member_sync(fmt::format("Get {} failed: {}", key, membership::etcd_debug(got.error())))));
    }
    std::string waiting;
    if (got->kvs.empty()) {
      waiting = fmt::format("waiting for key={} (self_id={}, expected_start_time={}); {}", key, self.id,
                            self.node_start_time, kHint);
    } else {
      const std::string& value = got->kvs.front().value;
      if (!varnok_framework::is_valid_utf8(value)) {
        co_return std::unexpected(to_error(ClusterError::member_sync(
            fmt::format("Decode {} value failed: {}", key, varnok_framework::utf8_error_text(value)))));
      }
      auto info = mm::accessible_ip_info_from_json(value);
      if (!info) {
        waiting = fmt::format("waiting for valid json key={} (self_id={}, expected_start_time={}); {}", key, self.id,
                              self.node_start_time, kHint);
      } else if (info->node_start_time != self.node_start_time) {
        waiting = fmt::format("waiting for matching start_time key={} (self_id={}, expected_start_time={}, "
                              "got_start_time={}); {}",
                              key, self.id, self.node_start_time, info->node_start_time, kHint);
      } else if (info->ip.empty()) {
        waiting = fmt::format("waiting for non-empty ip key={} (self_id={}, expected_start_time={}); {}", key,
                              self.id, self.node_start_time, kHint);
      } else {
        co_return std::move(info->ip);
      }
    }
    const auto now = std::chrono::steady_clock::now();
    // Bounded when asked: a node whose peers never confirm its address fails instead of hanging.
    if (limit && now - started >= *limit) {
      co_return std::unexpected(to_error(ClusterError::operation_failed(fmt::format(
          "wait_accessible_self_ip_for_current_start_time: gave up after {}ms, still {}", limit->count(), waiting))));
    }
    if (now >= warn_at) {
      VARNOK_WARN(kLogTarget, "wait_accessible_self_ip_for_current_start_time: {}", waiting);
      warn_at = now + kSelfIpWarnInterval;
    }
    co_await varnok_framework::sleep_for(kSelfIpPollInterval);
  }
}

Task<Response> CoreMembershipClusterManager::fetch_transfer_ready(std::string member_id) {
  const std::string key = fmt::format("{}/{}/transfer_ready", manager_->member_ext_prefix(), member_id);
  auto client = manager_->etcd_client();
  auto got = co_await client.range(key);
  if (!got) {
    co_return std::unexpected(to_error(
        ClusterError::member_sync(fmt::format("Get {} failed: {}", key, membership::etcd_debug(got.error())))));
  }
  if (got->kvs.empty()) co_return cmr::OptionalTransferReadyInfoValue{std::nullopt};
  const std::string& value = got->kvs.front().value;
  if (!varnok_framework::is_valid_utf8(value)) {
    co_return std::unexpected(to_error(
        ClusterError::member_sync(fmt::format("Decode {} value failed: {}", key, varnok_framework::utf8_error_text(value)))));
  }
  auto info = mm::transfer_ready_info_from_json(value);
  if (!info) {
    co_return std::unexpected(
        to_error(ClusterError::member_sync(fmt::format("Parse {} JSON failed: {}", key, info.error()))));
  }
  co_return cmr::OptionalTransferReadyInfoValue{contract_transfer_ready(*info)};
}

Task<Response> CoreMembershipClusterManager::publish_self_transfer_ready(std::uint64_t backend_epoch) {
  auto published = co_await manager_->publish_self_transfer_ready(backend_epoch);
  if (!published) co_return std::unexpected(to_error(published.error()));
  // The record is read back from etcd: the membership core stamps it and keeps no copy.
  auto fetched = co_await fetch_transfer_ready(manager_->node_id());
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  auto& record = std::get<cmr::OptionalTransferReadyInfoValue>(*fetched).value;
  if (!record) {
    co_return std::unexpected(to_error(ClusterError::member_sync("transfer_ready entry vanished right after its put")));
  }
  co_return cmr::TransferReadyInfoValue{*record};
}

Task<Response> CoreMembershipClusterManager::set_self_share_group_binding(cr::ShareGroupOwnerRef owner) {
  auto core_owner = reencode_cast<mm::ShareGroupOwnerRef>(owner);
  if (!core_owner) co_return std::unexpected(cluster_error(std::move(core_owner.error())));
  auto bound = co_await manager_->share_group().set(std::move(*core_owner));
  co_return unit_or_error(bound);
}

// ---- factory

Task<CallResult<std::shared_ptr<CoreClusterManager>>> CoreMembershipObjectFactory::construct_cluster_manager(
    cr::ClusterManagerNewArg arg) {
  auto* current = varnok_framework::Runtime::current();
  if (current == nullptr) co_return std::unexpected(internal_error("cluster manager built outside a runtime"));
  auto built = co_await CoreMembershipClusterManager::create(current->shared_from_this(), std::move(arg), options_);
  if (!built) co_return std::unexpected(std::move(built.error()));
  co_return std::shared_ptr<CoreClusterManager>(std::move(*built));
}

Task<CallResult<std::shared_ptr<CoreP2pModule>>> CoreMembershipObjectFactory::construct_p2p_module(
    std::shared_ptr<CoreClusterManager> cluster_manager, cr::P2pModuleNewArg arg) {
  auto* current = varnok_framework::Runtime::current();
  if (current == nullptr) co_return std::unexpected(internal_error("P2P module built outside a runtime"));
  auto manager = std::dynamic_pointer_cast<CoreMembershipClusterManager>(std::move(cluster_manager));
  if (!manager) co_return std::unexpected(internal_error("P2P module asked of a cluster manager this factory did not build"));
  co_return std::shared_ptr<CoreP2pModule>(
      CoreNodeP2pModule::create(current->shared_from_this(), std::move(manager), std::move(arg)));
}

Task<CallResult<std::shared_ptr<CoreTransferEngine>>> CoreMembershipObjectFactory::construct_transfer_engine(
    std::shared_ptr<CoreClusterManager>, std::shared_ptr<CoreP2pModule> p2p_module, cr::ClientTransferEngineNewArg arg) {
  // The dispatcher checked that the module is bound to the given cluster manager; the engine
  // reaches it through the module.
  auto* current = varnok_framework::Runtime::current();
  if (current == nullptr) co_return std::unexpected(internal_error("transfer engine built outside a runtime"));
  auto module = std::dynamic_pointer_cast<CoreNodeP2pModule>(std::move(p2p_module));
  if (!module) co_return std::unexpected(internal_error("transfer engine asked of a P2P module this factory did not build"));
  auto built = CoreClientTransferEngine::create(current->shared_from_this(), std::move(module), std::move(arg));
  if (!built) co_return std::unexpected(std::move(built.error()));
  co_return std::shared_ptr<CoreTransferEngine>(std::move(*built));
}

}  // namespace varnok_davad_closed_sdk
