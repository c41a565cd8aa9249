#include "communication_core/transfer_engine/lifecycle_actor.h"

#include <optional>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "communication_core/transfer_engine/engine_log.h"

namespace communication_core::transfer_engine {

namespace vf = varnok_framework;
using namespace boost::asio::experimental::awaitable_operators;
using EngineState = MemberRdmaTransferEngineState;
using Command = TransferLifecycleCommand;
using ShutdownReply = vf::OneshotSender<std::monostate>;

namespace {

constexpr std::chrono::milliseconds kMaxRestartDelay{30000};
constexpr std::string_view kDisabledReason = "transfer backend disabled by local rdma control";


class Actor {
 public:
  Actor(LifecycleActorParts parts, vf::Receiver<Command> commands)
      : p_(std::move(parts)), rx_(std::move(commands)), waiter_(p_.build.poller.waiter()) {}

  Task<void> run() {
    for (;;) {
      auto next = co_await (rx_.recv() || waiter_.wait());
      if (next.index() == 1) {
        co_await stop_and_exit(std::nullopt, "transfer lifecycle actor observed framework shutdown");
        co_return;
      }
      auto& command = std::get<0>(next);
      if (!command) {
        co_await stop_and_exit(std::nullopt, "transfer lifecycle actor command channel closed");
        co_return;
      }
      if (auto* shutdown = std::get_if<Command::Shutdown>(&command->value)) {
        co_await stop_and_exit(std::move(shutdown->reply), "transfer lifecycle actor shutdown command");
        co_return;
      }
      if (auto* ensure = std::get_if<Command::EnsureStarted>(&command->value)) {
        auto outcome = co_await ensure_started_if_needed();
        ensure->reply.send(std::move(outcome));  // a requester that gave up drops it
        continue;
      }
      auto reason = std::move(std::get<Command::Reconcile>(command->value).reason);
      const Flow flow = co_await run_background_reconcile(std::move(reason));
      if (flow == Flow::Exit) co_return;
    }
  }

 private:
  enum class Flow { Continue, Exit };

  TransferEngineCluster& cluster() { return p_.build.runtime->cluster(); }

  void report(EngineState state) {
    cluster().set_self_rdma_transfer_engine_runtime(failures_, state);
  }
  void tell_lost(const std::string& reason) {
    p_.warmup->notify_backend_lost(reason);
    p_.prepare->notify_backend_lost();
  }
  void tell_ready(bool has_rpc_fast_path) {
    p_.warmup->notify_backend_ready(has_rpc_fast_path);
    p_.prepare->notify_backend_ready();
  }

  Task<void> set_epoch_best_effort(std::string_view context, std::uint64_t epoch) {
    auto set = co_await cluster().set_self_transfer_backend_epoch(epoch);
    if (!set) {
      VARNOK_EVENT(Level::Warn, kLogTarget,
                   VARNOK_FIELDS(kv("context", context), kv("backend_epoch", epoch), kv("err", set.error())),
                   "set self transfer backend epoch failed");
    }
  }
  Task<void> clear_epoch_best_effort(std::string_view context) {
    auto cleared = co_await cluster().clear_self_transfer_backend_epoch();
    if (!cleared) {
      VARNOK_EVENT(Level::Warn, kLogTarget, VARNOK_FIELDS(kv("context", context), kv("err", cleared.error())),
                   "clear self transfer backend epoch failed");
    }
  }

  void log_params(std::string_view message, const ClientInitParams& params, std::optional<std::uint64_t> epoch,
                  std::uint64_t attempt) {
    if (epoch) {
      VARNOK_EVENT(Level::Info, kLogTarget,
                   VARNOK_FIELDS(kv("epoch", *epoch), kv("attempt", attempt), kv("kind", debug_name(params.kind)),
                                 kv("protocol", debug_name(params.protocol)),
                                 kv("activation_mode", debug_name(params.activation_mode)),
                                 kv("backend_enabled", params.backend_enabled), kv("nixl_impl", "LegacyThread"),
                                 kv("rdma_device_names", debug_optional(params.rdma_device_names))),
                   "{}", message);
    } else {
      VARNOK_EVENT(Level::Info, kLogTarget,
                   VARNOK_FIELDS(kv("kind", debug_name(params.kind)), kv("protocol", debug_name(params.protocol)),
                                 kv("activation_mode", debug_name(params.activation_mode)),
                                 kv("backend_enabled", params.backend_enabled), kv("nixl_impl", "LegacyThread"),
                                 kv("rdma_device_names", debug_optional(params.rdma_device_names))),
                   "{}", message);
    }
  }

  // Barrier, then slot: waits for the data path of the old epoch before the backend changes.
  Task<std::expected<void, std::shared_ptr<TransferBackendInner>>> install_restarted_backend(
      std::uint64_t epoch, std::shared_ptr<TransferBackendInner> backend) {
    auto barrier = co_await p_.lifecycle->write_barrier();
    std::expected<void, std::shared_ptr<TransferBackendInner>> installed;
    {
      auto slot = co_await p_.slot->lock->write();
      installed = p_.slot->slot.install_if_restarting(epoch, std::move(backend));
      if (installed) publish_backend_lifecycle(*p_.lifecycle, p_.slot->slot);
    }
    if (installed) p_.open_segments->clear_all();
    co_return installed;
  }

  Task<bool> reset_if_restarting(std::uint64_t epoch) {
    auto slot = co_await p_.slot->lock->write();
    const bool reset = p_.slot->slot.reset_to_uninitialized_if_restarting(epoch);
    if (reset) publish_backend_lifecycle(*p_.lifecycle, p_.slot->slot);
    co_return reset;
  }

  struct Attempt {
    EngineResult<> built;
    bool installed = false;  // false after a successful build: the session lost the slot
    bool has_backend = false;
    bool has_rpc_fast_path = false;
  };

  // One build under the binding mutex and, when it succeeds, its installation; a backend the slot
  // refused is shut down with `stale_context`.
  Task<Attempt> build_and_install(std::uint64_t epoch, ClientInitParams params, std::string_view stale_context) {
    if (params.kind != TransferEngineType::P2p) {
      auto confirmed = co_await wait_accessible_self_ip(p_.build);
      if (!confirmed) co_return Attempt{std::unexpected(std::move(confirmed.error()))};
    }
    auto binding = co_await p_.binding->mutex->lock();
    auto built = co_await build_backend(p_.build, p_.binding->binding(), std::move(params), epoch);
    if (!built) co_return Attempt{std::unexpected(std::move(built.error()))};
    Attempt attempt;
    attempt.has_backend = *built != nullptr;
    attempt.has_rpc_fast_path = attempt.has_backend && (*built)->rpc_fast_path() != nullptr;
    auto installed = co_await install_restarted_backend(epoch, std::move(*built));
    binding.unlock();
    attempt.installed = installed.has_value();
    if (!installed) co_await shutdown_backend_quietly(std::string(stale_context), std::move(installed.error()));
    co_return attempt;
  }

  // After a build succeeded and its backend was installed at `epoch`.
  Task<void> after_install(std::string_view context, std::uint64_t epoch, bool has_backend, bool has_rpc_fast_path) {
    if (has_backend) {
      co_await set_epoch_best_effort(context, epoch);
    } else {
      co_await clear_epoch_best_effort(context);
    }
    tell_ready(has_rpc_fast_path);
    failures_ = 0;
    report(has_backend ? EngineState::Running : EngineState::Stopped);
  }

  Task<EngineResult<>> ensure_started_if_needed() {
    auto params = co_await p_.params->snapshot();
    log_params("transfer backend ensure_started_if_needed", params, std::nullopt, 0);
    if (!params.backend_enabled) {
      tell_lost(std::string(kDisabledReason));
      failures_ = 0;
      report(EngineState::Disabled);
      co_return std::unexpected(TransferEngineError::backend_stopped(std::string(kDisabledReason)));
    }
    SlotState state = SlotState::Uninitialized;
    {
      auto slot = co_await p_.slot->lock->read();
      state = p_.slot->slot.state;
    }
    switch (state) {
      case SlotState::Ready: co_return EngineResult<>{};
      case SlotState::Restarting:
        co_return std::unexpected(
            TransferEngineError::backend_restarting("transfer backend lifecycle actor is already reconciling"));
      case SlotState::Stopped:
        co_return std::unexpected(TransferEngineError::backend_stopped("transfer backend lifecycle actor is stopped"));
      case SlotState::Uninitialized: break;
    }
    std::optional<std::uint64_t> session;
    {
      auto slot = co_await p_.slot->lock->write();
      // Only this actor leaves Uninitialized; anything else leaves the slot as it was found.
      if (p_.slot->slot.state == SlotState::Uninitialized) {
        p_.slot->slot.epoch += 1;
        p_.slot->slot.state = SlotState::Restarting;
        publish_backend_lifecycle(*p_.lifecycle, p_.slot->slot);
        session = p_.slot->slot.epoch;
      }
    }
    if (!session) {
      co_return std::unexpected(
          TransferEngineError::backend_restarting("transfer backend lifecycle changed before the initial start"));
    }
    const std::uint64_t epoch = *session;
    p_.open_segments->clear_all();
    report(EngineState::Starting);
    tell_lost("transfer backend initial start started");
    co_await clear_epoch_best_effort("initial_backend_start");

    auto outcome = co_await build_and_install(epoch, std::move(params), "initial_backend_start_stale_install");
    if (outcome.built) {
      if (!outcome.installed) {
        co_return std::unexpected(
            TransferEngineError::create_engine_failed("transfer backend lifecycle actor lost initial start ownership"));
      }
      co_await after_install("initial_backend_start_install", epoch, outcome.has_backend, outcome.has_rpc_fast_path);
      co_return EngineResult<>{};
    }
    const auto& error = outcome.built.error();
    tell_lost(fmt::format("transfer backend initial start failed: {}", error));
    failures_ += 1;
    report(EngineState::Stopped);
    if (!co_await reset_if_restarting(epoch)) {
      VARNOK_EVENT(Level::Warn, kLogTarget, VARNOK_FIELDS(kv("epoch", epoch)),
                   "transfer backend initial start failed after lifecycle ownership changed");
    }
    co_return std::unexpected(error);
  }

  Task<Flow> run_background_reconcile(std::string reason) {
    std::optional<std::uint64_t> session;
    std::shared_ptr<TransferBackendInner> old;
    {
      auto slot = co_await p_.slot->lock->write();
      auto& s = p_.slot->slot;
      if (s.state == SlotState::Ready) {
        s.epoch += 1;
        s.state = SlotState::Restarting;
        old = std::move(s.backend);
        s.backend.reset();
        publish_backend_lifecycle(*p_.lifecycle, s);
        session = s.epoch;
      }
    }
    if (!session) co_return Flow::Continue;
    const std::uint64_t epoch = *session;
    {
      auto barrier = co_await p_.lifecycle->write_barrier();
      p_.open_segments->clear_all();
    }
    VARNOK_EVENT(Level::Warn, kLogTarget, VARNOK_FIELDS(kv("epoch", epoch), kv("reason", reason)),
                 "transfer backend entered restarting state");
    report(EngineState::Restarting);
    tell_lost(fmt::format("transfer backend restarting: {}", reason));
    co_await shutdown_backend_quietly("restart_old_backend", std::move(old));
    co_await clear_epoch_best_effort("transfer_backend_restarting");

    std::uint64_t attempt = 0;
    TransferBackendRestartBackoff backoff;
    for (;;) {
      if (!p_.build.poller.is_running()) {
        co_await stop_and_exit(std::nullopt, "transfer lifecycle actor observed stopped shutdown poller");
        co_return Flow::Exit;
      }
      attempt += 1;
      auto params = co_await p_.params->snapshot();
      log_params("transfer backend restart attempt begin", params, epoch, attempt);
      if (!params.backend_enabled) {
        tell_lost(std::string(kDisabledReason));
        failures_ = 0;
        report(EngineState::Disabled);
        co_await clear_epoch_best_effort("transfer_backend_disabled");
        if (!co_await reset_if_restarting(epoch)) {
          VARNOK_EVENT(Level::Warn, kLogTarget, VARNOK_FIELDS(kv("epoch", epoch)),
                       "transfer backend disable reconcile lost lifecycle ownership");
        }
        co_return Flow::Continue;
      }
      const auto kind = params.kind;
      auto outcome = co_await build_and_install(epoch, std::move(params), "restart_stale_backend");
      if (outcome.built) {
        if (!outcome.installed) co_return Flow::Continue;
        co_await after_install("transfer_backend_restart_install", epoch, outcome.has_backend, outcome.has_rpc_fast_path);
        VARNOK_EVENT(Level::Info, kLogTarget,
                     VARNOK_FIELDS(kv("epoch", epoch), kv("attempt", attempt), kv("kind", debug_name(kind))),
                     "transfer backend restart completed");
        co_return Flow::Continue;
      }
      tell_lost(fmt::format("transfer backend restart attempt failed: {}", outcome.built.error()));
      failures_ += 1;
      report(EngineState::Restarting);
      const auto sleep = backoff.next_sleep_duration();
      VARNOK_EVENT(Level::Warn, kLogTarget,
                   VARNOK_FIELDS(kv("epoch", epoch), kv("attempt", attempt), kv("delay_ms", sleep.count()),
                                 kv("err", outcome.built.error().display())),
                   "transfer backend restart attempt failed");
      const Flow flow = co_await wait_retry_backoff(sleep);
      if (flow == Flow::Exit) co_return Flow::Exit;
    }
  }

  // Sleeps until the deadline while answering commands; Exit when the engine stopped meanwhile.
  Task<Flow> wait_retry_backoff(std::chrono::milliseconds sleep) {
    constexpr std::string_view kReason = "transfer lifecycle actor stopped during restart backoff";
    const auto deadline = std::chrono::steady_clock::now() + sleep;
    for (;;) {
      const auto remaining = deadline - std::chrono::steady_clock::now();
      if (remaining <= std::chrono::steady_clock::duration::zero()) co_return Flow::Continue;
      auto woke = co_await (vf::sleep_for(remaining) || rx_.recv() || waiter_.wait());
      if (woke.index() == 0) co_return Flow::Continue;
      if (woke.index() == 2) {
        co_await stop_and_exit(std::nullopt, std::string(kReason));
        co_return Flow::Exit;
      }
      auto& command = std::get<1>(woke);
      if (!command) {
        co_await stop_and_exit(std::nullopt, std::string(kReason));
        co_return Flow::Exit;
      }
      if (auto* ensure = std::get_if<Command::EnsureStarted>(&command->value)) {
        ensure->reply.send(std::unexpected(
            TransferEngineError::backend_restarting("transfer backend restart is already in progress")));
      } else if (auto* reconcile = std::get_if<Command::Reconcile>(&command->value)) {
        VARNOK_EVENT(Level::Debug, kLogTarget, VARNOK_FIELDS(kv("reason", reconcile->reason)),
                     "transfer backend reconcile signal coalesced during restart backoff");
      } else {
        co_await stop_and_exit(std::move(std::get<Command::Shutdown>(command->value).reply), std::string(kReason));
        co_return Flow::Exit;
      }
    }
  }

  Task<void> stop_and_exit(std::optional<ShutdownReply> reply, std::string reason) {
    tell_lost(fmt::format("transfer backend stopping: {}", reason));
    report(EngineState::Stopped);
    auto taken = co_await stop_backend_inner(*p_.slot, *p_.lifecycle, *p_.open_segments);
    co_await shutdown_backend_quietly(reason, std::move(taken));
    co_await clear_epoch_best_effort(reason);
    if (reply) reply->send(std::monostate{});
    rx_.close();
  }

  LifecycleActorParts p_;
  vf::Receiver<Command> rx_;
  vf::ShutdownWaiter waiter_;
  std::uint64_t failures_ = 0;
};

}  // namespace

Task<void> run_transfer_lifecycle_actor(LifecycleActorParts parts, vf::Receiver<Command> commands) {
  Actor actor(std::move(parts), std::move(commands));
  co_await actor.run();
}

Task<std::shared_ptr<TransferBackendInner>> stop_backend_inner(BackendSlotCell& slot, TransferBackendLifecycle& lifecycle,
                                                               OpenSegmentManager& open_segments) {
  std::shared_ptr<TransferBackendInner> taken;
  {
    auto guard = co_await slot.lock->write();
    slot.slot.epoch += 1;
    slot.slot.state = SlotState::Stopped;
    taken = std::move(slot.slot.backend);
    slot.slot.backend.reset();
    publish_backend_lifecycle(lifecycle, slot.slot);
  }
  auto barrier = co_await lifecycle.write_barrier();
  open_segments.clear_all();
  co_return taken;
}

Task<void> shutdown_backend_quietly(std::string context, std::shared_ptr<TransferBackendInner> backend) {
  if (!backend) co_return;
  auto stopped = co_await backend->shutdown();
  if (!stopped) {
    VARNOK_EVENT(Level::Warn, kLogTarget, VARNOK_FIELDS(kv("err", stopped.error().display()), kv("context", context)),
                 "transfer backend shutdown failed");
  }
}

std::chrono::milliseconds TransferBackendRestartBackoff::next_sleep_duration() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto jitter = std::uniform_int_distribution<int>(0, 500)(rng);
  const auto sleep = delay_ + std::chrono::milliseconds(jitter);
  delay_ = delay_ >= kMaxRestartDelay / 2 ? kMaxRestartDelay : delay_ * 2;
  return sleep;
}

}  // namespace communication_core::transfer_engine
