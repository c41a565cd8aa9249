#include "varnok_davad/p2p_module.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "varnok_davad/closed_p2p_calls.h"
#include "varnok_davad/rpc.h"
#include "varnok_davad_closed_sdk_consumer/dispatch_registration.h"
#include "varnok_davad_closed_sdk_consumer/runtime_invoke.h"
#include "varnok_framework/panic.h"
#include "varnok_util/log/log.h"

namespace varnok_davad::p2p {

namespace consumer = varnok_davad_closed_sdk_consumer;
namespace surface = varnok_davad_contract::p2p::surface;
using consumer::ClosedSdkConsumerError;

namespace {

constexpr std::string_view kLogTarget = "varnok_davad::p2p";
constexpr auto kTierSnapshotPollPeriod = std::chrono::milliseconds(200);
// A failing poller logs at most once per this period.
constexpr auto kPollFailureLogPeriod = std::chrono::seconds(10);

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

P2pError p2p_closed_sdk_error(ClosedSdkConsumerError error) {
  if (const auto* runtime = error.runtime_error()) {
    if (const auto* p2p = std::get_if<cr::error::P2p>(runtime)) {
      return P2pError::SendFailed{"closed SDK P2P runtime call failed: " + p2p->detail};
    }
  }
  return P2pError::other("closed sdk p2p call failed: " + error.display());
}

Task<P2pResult<>> closed_p2p_unit_call(cr::ClosedRuntimeHandle handle, cr::ClosedRuntimeP2pCall call) {
  auto answer = co_await consumer::p2p_module_call(handle, std::move(call));
  if (!answer) co_return std::unexpected(p2p_closed_sdk_error(std::move(answer.error())));
  if (!std::holds_alternative<cr::p2p_response::Unit>(*answer)) {
    co_return std::unexpected(P2pError::other("unexpected closed sdk p2p unit response: " + cr::display(*answer)));
  }
  co_return P2pResult<>{};
}

// ---- module and endpoint handle -----------------------------------------------------------------

P2pModule::P2pModule(cr::P2pModuleNewArg arg)
    : tier_snapshot_cache_(std::make_shared<SnapshotCache>()),
      closed_handle_init_lock_(std::make_shared<varnok_framework::AsyncMutex>()),
      new_arg_(std::move(arg)) {
  auto initial = std::make_shared<TierSnapshot>();
  initial->disable_crossowner_ipc = new_arg_.disable_crossowner_ipc;
  tier_snapshot_cache_->current = std::move(initial);
}

std::shared_ptr<P2pModule> P2pModule::create(cr::P2pModuleNewArg arg) {
  return std::make_shared<P2pModule>(std::move(arg));
}

void P2pModule::attach_view(P2pModuleView view) {
  if (!open_view_.set(std::move(view))) varnok_framework::panic("P2pModule open view attached twice");
  if (const auto* handle = closed_handle_.get()) start_tier_snapshot_poller_if_needed(*handle);
}

P2pModuleView P2pModule::module_view() const {
  const auto* view = open_view_.get();
  if (view == nullptr) varnok_framework::panic("P2pModule view accessed before attach_view");
  return *view;
}

std::optional<cr::ClosedRuntimeHandle> P2pModule::closed_runtime_handle() const {
  const auto* handle = closed_handle_.get();
  return handle ? std::optional(*handle) : std::nullopt;
}

Task<P2pResult<cr::ClosedRuntimeHandle>> P2pModule::ensure_closed_runtime_handle() {
  if (const auto* handle = closed_handle_.get()) co_return *handle;
  auto guard = co_await closed_handle_init_lock_->lock();
  if (const auto* handle = closed_handle_.get()) co_return *handle;
  const auto* attached = open_view_.get();
  if (attached == nullptr) {
    co_return std::unexpected(P2pError::other("P2pModule closed-sdk handle requested before attach_view"));
  }
  const cr::ClosedRuntimeHandle cluster_handle = attached->cluster_manager()->closed_runtime_handle();
  auto constructed = co_await consumer::construct_p2p_module_handle(cluster_handle, new_arg_);
  if (!constructed) co_return std::unexpected(p2p_closed_sdk_error(std::move(constructed.error())));
  closed_handle_.set(*constructed);
  co_return *constructed;
}

// ---- raw call and raw response ------------------------------------------------------------------

Task<P2pResult<RpcCallRawObservedOutput>> P2pModule::call_raw_observed(std::string target,
                                                                      std::uint32_t msg_id, WireMessageBody body,
                                                                      std::optional<std::chrono::nanoseconds> timeout,
                                                                      cr::RpcTransportPolicy transport_policy) {
  auto handle = co_await ensure_closed_runtime_handle();
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  std::optional<std::uint64_t> timeout_ms;
  if (timeout) timeout_ms = rpc::duration_to_u64_ms(*timeout);
  auto output = co_await consumer::p2p_call_raw_observed(*handle, bytes_of(target), msg_id, std::move(body),
                                                         timeout_ms, transport_policy);
  if (!output) co_return std::unexpected(p2p_closed_sdk_error(std::move(output.error())));
  co_return std::move(*output);
}

Task<P2pResult<>> P2pModule::send_resp_raw(WireMessageBody body, std::string target, std::string hop,
                                           std::uint64_t task_id, WireTransportLocalObserve local_observe,
                                           std::uint32_t msg_id, cr::RpcTransportPolicy transport_policy) {
  auto handle = co_await ensure_closed_runtime_handle();
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  auto sent = co_await consumer::p2p_send_response_raw(*handle, bytes_of(target), bytes_of(hop), std::move(body),
                                                       task_id, local_observe, msg_id, transport_policy);
  if (!sent) co_return std::unexpected(p2p_closed_sdk_error(std::move(sent.error())));
  co_return P2pResult<>{};
}

// ---- response message ids -----------------------------------------------------------------------

bool P2pModule::is_rpc_response_msg_id_registered_runtime(std::uint32_t msg_id) const {
  std::lock_guard lock(registry_mu_);
  return rpc_response_runtime_registry_.contains(msg_id);
}

void P2pModule::register_rpc_response_msg_id(std::uint32_t msg_id) {
  if (is_rpc_response_msg_id_registered_runtime(msg_id)) return;
  {
    std::lock_guard lock(scheduling_mu_);
    if (!rpc_response_scheduling_.insert(msg_id).second) return;
  }
  // Detached: its outcome shows only in the two sets.
  varnok_framework::spawn(register_rpc_response_msg_id_task(module_view(), msg_id));
}

Task<void> P2pModule::register_rpc_response_msg_id_task(P2pModuleView view, std::uint32_t msg_id) {
  const std::shared_ptr<P2pModule> module = view.p2p_module();
  auto handle = co_await module->ensure_closed_runtime_handle();
  bool registered = false;
  if (handle) {
    auto sent = co_await consumer::p2p_register_rpc_response_msg_id(*handle, msg_id);
    registered = sent.has_value();
  }
  if (registered) {
    std::lock_guard lock(module->registry_mu_);
    module->rpc_response_runtime_registry_.insert(msg_id);
  } else {
    std::lock_guard lock(module->scheduling_mu_);
    module->rpc_response_scheduling_.erase(msg_id);
  }
}

Task<P2pResult<>> P2pModule::ensure_rpc_response_msg_id_registered_runtime(std::uint32_t msg_id) {
  if (is_rpc_response_msg_id_registered_runtime(msg_id)) co_return P2pResult<>{};
  auto handle = co_await ensure_closed_runtime_handle();
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  auto sent = co_await consumer::p2p_register_rpc_response_msg_id(*handle, msg_id);
  if (!sent) co_return std::unexpected(p2p_closed_sdk_error(std::move(sent.error())));
  {
    std::lock_guard lock(scheduling_mu_);
    rpc_response_scheduling_.insert(msg_id);
  }
  {
    std::lock_guard lock(registry_mu_);
    rpc_response_runtime_registry_.insert(msg_id);
  }
  co_return P2pResult<>{};
}

// ---- tier snapshot cache ------------------------------------------------------------------------

std::shared_ptr<const TierSnapshot> P2pModule::tier_snapshot() const {
  std::shared_lock lock(tier_snapshot_cache_->mu);
  return tier_snapshot_cache_->current;
}

Task<P2pResult<>> P2pModule::refresh_into(cr::ClosedRuntimeHandle handle, SnapshotCache& cache) {
  auto answer = co_await consumer::p2p_module_call(handle, cr::p2p_call::GetTierSnapshot{});
  if (!answer) co_return std::unexpected(p2p_closed_sdk_error(std::move(answer.error())));
  auto* value = std::get_if<cr::p2p_response::TierSnapshotValue>(&*answer);
  if (value == nullptr) {
    co_return std::unexpected(P2pError::other("unexpected closed sdk p2p tier_snapshot response: " + cr::display(*answer)));
  }
  // Built outside the lock; the lock only swaps the handle.
  std::shared_ptr<const TierSnapshot> next =
      std::make_shared<TierSnapshot>(std::move(value->value));
  {
    std::unique_lock lock(cache.mu);
    cache.current.swap(next);
  }
  co_return P2pResult<>{};
}

Task<P2pResult<>> P2pModule::refresh_tier_snapshot_cache() {
  const auto handle = closed_runtime_handle();
  if (!handle) co_return P2pResult<>{};
  co_return co_await refresh_into(*handle, *tier_snapshot_cache_);
}

void P2pModule::start_tier_snapshot_poller_if_needed(cr::ClosedRuntimeHandle handle) {
  if (tier_snapshot_poller_started_.exchange(true)) return;
  const auto* view = open_view_.get();
  if (view == nullptr) {
    tier_snapshot_poller_started_.store(false);
    return;
  }
  varnok_framework::spawn(run_tier_snapshot_poller(handle, *view, tier_snapshot_cache_));
}

Task<void> P2pModule::run_tier_snapshot_poller(cr::ClosedRuntimeHandle handle, P2pModuleView view,
                                               std::shared_ptr<SnapshotCache> cache) {
  using namespace boost::asio::experimental::awaitable_operators;
  const varnok_framework::ShutdownWaiter waiter = view.register_shutdown_waiter();
  std::optional<std::chrono::steady_clock::time_point> last_failure_log;
  std::uint64_t failures_since_log = 0;
  for (;;) {
    auto stopped = waiter.wait();
    auto tick = varnok_framework::sleep_for(kTierSnapshotPollPeriod);
    const auto which = co_await (std::move(stopped) || std::move(tick));
    if (which.index() == 0) co_return;
    auto refreshed = co_await refresh_into(handle, *cache);
    if (refreshed) {
      if (failures_since_log > 0 || last_failure_log) {
        VARNOK_INFO(kLogTarget, "tier snapshot poller recovered after {} unlogged failures", failures_since_log);
        failures_since_log = 0;
        last_failure_log.reset();
      }
      continue;
    }
    // Keep polling on a failure: a stopped poller would freeze the cache on a stale snapshot.
    const auto now = std::chrono::steady_clock::now();
    if (!last_failure_log || now - *last_failure_log >= kPollFailureLogPeriod) {
      VARNOK_WARN(kLogTarget, "tier snapshot refresh failed ({} more since last report): {}", failures_since_log,
                  refreshed.error());
      last_failure_log = now;
      failures_since_log = 0;
    } else {
      ++failures_since_log;
    }
  }
}

cr::TransferLinkP2pState P2pModule::peek_p2p_link_state(std::string_view peer_id) const {
  const auto snapshot = tier_snapshot();
  const auto gen = snapshot->peer_gen(peer_id);
  if (!gen) return cr::TransferLinkP2pState::Unknown;
  if (snapshot->is_any_send_ready(*gen)) return cr::TransferLinkP2pState::Direct;
  for (const auto& [hop, caps] : snapshot->relay_caps_by_hop) {
    for (const auto& target : caps.deliverable_targets) {
      if (target == *gen) return cr::TransferLinkP2pState::Relay;
    }
  }
  return cr::TransferLinkP2pState::Unknown;
}

// ---- dispatch bindings ---------------------------------------------------------------------------

Task<P2pResult<>> P2pModule::regist_dispatch_raw(std::uint32_t msg_id,
                                                 std::shared_ptr<consumer::HostDispatchHandler> callback) {
  auto handle = co_await ensure_closed_runtime_handle();
  if (!handle) {
    VARNOK_ERROR(kLogTarget, "handler for msg_id {} not bound: {}", msg_id, handle.error());
    co_return std::unexpected(std::move(handle.error()));
  }
  auto bound = co_await consumer::p2p_register_dispatch(*handle, msg_id, std::move(callback));
  if (!bound) {
    P2pError error = p2p_closed_sdk_error(std::move(bound.error()));
    VARNOK_ERROR(kLogTarget, "handler for msg_id {} not bound: {}", msg_id, error);
    co_return std::unexpected(std::move(error));
  }
  co_return P2pResult<>{};
}

// ---- user raw-bytes handlers --------------------------------------------------------------------

namespace {
template <class Register, class Handler>
Task<P2pResult<>> register_user_rpc(P2pModule& module, std::string path, std::shared_ptr<Handler> handler,
                                    Register step, std::string_view kind) {
  (void)module.module_view();  // registering before attach_view is a lifecycle fault
  auto handle = co_await module.ensure_closed_runtime_handle();
  if (!handle) {
    VARNOK_WARN(kLogTarget, "{} user rpc handler for path {} not registered: {}", kind, path, handle.error());
    co_return std::unexpected(std::move(handle.error()));
  }
  const std::string shown_path = path;
  auto registered = co_await step(*handle, std::move(path), std::move(handler));
  if (!registered) {
    P2pError error = p2p_closed_sdk_error(std::move(registered.error()));
    VARNOK_WARN(kLogTarget, "{} user rpc handler for path {} not registered: {}", kind, shown_path, error);
    co_return std::unexpected(std::move(error));
  }
  co_return P2pResult<>{};
}
}  // namespace

Task<P2pResult<>> P2pModule::register_user_rpc_bytes_handler(std::string path,
                                                             std::shared_ptr<consumer::UserRpcBytesHandler> handler) {
  return register_user_rpc(*this, std::move(path), std::move(handler), &consumer::p2p_register_user_rpc_bytes_handler,
                           "sync");
}

Task<P2pResult<>> P2pModule::register_user_rpc_bytes_handler_async(
    std::string path, std::shared_ptr<consumer::UserRpcBytesAsyncHandler> handler) {
  return register_user_rpc(*this, std::move(path), std::move(handler),
                           &consumer::p2p_register_user_rpc_bytes_handler_async, "async");
}

// ---- start-up and shutdown ----------------------------------------------------------------------

Task<P2pResult<>> P2pModule::init2_for_init_dag() {
  auto handle = co_await ensure_closed_runtime_handle();
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  auto init = co_await closed_p2p_unit_call(*handle, cr::p2p_call::Init2ForInitDag{});
  if (!init) co_return init;
  auto refreshed = co_await refresh_tier_snapshot_cache();
  if (!refreshed) co_return refreshed;
  start_tier_snapshot_poller_if_needed(*handle);
  co_return P2pResult<>{};
}

Task<P2pResult<>> P2pModule::init3_for_init_dag() {
  auto handle = co_await ensure_closed_runtime_handle();
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  auto init = co_await closed_p2p_unit_call(*handle, cr::p2p_call::Init3ForInitDag{});
  if (!init) co_return init;
  co_return co_await refresh_tier_snapshot_cache();
}

Task<P2pModule::HookResult> P2pModule::shutdown() {
  const auto handle = closed_runtime_handle();
  if (!handle) co_return HookResult{};
  auto dropped = co_await consumer::drop_runtime_handle(*handle);
  if (dropped) co_return HookResult{};
  if (consumer::is_live_dependent_drop_error(dropped.error())) {
    VARNOK_EVENT(Level::Info, kLogTarget, VARNOK_FIELDS(kv("handle_raw", handle->raw)),
                 "deferring closed P2pModule handle drop until runtime dependents drain");
    consumer::spawn_deferred_drop_runtime_handle(*handle, "p2p_shutdown_deferred");
    co_return HookResult{};
  }
  co_return std::unexpected(p2p_closed_sdk_error(std::move(dropped.error())));
}

// ---- rpc helpers --------------------------------------------------------------------------------

namespace rpc {

Task<P2pResult<>> Responser::send_resp_raw(WireMessageBody body, std::uint32_t msg_id,
                                           cr::RpcTransportPolicy policy) const {
  const std::shared_ptr<P2pModule> module = p2p();
  co_return co_await module->send_resp_raw(std::move(body), node_id_, reply_next_hop_, task_id_, local_observe_,
                                           msg_id, policy);
}

}  // namespace rpc

}  // namespace varnok_davad::p2p
