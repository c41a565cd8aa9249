// KvFrameworkShutdown: the single owner of a KvClient's framework shutdown. `close` (on a Python
// thread) and the client's destruction (its drop thread) only request the shutdown and wait; one
// background task on the client's runtime runs it, one attempt at a time, retrying every 100 ms
// until it succeeds (the framework's shutdown resumes after its last finished step). The request
// flag doubles as the client's closing flag.
//
// Handles are cheap copies of one shared record: the framework slot (holding the framework until
// the shutdown succeeded), the request sender and a progress receiver. When every handle is gone
// without a request, the background owner ends without shutting anything down.
//
// Generic over the framework type so that tests can drive failing shutdowns; the system uses
// KvFrameworkShutdown.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "varnok_framework/channel.h"
#include "varnok_framework/runtime.h"
#include "varnok_kv/framework/framework.h"
#include "varnok_util/log/log.h"

namespace varnok_native {

struct KvShutdownProgress {
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Failed {
    std::string error;
    std::uint64_t attempt = 0;
    bool operator==(const Failed&) const = default;
  };
  struct Finished {
    bool operator==(const Finished&) const = default;
  };
  std::variant<Idle, Failed, Finished> value;
  bool operator==(const KvShutdownProgress&) const = default;
};

inline constexpr std::string_view kShutdownOwnerGone = "KV shutdown owner stopped before publishing completion";
inline constexpr auto kShutdownRetryPause = std::chrono::milliseconds(100);

template <class Fw>
class BasicKvFrameworkShutdown {
 public:
  using Outcome = std::expected<void, std::string>;

  // Spawns the background owner on `runtime`; the task is not joined by anybody.
  static BasicKvFrameworkShutdown create(varnok_framework::Runtime& runtime, Fw framework) {
    auto slot = std::make_shared<Slot>();
    slot->framework.emplace(framework);
    auto [request_tx, request_rx] = varnok_framework::watch<bool>(false);
    auto [progress_tx, progress_rx] = varnok_framework::watch<KvShutdownProgress>(KvShutdownProgress{});
    runtime.spawn(background_owner(std::move(request_rx), std::move(framework), slot, std::move(progress_tx)));
    return BasicKvFrameworkShutdown(
        std::make_shared<Shared>(std::move(slot), std::move(request_tx), std::move(progress_rx)));
  }

  // Sets the request flag (waking the owner) and asks the framework still in the slot for its
  // pre-shutdown. Any thread; never waits for the shutdown.
  void request() const { request_on(*shared_); }

  // The closing flag: a shutdown was requested.
  bool requested() const { return shared_->request.borrow(); }

  KvShutdownProgress progress() const { return shared_->progress.borrow(); }

  // Requests the shutdown and waits for its completion, or for the first failure of an attempt
  // that begins after this call.
  varnok_framework::Task<Outcome> shutdown_attempt() const { return attempt_task(shared_); }

  // Requests the shutdown and waits for its completion; failed attempts do not end the wait.
  varnok_framework::Task<Outcome> wait_until_finished() const { return finish_task(shared_); }

 private:
  struct Slot {
    std::mutex mu;
    std::optional<Fw> framework;
  };
  struct Shared {
    Shared(std::shared_ptr<Slot> s, varnok_framework::WatchSender<bool> r,
           varnok_framework::WatchReceiver<KvShutdownProgress> p)
        : slot(std::move(s)), request(std::move(r)), progress(std::move(p)) {}
    std::shared_ptr<Slot> slot;
    varnok_framework::WatchSender<bool> request;
    varnok_framework::WatchReceiver<KvShutdownProgress> progress;
  };

  explicit BasicKvFrameworkShutdown(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  static void request_on(Shared& shared) {
    shared.request.send(true);
    std::lock_guard lock(shared.slot->mu);
    if (shared.slot->framework) shared.slot->framework->request_pre_shutdown();
  }

  static varnok_framework::Task<Outcome> attempt_task(std::shared_ptr<Shared> shared) {
    auto progress = shared->progress;
    const KvShutdownProgress before = progress.borrow();
    const auto* failed = std::get_if<KvShutdownProgress::Failed>(&before.value);
    const std::uint64_t baseline = failed ? failed->attempt : 0;
    request_on(*shared);
    while (true) {
      const KvShutdownProgress now = progress.borrow_and_update();
      if (std::holds_alternative<KvShutdownProgress::Finished>(now.value)) co_return Outcome{};
      if (const auto* f = std::get_if<KvShutdownProgress::Failed>(&now.value); f && f->attempt > baseline) {
        co_return std::unexpected(f->error);
      }
      auto changed = co_await progress.changed();
      if (!changed) co_return std::unexpected(std::string(kShutdownOwnerGone));
    }
  }

  static varnok_framework::Task<Outcome> finish_task(std::shared_ptr<Shared> shared) {
    auto progress = shared->progress;
    request_on(*shared);
    while (true) {
      if (std::holds_alternative<KvShutdownProgress::Finished>(progress.borrow_and_update().value)) {
        co_return Outcome{};
      }
      auto changed = co_await progress.changed();
      if (!changed) co_return std::unexpected(std::string(kShutdownOwnerGone));
    }
  }

  static bool is_power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

  static varnok_framework::Task<void> background_owner(varnok_framework::WatchReceiver<bool> request, Fw framework,
                                                       std::shared_ptr<Slot> slot,
                                                       varnok_framework::WatchSender<KvShutdownProgress> progress) {
    while (!request.borrow_and_update()) {
      auto changed = co_await request.changed();
      if (!changed) co_return;  // every handle went without a request
    }
    std::optional<Fw> own(std::move(framework));
    for (std::uint64_t attempt = 1;; ++attempt) {
      auto result = co_await own->shutdown();
      if (result) {
        own.reset();
        std::optional<Fw> taken;
        {
          std::lock_guard lock(slot->mu);
          taken.swap(slot->framework);
        }
        taken.reset();
        progress.send(KvShutdownProgress{KvShutdownProgress::Finished{}});
        co_return;
      }
      std::string error = fmt::format("{}", result.error());
      if (is_power_of_two(attempt)) {
        VARNOK_EVENT(Level::Warn, "varnok_native::kv_shutdown", VARNOK_FIELDS(kv("attempt", attempt), kv("error", error)),
                     "KV framework shutdown attempt failed; background owner will retry");
      }
      progress.send(KvShutdownProgress{KvShutdownProgress::Failed{std::move(error), attempt}});
      co_await varnok_framework::sleep_for(kShutdownRetryPause);
    }
  }

  std::shared_ptr<Shared> shared_;
};

using KvFrameworkShutdown = BasicKvFrameworkShutdown<varnok_kv::framework::Framework>;

}  // namespace varnok_native
