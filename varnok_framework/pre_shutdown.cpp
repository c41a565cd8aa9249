#include "varnok_framework/pre_shutdown.h"

#include <limits>
#include <utility>
#include <optional>
#include <vector>

#include <fmt/ranges.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "varnok_framework/framework_log.h"
#include "varnok_framework/panic.h"

namespace varnok_framework {

namespace {

constexpr std::string_view kTarget = "varnok_framework_compiled::shutdown";

struct Waited {
  std::string name;
  WatchReceiver<PreShutdownProgress> progress;
  std::uint64_t baseline;
};

// Nothing when the participant finished; otherwise the one failure text of this call.
Task<std::optional<std::string>> wait_participant(Waited w) {
  std::optional<std::string> failure;
  bool closed = false;
  for (;;) {
    const PreShutdownProgress current = w.progress.borrow();
    if (std::holds_alternative<PreShutdownProgress::Finished>(current.value)) break;
    const auto* failed = std::get_if<PreShutdownProgress::AttemptFailed>(&current.value);
    if (failed != nullptr && failed->attempt > w.baseline) {
      failure = fmt::format("dependent {} pre-shutdown attempt {} failed: {}", w.name,
                            failed->attempt, failed->error);
      break;
    }
    if (closed) {
      failure = fmt::format("dependent {} pre-shutdown owner stopped before completion", w.name);
      break;
    }
    auto changed = co_await w.progress.changed();
    closed = !changed.has_value();
  }
  co_return failure;
}

}  // namespace

PreShutdownParticipant::PreShutdownParticipant(std::string name,
                                               WatchReceiver<PreShutdownRequest> request_rx,
                                               WatchSender<PreShutdownProgress> progress_tx)
    : name_(std::move(name)),
      request_rx_(std::move(request_rx)),
      progress_tx_(std::move(progress_tx)) {}

PreShutdownParticipant::PreShutdownParticipant(PreShutdownParticipant&& other) noexcept
    : name_(std::move(other.name_)),
      request_rx_(std::move(other.request_rx_)),
      progress_tx_(std::move(other.progress_tx_)),
      next_attempt_(other.next_attempt_),
      finished_(other.finished_) {
  other.moved_from_ = true;
}

PreShutdownParticipant::~PreShutdownParticipant() {
  if (moved_from_ || finished_) return;
  log(LogLevel::Warn, kTarget,
      "pre-shutdown participant {} dropped without finish; treating it as finished", name_);
  progress_tx_.send(PreShutdownProgress{PreShutdownProgress::Finished{}});
}

Task<std::expected<void, PreShutdownError>> PreShutdownParticipant::wait_requested() {
  bool sender_gone = false;
  while (!request_rx_.borrow().requested) {
    // The barrier may have requested just before it went: look once more after the close.
    if (sender_gone) {
      co_return std::unexpected(PreShutdownError{
          fmt::format("framework dropped before requesting dependent {} pre-shutdown", name_)});
    }
    auto changed = co_await request_rx_.changed();
    sender_gone = !changed.has_value();
  }
  co_return std::expected<void, PreShutdownError>{};
}

void PreShutdownParticipant::report_attempt_failure(std::string error) {
  if (finished_) panic("finished pre-shutdown participant reported failure");
  if (next_attempt_ == std::numeric_limits<std::uint64_t>::max()) {
    panic("pre-shutdown attempt counter overflow");
  }
  const std::uint64_t attempt = next_attempt_++;
  progress_tx_.send(
      PreShutdownProgress{PreShutdownProgress::AttemptFailed{std::move(error), attempt}});
}

void PreShutdownParticipant::finish() && {
  if (finished_) panic("pre-shutdown participant finished twice");
  progress_tx_.send(PreShutdownProgress{PreShutdownProgress::Finished{}});
  finished_ = true;
}

std::expected<PreShutdownParticipant, PreShutdownError> PreShutdownBarrier::register_participant(
    std::string name) {
  std::lock_guard lock(lock_);
  if (state_ != State::Idle) {
    return std::unexpected(PreShutdownError{fmt::format(
        "framework pre-shutdown already started; cannot register dependent {}", name)});
  }
  if (next_id_ == std::numeric_limits<std::uint64_t>::max()) {
    panic("pre-shutdown participant id overflow");
  }
  const std::uint64_t id = next_id_++;
  auto [request_tx, request_rx] = watch<PreShutdownRequest>(PreShutdownRequest{false});
  auto [progress_tx, progress_rx] =
      watch<PreShutdownProgress>(PreShutdownProgress{PreShutdownProgress::Pending{}});
  entries_.emplace(id, Entry{name,
                             std::make_shared<WatchSender<PreShutdownRequest>>(
                                 std::move(request_tx)),
                             std::move(progress_rx)});
  return PreShutdownParticipant(std::move(name), std::move(request_rx), std::move(progress_tx));
}

bool PreShutdownBarrier::request() {
  std::vector<std::shared_ptr<WatchSender<PreShutdownRequest>>> senders;
  bool no_wait;
  {
    std::lock_guard lock(lock_);
    if (state_ == State::Idle) state_ = State::Requested;
    senders.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) senders.push_back(entry.request_tx);
    no_wait = entries_.empty() || state_ == State::Completed;
  }
  for (const auto& tx : senders) tx->send(PreShutdownRequest{true});
  return no_wait;
}

Task<std::expected<void, PreShutdownError>> PreShutdownBarrier::request_and_wait() {
  std::vector<std::shared_ptr<WatchSender<PreShutdownRequest>>> senders;
  std::vector<Waited> waited;
  {
    std::lock_guard lock(lock_);
    if (state_ == State::Completed) co_return std::expected<void, PreShutdownError>{};
    if (state_ == State::Idle) state_ = State::Requested;
    senders.reserve(entries_.size());
    waited.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) {
      senders.push_back(entry.request_tx);
      const PreShutdownProgress current = entry.progress_rx.borrow();
      const auto* failed = std::get_if<PreShutdownProgress::AttemptFailed>(&current.value);
      waited.push_back(Waited{entry.name, entry.progress_rx, failed ? failed->attempt : 0});
    }
  }
  for (const auto& tx : senders) tx->send(PreShutdownRequest{true});

  std::vector<std::string> failures;
  if (!waited.empty()) {
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(
        executor, std::declval<Task<std::optional<std::string>>>(), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(waited.size());
    for (auto& w : waited) {
      ops.push_back(asio::co_spawn(executor, wait_participant(std::move(w)), asio::deferred));
    }
    auto [order, exceptions, results] =
        co_await asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    // Results come back in registration order (the order of ops).
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (exceptions[i]) std::rethrow_exception(exceptions[i]);
      if (results[i]) failures.push_back(std::move(*results[i]));
    }
  }
  if (!failures.empty()) {
    co_return std::unexpected(PreShutdownError{fmt::format("{}", fmt::join(failures, "; "))});
  }
  {
    std::lock_guard lock(lock_);
    state_ = State::Completed;
  }
  co_return std::expected<void, PreShutdownError>{};
}

}  // namespace varnok_framework
