// Pre-shutdown barrier: dependents of a framework (services built on top of it) register as named
// participants, are asked to wind down when the framework is asked to shut down, report each
// failed attempt and finally finish. The framework's shutdown starts with `request_and_wait`,
// which succeeds once every participant has finished and otherwise returns the failures that
// happened during the call, so that its owner retries later.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "varnok_framework/channel.h"
#include "varnok_framework/runtime.h"

namespace varnok_framework {

struct PreShutdownRequest {
  bool requested = false;
};

struct PreShutdownProgress {
  struct Pending {};
  struct AttemptFailed {
    std::string error;
    std::uint64_t attempt;
  };
  struct Finished {};
  std::variant<Pending, AttemptFailed, Finished> value;
};

struct PreShutdownError {
  std::string detail;
};

// Owned by the dependent; not copyable. Destroying it without `finish` counts as finishing (with
// a warning naming it), so that a vanished dependent cannot block shutdown forever.
class PreShutdownParticipant {
 public:
  PreShutdownParticipant(PreShutdownParticipant&& other) noexcept;
  PreShutdownParticipant& operator=(PreShutdownParticipant&&) = delete;
  PreShutdownParticipant(const PreShutdownParticipant&) = delete;
  PreShutdownParticipant& operator=(const PreShutdownParticipant&) = delete;
  ~PreShutdownParticipant();

  const std::string& name() const { return name_; }
  // Succeeds once pre-shutdown is requested; fails when the barrier is gone before that.
  Task<std::expected<void, PreShutdownError>> wait_requested();
  // Reports the next attempt (numbered 1, 2, ...) as failed; the participant goes on trying.
  void report_attempt_failure(std::string error);
  void finish() &&;

 private:
  friend class PreShutdownBarrier;
  PreShutdownParticipant(std::string name, WatchReceiver<PreShutdownRequest> request_rx,
                         WatchSender<PreShutdownProgress> progress_tx);

  std::string name_;
  WatchReceiver<PreShutdownRequest> request_rx_;
  WatchSender<PreShutdownProgress> progress_tx_;
  std::uint64_t next_attempt_ = 1;
  bool finished_ = false;
  bool moved_from_ = false;
};

class PreShutdownBarrier {
 public:
  PreShutdownBarrier() = default;
  PreShutdownBarrier(const PreShutdownBarrier&) = delete;
  PreShutdownBarrier& operator=(const PreShutdownBarrier&) = delete;

  // Refused once pre-shutdown has been requested.
  std::expected<PreShutdownParticipant, PreShutdownError> register_participant(std::string name);
  // Asks every participant to wind down; true when nothing needs waiting for (no participant, or
  // pre-shutdown already completed).
  bool request();
  // Requests and waits for every participant at once. Fails with the failures reported after the
  // call began (or participants gone unfinished), joined with "; " in registration order.
  Task<std::expected<void, PreShutdownError>> request_and_wait();

 private:
  enum class State { Idle, Requested, Completed };
  struct Entry {
    std::string name;
    std::shared_ptr<WatchSender<PreShutdownRequest>> request_tx;
    WatchReceiver<PreShutdownProgress> progress_rx;
  };

  std::mutex lock_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Entry> entries_;
  State state_ = State::Idle;
};

}  // namespace varnok_framework

template <>
struct fmt::formatter<varnok_framework::PreShutdownError> : fmt::formatter<std::string_view> {
  auto format(const varnok_framework::PreShutdownError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.detail, ctx);
  }
};
