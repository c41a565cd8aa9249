#include "communication_core/p2p/core/call_deadlines.h"

#include "varnok_framework/runtime.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace communication_core {

namespace vf = varnok_framework;
using namespace boost::asio::experimental::awaitable_operators;

void CallDeadlines::add(Clock::time_point deadline, std::string addressee, uint64_t task_id) {
  bool earlier = false;
  {
    std::lock_guard lock(mu_);
    items_.insert(Item{deadline, task_id, std::move(addressee)});
    // Calls of one timeout come in deadline order: only the first wakes the sweep.
    earlier = deadline < wake_at_;
    if (earlier) wake_at_ = deadline;
  }
  if (earlier) earlier_.notify_one();
}

void CallDeadlines::remove(Clock::time_point deadline, uint64_t task_id) {
  std::lock_guard lock(mu_);
  items_.erase(Item{deadline, task_id, {}});
}

size_t CallDeadlines::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

std::optional<CallDeadlines::Clock::time_point> CallDeadlines::take_due(Clock::time_point now,
                                                                        std::vector<Item>& due) {
  std::lock_guard lock(mu_);
  while (!items_.empty() && items_.begin()->deadline <= now) due.push_back(std::move(items_.extract(items_.begin()).value()));
  if (items_.empty()) {
    wake_at_ = Clock::time_point::max();
    return std::nullopt;
  }
  wake_at_ = items_.begin()->deadline;
  return wake_at_;
}

Task<void> CallDeadlines::wake_at(std::optional<Clock::time_point> at) {
  if (!at) {
    co_await earlier_.notified();
    co_return;
  }
  const auto left = *at - Clock::now();
  if (left <= Clock::duration::zero()) co_return;
  auto woke = co_await vf::timeout(left, earlier_.notified());
  (void)woke;
}

Task<void> CallDeadlines::run(PendingCallTable& table, std::function<Task<void>()> stop) {
  std::vector<Item> due;
  for (;;) {
    due.clear();
    const auto next = take_due(Clock::now(), due);
    for (const Item& item : due) {
      auto completion = table.take(item.addressee, item.task_id);
      if (!completion) continue;  // answered meanwhile
      if (auto* callback = std::get_if<PendingCallback>(&*completion)) (*callback)(std::nullopt);
    }
    if (!due.empty()) continue;
    auto ended = co_await (wake_at(next) || stop());
    if (ended.index() == 1) co_return;
  }
}

}  // namespace communication_core
