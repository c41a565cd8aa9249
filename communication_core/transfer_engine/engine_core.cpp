#include "communication_core/transfer_engine/engine_core.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "communication_core/transfer_engine/busy_poller.h"
#include "communication_core/transfer_engine/control_handle.h"
#include "communication_core/transfer_engine/engine_log.h"

namespace communication_core::transfer_engine {

namespace vf = varnok_framework;
using namespace boost::asio::experimental::awaitable_operators;
using State = TransferBackendLifecycleState;

namespace {

constexpr auto kInitialStartRetryDelay = std::chrono::seconds(1);
// How long close waits for the lifecycle actor to stop the backend.
constexpr auto kActorStopLimit = std::chrono::seconds(5);


std::string broadcast_error_text(const vf::BroadcastRecvError& error) {
  if (error.kind == vf::BroadcastRecvError::Kind::Lagged) return fmt::format("channel lagged by {}", error.missed);
  return "channel closed";
}

Task<void> run_cluster_listener(std::shared_ptr<ClientTransferEngineRuntime> runtime,
                                std::shared_ptr<OpenSegmentManager> segments, vf::ShutdownWaiter waiter) {
  auto events = runtime->cluster().listen();
  for (;;) {
    auto next = co_await (events.recv() || waiter.wait());
    if (next.index() == 1) co_return;
    auto& event = std::get<0>(next);
    if (!event) {
      VARNOK_ERROR(kLogTarget, "transfer_engine_cluster_listener: failed to receive cluster event: {}",
                   broadcast_error_text(event.error()));
      co_return;
    }
    segments->on_cluster_event(*event);
  }
}

void log_initial_start(Level level, std::string_view message, std::uint64_t attempt, const ClientInitParams& params,
                       std::string_view extra_name = {}, std::string extra = {}) {
  if (!varnok_util::log::enabled(level)) return;
  using varnok_util::log::kv;
  std::vector<varnok_util::log::Field> fields{
      kv("attempt", attempt), kv("kind", debug_name(params.kind)), kv("protocol", debug_name(params.protocol)),
      kv("activation_mode", debug_name(params.activation_mode)),
      kv("rdma_device_names", debug_optional(params.rdma_device_names))};
  if (!extra_name.empty()) fields.push_back(kv(extra_name, extra));
  varnok_util::log::log_event(level, kLogTarget, std::span<const varnok_util::log::Field>(fields), "{}", message);
}

Task<void> run_initial_backend_start(TransferLifecycleActorHandle actor, ClientInitParams params, vf::ShutdownWaiter waiter) {
  for (std::uint64_t attempt = 1;; ++attempt) {
    auto started = co_await actor.ensure_started_if_needed();
    if (started) {
      log_initial_start(Level::Info, "transfer backend initial start completed in background during init2", attempt,
                        params);
      co_return;
    }
    if (started.error().kind == TransferEngineError::Kind::BackendRestarting) {
      log_initial_start(Level::Info, "transfer backend initial start is already in progress during init2", attempt,
                        params, "detail", started.error().detail);
    } else {
      log_initial_start(Level::Warn, "transfer backend initial start failed in background during init2; retrying",
                        attempt, params, "err", started.error().display());
    }
    auto woke = co_await (waiter.wait() || vf::sleep_for(kInitialStartRetryDelay));
    if (woke.index() == 0) co_return;
  }
}

bool polls_backend(State s) { return s == State::Ready || s == State::RestartRequested || s == State::Restarting; }

std::string lifecycle_error_text(LifecycleSnapshot s) {
  switch (s.state) {
    case State::Uninitialized: return fmt::format("transfer backend is not started (epoch={})", s.epoch);
    case State::RestartRequested: return fmt::format("transfer backend restart has been requested (epoch={})", s.epoch);
    case State::Restarting: return fmt::format("transfer backend is restarting (epoch={})", s.epoch);
    case State::Stopped: return fmt::format("transfer backend is stopped (epoch={})", s.epoch);
    case State::Ready: break;
  }
  return {};
}

}  // namespace

// ---- construction and lifecycle

ClientTransferEngineCore::ClientTransferEngineCore(ClientInitParams params, Deps deps)
    : deps_(std::move(deps)),
      activation_mode_(params.activation_mode),
      rpc_fast_path_enabled_(std::make_shared<std::atomic<bool>>(params.rpc_fast_path_enabled)),
      fast_path_(std::make_shared<ClientTransferRpcFastPathHandle>(slot_, lifecycle_, rpc_fast_path_enabled_)),
      params_(std::make_shared<ClientInitParamsCell>(std::move(params))) {}

std::expected<std::shared_ptr<ClientTransferEngineCore>, TransferEngineError> ClientTransferEngineCore::create(
    ClientTransferEngineNewArgs args, Deps deps) {
  auto params = client_init_params_from(std::move(args));
  if (!params) return std::unexpected(std::move(params.error()));
  return std::make_shared<ClientTransferEngineCore>(std::move(*params), std::move(deps));
}

std::optional<TransferLifecycleActorHandle> ClientTransferEngineCore::lifecycle_actor_handle() const {
  const auto* actor = actor_.get();
  if (actor == nullptr) return std::nullopt;
  return *actor;
}

void ClientTransferEngineCore::notify_backend_reconcile(std::string reason) const {
  if (!deps_.poller.is_running()) return;
  VARNOK_EVENT(Level::Info, kLogTarget, VARNOK_FIELDS(kv("reason", reason)), "transfer backend reconcile requested");
  if (const auto* actor = actor_.get()) {
    actor->request_reconcile(std::move(reason));
  } else {
    VARNOK_EVENT(Level::Warn, kLogTarget, VARNOK_FIELDS(kv("reason", reason)),
                 "transfer lifecycle actor not started; dropped reconcile signal");
  }
}

void ClientTransferEngineCore::maybe_request_restart_for_error(std::string_view context,
                                                               const TransferEngineError& error) const {
  if (error.requests_restart()) notify_backend_reconcile(fmt::format("{}: {}", context, error));
}

Task<EngineResult<>> ClientTransferEngineCore::ensure_started_if_needed() {
  const auto* actor = actor_.get();
  if (actor == nullptr) {
    co_return std::unexpected(TransferEngineError::backend_stopped("transfer lifecycle actor is not started"));
  }
  co_return co_await actor->ensure_started_if_needed();
}

Task<void> ClientTransferEngineCore::close() {
  // Stopping the poller first ends every wait of the engine's tasks, a build waiting for its
  // address included, so the actor gets to its stop at once.
  deps_.poller.shutdown();
  if (const auto* actor = actor_.get()) {
    auto stopped = co_await vf::timeout(kActorStopLimit, actor->shutdown());
    if (!stopped) {
      VARNOK_WARN(kLogTarget, "transfer lifecycle actor did not stop within {}s", kActorStopLimit.count());
    }
  } else {
    auto taken = co_await stop_backend_inner(*slot_, *lifecycle_, *open_segments_);
    co_await shutdown_backend_quietly("close", std::move(taken));
  }
}

std::shared_ptr<ClientTransferEngineControlHandle> ClientTransferEngineCore::control_handle() const {
  const auto* actor = actor_.get();
  const auto* warmup = warmup_.get();
  const auto* prepare = prepare_.get();
  if (actor == nullptr || warmup == nullptr || prepare == nullptr) return nullptr;
  return std::make_shared<ClientTransferEngineControlHandle>(
      fast_path_, *actor, *warmup, *prepare, params_,
      activation_mode_ == TransferBackendActivationMode::RdmaControl);
}

std::optional<std::string_view> ClientTransferEngineCore::missing_controller() const {
  if (actor_.get() == nullptr) return "transfer lifecycle actor is not started";
  if (warmup_.get() == nullptr) return "transfer rpc warmup controller is not started";
  if (prepare_.get() == nullptr) return "transfer segment prepare controller is not started";
  return std::nullopt;
}

// ---- start

Task<EngineResult<>> ClientTransferEngineCore::init2_for_init_dag(std::shared_ptr<ClientTransferEngineRuntime> runtime) {
  auto tier_events = runtime->tier_event_sender();
  if (!tier_events) {
    co_return std::unexpected(
        TransferEngineError::create_engine_failed("P2pModule tier_event_tx accessed before init2_for_init_dag"));
  }
  // A second start is refused before anything is spawned.
  if (init2_begun_.exchange(true)) {
    co_return std::unexpected(TransferEngineError::create_engine_failed("ClientTransferEngine lifecycle actor attached twice"));
  }
  runtime->spawn("transfer_engine_cluster_listener",
                 run_cluster_listener(runtime, open_segments_, deps_.poller.waiter()));

  auto [commands_tx, commands_rx] = vf::mpsc_bounded<TransferLifecycleCommand>(kLifecycleCommandCapacity);
  TransferLifecycleActorHandle actor(std::move(commands_tx), lifecycle_);
  auto warmup = std::make_shared<ClientTransferRpcWarmupController>(slot_, fast_path_, std::move(*tier_events),
                                                                    deps_.poller, deps_.executor);
  auto prepare = std::make_shared<ClientTransferSegmentPrepareController>(
      open_segments_, SegmentPrepareDeps{runtime, slot_, actor, deps_.poller, deps_.executor});
  fast_path_->attach_lifecycle_actor_handle(actor);
  actor_.set(actor);
  warmup_.set(warmup);
  prepare_.set(prepare);

  LifecycleActorParts parts{lifecycle_, slot_, params_, open_segments_, binding_, warmup, prepare,
                            BackendBuildContext{runtime, fast_path_, lifecycle_, deps_.backend_factory, deps_.poller}};
  runtime->spawn("transfer_engine_lifecycle_actor", run_transfer_lifecycle_actor(std::move(parts), std::move(commands_rx)));
  submit_busy_poll_daemons(actor);
  if (runtime->registers_p2p_transfer_rpc()) runtime->register_p2p_transfer_rpc();

  auto control = control_handle();
  auto attached = co_await runtime->attach_transfer_engine(std::move(control));
  if (!attached) co_return std::unexpected(TransferEngineError::create_engine_failed(std::move(attached.error())));

  auto params = co_await params_->snapshot();
  if (params.rpc_fast_path_enabled && params.protocol == ProtocolType::Rdma && params.backend_enabled &&
      params.kind != TransferEngineType::P2p) {
    runtime->spawn("transfer_engine_initial_backend_start",
                   run_initial_backend_start(actor, std::move(params), deps_.poller.waiter()));
  }
  co_return EngineResult<>{};
}

void ClientTransferEngineCore::submit_busy_poll_daemons(const TransferLifecycleActorHandle& actor) {
  auto& pool = BusyPollerPool::global();
  pool.submit_daemon_fn([poller = deps_.poller, fast_path = fast_path_](std::chrono::steady_clock::time_point last) {
    if (!poller.is_running()) return PollResult::Finished;
    auto moved = fast_path->poll_inbound_once_now();
    if (moved) return *moved > 0 ? PollResult::Progress : PollResult::Idle;
    if (moved.error().requests_restart()) {
      fast_path->notify_reconcile(fmt::format("transfer rpc fast path inbound poll failed: {}", moved.error()));
    }
    VARNOK_EVENT(Level::Warn, kLogTarget, VARNOK_FIELDS(kv("err", moved.error().display())),
                 "transfer rpc fast path inbound poll failed");
    busy_poll_idle_sleep(last);
    return PollResult::Idle;
  });
  pool.submit_daemon_fn([poller = deps_.poller, lifecycle = lifecycle_, slot = slot_,
                         actor](std::chrono::steady_clock::time_point last) {
    if (!poller.is_running()) return PollResult::Finished;
    const auto before = lifecycle->snapshot();
    std::shared_ptr<TransferBackendInner> backend;
    if (polls_backend(before.state)) {
      auto guard = slot->lock->blocking_read();
      const auto after = lifecycle->snapshot();
      const auto& s = slot->slot;
      if (after == before && s.state == SlotState::Ready && s.epoch == before.epoch) backend = s.backend;
    }
    if (!backend) {
      busy_poll_idle_sleep(last);
      return PollResult::Idle;
    }
    auto worked = backend->poll_background_now();
    if (worked && *worked) return PollResult::Progress;
    if (!worked) {
      if (worked.error().requests_restart()) {
        actor.request_reconcile(fmt::format("transfer backend background poll failed: {}", worked.error()));
      }
      VARNOK_EVENT(Level::Warn, kLogTarget, VARNOK_FIELDS(kv("err", worked.error().display())),
                   "transfer backend background poll failed");
    }
    busy_poll_idle_sleep(last);
    return PollResult::Idle;
  });
}

// ---- fast-path lookup

Task<EngineResult<std::shared_ptr<TransferBackendInner>>> ClientTransferEngineCore::backend_for_fast_path() {
  const auto before = lifecycle_->snapshot();
  if (before.state != State::Ready) {
    const bool stopped = before.state == State::Uninitialized || before.state == State::Stopped;
    auto text = lifecycle_error_text(before);
    co_return std::unexpected(stopped ? TransferEngineError::backend_stopped(std::move(text))
                                      : TransferEngineError::backend_restarting(std::move(text)));
  }
  auto guard = co_await slot_->lock->read();
  const auto after = lifecycle_->snapshot();
  if (after != before) {
    co_return std::unexpected(TransferEngineError::backend_restarting(fmt::format(
        "transfer backend lifecycle changed while acquiring fast path (before_state={}, before_epoch={}, "
        "after_state={}, after_epoch={})",
        debug_name(before.state), before.epoch, debug_name(after.state), after.epoch)));
  }
  const auto& slot = slot_->slot;
  switch (slot.state) {
    case SlotState::Uninitialized:
      co_return std::unexpected(TransferEngineError::backend_stopped("transfer backend is not started"));
    case SlotState::Restarting:
      co_return std::unexpected(TransferEngineError::backend_restarting("transfer backend is restarting"));
    case SlotState::Stopped: co_return std::unexpected(TransferEngineError::backend_stopped("transfer backend is stopped"));
    case SlotState::Ready: break;
  }
  if (slot.epoch != before.epoch) {
    co_return std::unexpected(TransferEngineError::backend_restarting(
        fmt::format("transfer backend epoch changed while acquiring fast path (expected_epoch={}, actual_epoch={})",
                    before.epoch, slot.epoch)));
  }
  co_return slot.backend;
}

Task<EngineResult<std::vector<TransferRpcFastPathInbound>>> ClientTransferEngineCore::drain_inbound_fast_path_messages() {
  return fast_path_->drain_inbound();
}

// ---- local segment and configuration

Task<EngineResult<>> ClientTransferEngineCore::register_local_segment_raw(std::shared_ptr<ClientTransferEngineRuntime> runtime,
                                                                         LocalSegmentBinding segment) {
  auto guard = co_await binding_->mutex->lock();
  binding_->set(segment);
  auto params = co_await params_->snapshot();
  if (params.kind != TransferEngineType::P2p && params.backend_enabled) {
    auto backend = co_await backend_for_fast_path();
    if (!backend) {
      maybe_request_restart_for_error("register_local_segment_raw:backend_for_fast_path", backend.error());
      const auto kind = backend.error().kind;
      if (kind != TransferEngineError::Kind::BackendRestarting && kind != TransferEngineError::Kind::BackendStopped) {
        co_return std::unexpected(std::move(backend.error()));
      }
    } else if (*backend) {
      std::string member_id = runtime->cluster().get_self_info().id;
      auto registered = co_await (*backend)->register_local_segment(segment, std::move(member_id));
      if (!registered) {
        maybe_request_restart_for_error("register_local_segment_raw:register_backend_segment", registered.error());
        co_return std::unexpected(std::move(registered.error()));
      }
      auto published = co_await (*backend)->publish_local_metadata();
      if (!published) {
        maybe_request_restart_for_error("register_local_segment_raw:publish_backend_metadata", published.error());
        co_return std::unexpected(std::move(published.error()));
      }
      auto visible = co_await (*backend)->wait_local_metadata_visible();
      if (!visible) {
        maybe_request_restart_for_error("register_local_segment_raw:wait_backend_metadata_visible", visible.error());
        co_return std::unexpected(std::move(visible.error()));
      }
    }
  }
  const auto snapshot = lifecycle_->snapshot();
  auto ready = co_await runtime->cluster().publish_self_transfer_ready(snapshot.epoch);
  if (!ready) {
    co_return std::unexpected(
        TransferEngineError::register_local_segment_failed(fmt::format("publish transfer_ready failed: {}", ready.error())));
  }
  co_return EngineResult<>{};
}

Task<EngineResult<>> ClientTransferEngineCore::unregister_local_segment_raw(LocalSegmentBinding segment) {
  auto guard = co_await binding_->mutex->lock();
  binding_->set(std::nullopt);
  auto params = co_await params_->snapshot();
  if (params.kind == TransferEngineType::P2p || !params.backend_enabled) co_return EngineResult<>{};
  auto backend = co_await backend_for_fast_path();
  if (!backend) {
    maybe_request_restart_for_error("unregister_local_segment_raw:backend_for_fast_path", backend.error());
    const auto kind = backend.error().kind;
    if (kind == TransferEngineError::Kind::BackendRestarting || kind == TransferEngineError::Kind::BackendStopped) {
      co_return EngineResult<>{};
    }
    co_return std::unexpected(std::move(backend.error()));
  }
  if (!*backend) co_return EngineResult<>{};
  auto removed = co_await (*backend)->unregister_local_segment(segment);
  if (!removed) {
    maybe_request_restart_for_error("unregister_local_segment_raw:unregister_backend_segment", removed.error());
    co_return std::unexpected(std::move(removed.error()));
  }
  co_return EngineResult<>{};
}

Task<void> ClientTransferEngineCore::update_runtime_config(TransferEngineRuntimeConfig config) {
  bool backend_changed = false;
  bool fast_path_changed = false;
  {
    auto write = co_await params_->lock->write();
    auto& p = params_->value;
    backend_changed =
        p.kind != config.kind || p.protocol != config.protocol || p.rdma_device_names != config.rdma_device_names;
    if (backend_changed) {
      p.kind = config.kind;
      p.protocol = config.protocol;
      p.rdma_device_names = config.rdma_device_names;
    }
    fast_path_changed = p.rpc_fast_path_enabled != config.rpc_fast_path_enabled;
    if (fast_path_changed) p.rpc_fast_path_enabled = config.rpc_fast_path_enabled;
  }
  if (fast_path_changed) {
    // The warm-up controller switches the flag and reacts (tier events, its tasks); before it
    // exists only the flag changes.
    if (const auto* warmup = warmup_.get()) {
      (*warmup)->update_rpc_fast_path_enabled(config.rpc_fast_path_enabled);
    } else {
      rpc_fast_path_enabled_->store(config.rpc_fast_path_enabled, std::memory_order_release);
    }
  }
  if (backend_changed && actor_.get() != nullptr) notify_backend_reconcile("transfer backend runtime config updated");
}

Task<TransferEngineRuntimeConfig> ClientTransferEngineCore::runtime_config() {
  auto params = co_await params_->snapshot();
  co_return TransferEngineRuntimeConfig{params.kind, params.rpc_fast_path_enabled, params.protocol,
                                        std::move(params.rdma_device_names)};
}

}  // namespace communication_core::transfer_engine
