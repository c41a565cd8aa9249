#include "communication_core/p2p/user_rpc/user_rpc_sync_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "varnok_framework/panic.h"

namespace communication_core {

namespace rpc = varnok_davad_contract::p2p::rpc;

// One worker's bounded queue. Closed when the pool's last handle goes.
class UserRpcSyncHandlerPoolHandle::WorkerQueue {
 public:
  explicit WorkerQueue(size_t capacity) : capacity_(capacity) {}

  std::optional<Refusal> try_push(UserRpcSyncHandlerJob& job) {
    std::lock_guard lock(mu_);
    if (closed_) return Refusal::Closed;
    if (jobs_.size() >= capacity_) return Refusal::Full;
    jobs_.push_back(std::move(job));
    ready_.notify_one();
    return std::nullopt;
  }

  enum class Pop { Job, Timeout, Closed };
  Pop pop_for(std::chrono::milliseconds wait, std::optional<UserRpcSyncHandlerJob>& out) {
    std::unique_lock lock(mu_);
    ready_.wait_for(lock, wait, [&] { return !jobs_.empty() || closed_; });
    if (!jobs_.empty()) {
      out.emplace(std::move(jobs_.front()));
      jobs_.pop_front();
      return Pop::Job;
    }
    return closed_ ? Pop::Closed : Pop::Timeout;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
  }

  // The worker has ended: later jobs are refused and the queued ones dropped.
  void stop() {
    std::lock_guard lock(mu_);
    closed_ = true;
    jobs_.clear();
  }

  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<UserRpcSyncHandlerJob> jobs_;
  bool closed_ = false;
};

struct UserRpcSyncHandlerPoolHandle::Shared {
  std::vector<std::shared_ptr<WorkerQueue>> queues;
  ~Shared() {
    for (auto& q : queues) q->close();
  }
};

namespace {

constexpr std::chrono::milliseconds kIdlePoll{50};

void run_job(UserRpcSyncHandlerJob job) {
  const auto start = std::chrono::steady_clock::now();
  UserRpcHandleTiming timing;
  timing.handle_start = start;
  timing.dispatch_to_handle_us = elapsed_us(job.stamps.dispatch_entry);
  const int64_t dequeued = rpc::current_cross_process_monotonic_us();
  timing.handle_start_ts_us = dequeued;
  auto exec = execute_user_rpc_sync_handler(*job.handler, job.source, job.payload.span(), job.path,
                                            dequeued, dequeued);
  timing.handler_us = exec.handler_us;
  timing.sync_queue_wait_us = exec.queue_wait_us;
  timing.sync_queued_ts_us = exec.queued_ts_us;
  timing.sync_started_ts_us = exec.started_ts_us;
  timing.values = exec.values;
  const auto trace = fill_user_rpc_observe_trace(job.stamps, timing);
  job.answer(build_user_rpc_response_pack(std::move(exec.result), trace, std::move(job.owner_trace)));
}

void user_rpc_sync_handler_worker_loop(std::shared_ptr<UserRpcSyncHandlerPoolHandle::WorkerQueue> queue,
                                       std::function<bool()> is_running) {
  using Pop = UserRpcSyncHandlerPoolHandle::WorkerQueue::Pop;
  while (is_running()) {
    std::optional<UserRpcSyncHandlerJob> job;
    const Pop got = queue->pop_for(kIdlePoll, job);
    if (got == Pop::Closed) break;
    if (got == Pop::Job) run_job(std::move(*job));
  }
  queue->stop();
}

}  // namespace

UserRpcSyncHandlerPoolHandle UserRpcSyncHandlerPoolHandle::create(size_t workers,
                                                                  std::function<bool()> is_running,
                                                                  size_t queue_capacity) {
  if (workers == 0) varnok_framework::panic("user_rpc_sync handler pool needs at least one worker");
  auto shared = std::make_shared<Shared>();
  for (size_t idx = 0; idx < workers; ++idx) {
    auto queue = std::make_shared<WorkerQueue>(std::max<size_t>(queue_capacity, 1));
    try {
      std::thread worker([queue, is_running, idx] {
        const std::string name = fmt::format("user_rpc_sync_{}", idx);
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        user_rpc_sync_handler_worker_loop(queue, is_running);
      });
      worker.detach();
    } catch (const std::system_error& e) {
      varnok_framework::panic(
          fmt::format("spawn user_rpc_sync worker failed: idx={} err={}", idx, e.what()));
    }
    shared->queues.push_back(std::move(queue));
  }
  return UserRpcSyncHandlerPoolHandle(std::move(shared));
}

std::expected<void, UserRpcSyncHandlerPoolHandle::Refused> UserRpcSyncHandlerPoolHandle::send(
    UserRpcSyncHandlerJob job) const {
  const size_t worker = job.task_id % shared_->queues.size();
  if (auto refusal = shared_->queues[worker]->try_push(job)) {
    return std::unexpected(Refused{*refusal, worker, std::move(job)});
  }
  return {};
}


size_t UserRpcSyncHandlerPoolHandle::queue_capacity() const {
  return shared_->queues.front()->capacity();
}

}  // namespace communication_core
