// The deadlines of the calls that are completed from the receive path, all watched by one task
// instead of a timer per call. A call is added with its deadline and removed when its response
// comes; the sweep takes what is overdue out of the pending-call table and completes it with
// nothing (its time ran out). Adding and removing work from any thread; an add wakes the sweep only
// when its deadline comes before the one the sweep waits for.
#pragma once

#include "communication_core/p2p/core/pending_call_table.h"
#include "varnok_framework/sync.h"
#include "varnok_framework/task.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace communication_core {

using varnok_framework::Task;

class CallDeadlines {
 public:
  using Clock = std::chrono::steady_clock;

  void add(Clock::time_point deadline, std::string addressee, uint64_t task_id);
  void remove(Clock::time_point deadline, uint64_t task_id);
  size_t size() const;

  // Sweeps `table` until a wait `stop` gives completes; overdue calls get their callbacks run with
  // nothing.
  Task<void> run(PendingCallTable& table, std::function<Task<void>()> stop);

 private:
  struct Item {
    Clock::time_point deadline;
    uint64_t task_id;
    std::string addressee;
    bool operator<(const Item& o) const { return std::tie(deadline, task_id) < std::tie(o.deadline, o.task_id); }
  };
  // Takes the items due at `now` out of the set; the earliest deadline left, if any.
  std::optional<Clock::time_point> take_due(Clock::time_point now, std::vector<Item>& due);
  // Until `at` (for ever without one), or until an earlier deadline is added.
  Task<void> wake_at(std::optional<Clock::time_point> at);

  mutable std::mutex mu_;
  std::set<Item> items_;
  // When the sweep wakes next by itself; an add wakes it only for an earlier deadline.
  Clock::time_point wake_at_ = Clock::time_point::max();
  varnok_framework::Notify earlier_;
};

}  // namespace communication_core
