#include "varnok_framework/runtime.h"
#include "varnok_framework/runtime_context.h"
#include "varnok_framework/spin_window.h"

#include <fmt/format.h>
#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/execution.hpp>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

namespace varnok_framework {
namespace {

thread_local Runtime* tl_current = nullptr;
// The runtime whose worker or blocking thread this is (not set by enter()).
thread_local const void* tl_owner = nullptr;
// That runtime's io_context.
thread_local const std::shared_ptr<void>* tl_context = nullptr;

void set_thread_name(const std::string& name) {
  // The kernel keeps 15 bytes; cut on a UTF-8 boundary.
  size_t n = std::min<size_t>(name.size(), 15);
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  pthread_setname_np(pthread_self(), name.substr(0, n).c_str());
}

// Tasks catch their own failures; this is a raw handler posted to the executor.
void report_thrown(const std::string& runtime_name, const std::exception& e) {
  fmt::print(stderr, "runtime {}: a handler threw: {}\n", runtime_name, e.what());
}

// Handlers given to the spinning worker (see run_spinning_worker) while it spins, by threads that
// do not run the io_context: asio's post would first wake a parked worker (an eventfd write or a
// futex wake that interrupts a halted CPU, several microseconds the poster pays before the handler
// shows), only for the spinner to take the handler. Thread-safe.
class HandOff {
 public:
  using Job = std::move_only_function<void()>;

  // Whether the spinner may accept work now; a hint, which offer() settles.
  bool may_accept() const noexcept { return accepting_.load(std::memory_order_relaxed); }

  // Queues what `job` holds when the spinner accepts work (it spins); otherwise leaves `job` to
  // the caller.
  bool offer(Job& job) {
    std::lock_guard lock(mu_);
    if (!accepting_) return false;
    push_locked(std::move(job));
    return true;
  }

  // A continuation that a job running on the spinner defers: the spinner runs it next.
  void keep(Job job) {
    std::lock_guard lock(mu_);
    push_locked(std::move(job));
  }

  // Whether a job is queued: what the spinner watches.
  bool has_work() const noexcept { return has_work_.load(std::memory_order_acquire); }

  // The spinner starts to accept work, and stops, taking what was queued.
  void open() {
    std::lock_guard lock(mu_);
    accepting_ = true;
  }
  std::deque<Job> close() {
    std::deque<Job> taken;
    std::lock_guard lock(mu_);
    accepting_ = false;
    taken.swap(queue_);
    has_work_.store(false, std::memory_order_relaxed);
    return taken;
  }

  // Marks the calling thread as running this hand-off's jobs while it lives.
  class Running {
   public:
    explicit Running(const HandOff& handoff) noexcept : previous_(std::exchange(tl_runner, &handoff)) {}
    ~Running() { tl_runner = previous_; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    const HandOff* previous_;
  };

  // Whether the calling thread runs this hand-off's jobs; whether it runs any runtime's.
  bool runs_here() const noexcept { return tl_runner == this; }
  static bool running_any() noexcept { return tl_runner != nullptr; }

 private:
  void push_locked(Job job) {
    queue_.push_back(std::move(job));
    has_work_.store(true, std::memory_order_release);
  }

  static thread_local const HandOff* tl_runner;

  std::mutex mu_;
  std::deque<Job> queue_;
  std::atomic<bool> accepting_{false};
  std::atomic<bool> has_work_{false};
};

thread_local const HandOff* HandOff::tl_runner = nullptr;

// An io_context whose services can be shut down (which destroys the handlers still queued)
// before it is destroyed. Asio's shutdown must not run beside a post into one of the context's
// strands, so posts from threads the runtime does not join count themselves in (ForeignPost) and
// the shutdown waits for them; after it begins they are refused.
class Context : public asio::io_context {
 public:
  using asio::io_context::io_context;

  void shut_down() {
    closed_.store(true, std::memory_order_seq_cst);
    for (int n = posting_.load(std::memory_order_seq_cst); n != 0; n = posting_.load(std::memory_order_seq_cst)) {
      posting_.wait(n, std::memory_order_seq_cst);
    }
    asio::execution_context::shutdown();
  }

  bool enter_post() {
    posting_.fetch_add(1, std::memory_order_seq_cst);
    if (!closed_.load(std::memory_order_seq_cst)) return true;
    leave_post();
    return false;
  }

  void leave_post() {
    if (posting_.fetch_sub(1, std::memory_order_seq_cst) == 1 && closed_.load(std::memory_order_seq_cst)) {
      posting_.notify_all();
    }
  }

  // Counts a task started or a wake posted from another thread, after the handler is queued:
  // what the spinning worker watches.
  void note_posted() noexcept { posted_.fetch_add(1, std::memory_order_release); }
  std::uint64_t posted() const noexcept { return posted_.load(std::memory_order_acquire); }

  HandOff hand_off;

 private:
  std::atomic<std::uint64_t> posted_{0};
  std::atomic<int> posting_{0};
  std::atomic<bool> closed_{false};
};

// The io_context of the runtime whose worker or blocking thread this is: the shutdown joins these
// threads before it shuts the context down, so their posts need no counting.
thread_local const void* tl_owner_context = nullptr;

// Every task started by spawn() and not finished yet, so that shutdown can abort them.
struct TaskRegistry {
  std::mutex mu;
  bool closed = false;
  std::unordered_set<detail::JoinStateBase*> live;

  void remove(detail::JoinStateBase* state) {
    std::lock_guard lock(mu);
    live.erase(state);
  }
};

// The executor under a spawned task's strand: the io_context's, except that what a thread outside
// the io_context's loop runs on it goes to the spinning worker while that spins.
class HandOffExecutor {
 public:
  using Inner = asio::io_context::executor_type;

  // Only the inner executor, so that the strand over this fits in an any_io_executor's own
  // buffer: a larger target goes to the heap, with a count shared between threads.
  explicit HandOffExecutor(Inner inner) noexcept : inner_(std::move(inner)) {}

  template <class Property>
    requires requires(const Inner& inner, const Property& p) { asio::query(inner, p); }
  decltype(auto) query(const Property& p) const noexcept {
    return asio::query(inner_, p);
  }
  // Blocking and relationship; not work tracking or allocators, which change asio's executor type.
  template <class Property>
    requires std::same_as<std::remove_cvref_t<decltype(asio::require(std::declval<const Inner&>(),
                                                                     std::declval<const Property&>()))>,
                          Inner>
  HandOffExecutor require(const Property& p) const {
    return HandOffExecutor(asio::require(inner_, p));
  }

  template <class F>
  void execute(F f) const {
    if (inner_.running_in_this_thread()) {
      inner_.execute(std::move(f));
      return;
    }
    auto& context = static_cast<Context&>(inner_.context());
    if (context.hand_off.runs_here()) {
      // As asio treats what a handler of its own loop executes: a dispatch runs at once, a
      // deferred continuation next on this thread, a post goes to the queue all workers serve.
      if (asio::query(inner_, asio::execution::blocking) == asio::execution::blocking.possibly) {
        std::move(f)();
      } else if (asio::query(inner_, asio::execution::relationship) == asio::execution::relationship.continuation) {
        context.hand_off.keep(std::move(f));
      } else {
        inner_.execute(std::move(f));
        context.note_posted();
      }
      return;
    }
    if (!context.hand_off.may_accept()) {
      inner_.execute(std::move(f));
      return;
    }
    HandOff::Job job(std::move(f));
    if (!context.hand_off.offer(job)) inner_.execute(std::move(job));
  }

  friend bool operator==(const HandOffExecutor& a, const HandOffExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }

 private:
  Inner inner_;
};

static_assert(sizeof(asio::strand<HandOffExecutor>) == sizeof(asio::strand<HandOffExecutor::Inner>));

// The completion of a spawned task's coroutine; dropped unrun when the runtime is shut down.
class TaskCompletion {
 public:
  TaskCompletion(std::shared_ptr<detail::JoinStateBase> state, std::shared_ptr<TaskRegistry> reg)
      : state_(std::move(state)), registry_(std::move(reg)) {}
  TaskCompletion(TaskCompletion&&) noexcept = default;
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  ~TaskCompletion() {
    if (state_) finish(JoinError{JoinError::Kind::Cancelled, "runtime shut down"});
  }

  void operator()(std::exception_ptr e) {
    if (e) {
      state_->fail_from_exception(e);
      finish(std::nullopt);
    } else {
      state_->publish();
      finish(std::nullopt);
    }
  }

 private:
  void finish(std::optional<JoinError> error) {
    auto state = std::move(state_);
    state->completed.store(true, std::memory_order_release);
    registry_->remove(state.get());
    if (error) state->fail(std::move(*error));
  }

  std::shared_ptr<detail::JoinStateBase> state_;
  std::shared_ptr<TaskRegistry> registry_;
};

// The run queue of one Runtime::block_on_inline: what is posted to it runs on the blocked caller's
// thread. Posts come from any thread; the caller spins before it parks, within the runtime's
// adaptive window, as the answer to a short call usually follows within a round trip.
class InlineLoop {
 public:
  explicit InlineLoop(std::shared_ptr<Context> context) : context(std::move(context)) {}

  void push(std::move_only_function<void()> job) {
    bool wake = false;
    {
      std::unique_lock lock(mu_);
      if (closed_) {
        // The call is over; what still comes (a shutdown's abort that raced the task's end) runs
        // where it is posted.
        lock.unlock();
        job();
        return;
      }
      queue_.push_back(std::move(job));
      has_work_.store(true, std::memory_order_release);
      wake = parked_;
    }
    if (wake) cv_.notify_one();
  }

  // The task's completion ran, or was dropped: run() returns once the queue is drained.
  void finish() {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      done_ = true;
      has_work_.store(true, std::memory_order_release);
      wake = parked_;
    }
    if (wake) cv_.notify_one();
  }

  void run(const std::string& runtime_name, SpinWindow& spin) {
    std::deque<std::move_only_function<void()>> batch;
    for (;;) {
      const auto began = SpinWindow::Clock::now();
      const bool caught = spin.spin(began, [this] { return has_work_.load(std::memory_order_acquire); });
      {
        std::unique_lock lock(mu_);
        while (queue_.empty() && !done_) {
          parked_ = true;
          cv_.wait(lock);
          parked_ = false;
        }
        if (!caught) spin.parked(began);
        if (queue_.empty()) {
          closed_ = true;
          return;
        }
        batch.swap(queue_);
        has_work_.store(false, std::memory_order_relaxed);
      }
      for (auto& job : batch) {
        try {
          job();
        } catch (const std::exception& e) {
          fmt::print(stderr, "runtime {}: an inline handler threw: {}\n", runtime_name, e.what());
        }
      }
      batch.clear();
    }
  }

  // Keeps the runtime's context (the services of the task's timers and I/O objects) alive.
  const std::shared_ptr<Context> context;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::atomic<bool> has_work_{false};
  bool parked_ = false;
  bool done_ = false;
  bool closed_ = false;
};

// The executor of an inline task: never runs a job in the caller of execute, always queues it.
class InlineExecutor {
 public:
  explicit InlineExecutor(std::shared_ptr<InlineLoop> loop) noexcept : loop_(std::move(loop)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *loop_->context; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  InlineExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F f) const {
    loop_->push([f = std::move(f)]() mutable { std::move(f)(); });
  }

  friend bool operator==(const InlineExecutor& a, const InlineExecutor& b) noexcept { return a.loop_ == b.loop_; }

 private:
  std::shared_ptr<InlineLoop> loop_;
};

// Ends the inline loop with the task, also when the task's frame is destroyed unrun (runtime shut down).
class InlineCompletion {
 public:
  InlineCompletion(TaskCompletion completion, std::shared_ptr<InlineLoop> loop)
      : completion_(std::move(completion)), loop_(std::move(loop)) {}
  InlineCompletion(InlineCompletion&&) noexcept = default;
  InlineCompletion& operator=(InlineCompletion&&) = delete;
  ~InlineCompletion() {
    if (!loop_) return;
    std::optional<TaskCompletion> dropped(std::move(completion_));
    dropped.reset();  // reports Cancelled
    loop_->finish();
  }

  void operator()(std::exception_ptr e) {
    completion_(std::move(e));
    std::exchange(loop_, nullptr)->finish();
  }

 private:
  TaskCompletion completion_;
  std::shared_ptr<InlineLoop> loop_;
};

bool is_operation_aborted(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string JoinError::to_string() const {
  switch (kind) {
    case Kind::Cancelled:
      return message.empty() ? std::string("task was cancelled")
                             : fmt::format("task was cancelled: {}", message);
    case Kind::Panicked:
      return fmt::format("task panicked: {}", message);
    case Kind::Refused:
      return fmt::format("join refused: {}", message);
  }
  return message;
}

namespace detail {

struct JoinWaitNode final : WaitNode {
  explicit JoinWaitNode(JoinStateBase* s) : state(s) {}
  bool ready() override { return state->published_; }
  JoinStateBase* state;
};

void JoinStateBase::fail(JoinError error) {
  {
    std::lock_guard lock(mu_);
    set_error(std::move(error));
  }
  publish();
}

void JoinStateBase::publish() {
  WaitLock lock(mu_);
  if (published_) return;
  if (!has_outcome()) set_error(JoinError{JoinError::Kind::Cancelled, {}});
  published_ = true;
  finished_.store(true, std::memory_order_release);
  joiners_.wake_all();
  cv_.notify_all();
}

void JoinStateBase::fail_from_exception(std::exception_ptr e) {
  if (is_operation_aborted(e)) {
    fail(JoinError{JoinError::Kind::Cancelled, {}});
    return;
  }
  std::string message;
  try {
    std::rethrow_exception(e);
  } catch (const Panic& p) {
    message = p.message();
  } catch (const std::exception& ex) {
    message = ex.what();
  } catch (...) {
    message = "unknown exception";
  }
  fail(JoinError{JoinError::Kind::Panicked, std::move(message)});
}

void JoinStateBase::abort() {
  abort_requested_.store(true, std::memory_order_release);
  if (!strand || finished()) return;
  asio::dispatch(strand, [self = shared_from_this()] {
    if (!self->completed.load(std::memory_order_acquire)) {
      self->signal.emit(asio::cancellation_type::terminal);
    }
  });
}

std::expected<void, JoinError> JoinStateBase::wait_blocking(bool unchecked) {
  if (!unchecked && Runtime::current() != nullptr) {
    return std::unexpected(
        JoinError{JoinError::Kind::Refused, "blocking join on a thread that belongs to a runtime"});
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return published_; });
  return {};
}

Task<void> JoinStateBase::wait_async() {
  co_await detail::wait(joiners_, std::make_shared<JoinWaitNode>(this));
}

namespace {
// The timer side of finishes_within: true when the limit passed. Cancelled because the task won,
// it ends without raising, as most calls finish in time and an exception per call is costly.
Task<bool> limit_passes(std::chrono::nanoseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}
}  // namespace

Task<bool> finishes_within(std::chrono::nanoseconds limit, Task<void> task) {
  using namespace asio::experimental::awaitable_operators;
  auto winner = co_await (std::move(task) || limit_passes(limit));
  if (winner.index() == 0) co_return true;
  if (std::get<1>(winner)) co_return false;
  // The timer was cancelled before the task finished: the caller itself is being cancelled.
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace detail

struct Runtime::Impl {
  explicit Impl(Options o)
      : options(std::move(o)),
        workers_wanted(options.worker_threads ? options.worker_threads
                                              : std::max(1u, std::thread::hardware_concurrency())),
        ctx(std::make_shared<Context>(static_cast<int>(workers_wanted))),
        work(asio::make_work_guard(*ctx)),
        registry(std::make_shared<TaskRegistry>()) {}

  void blocking_thread_main(Runtime* rt);
  void run_spinning_worker();
  void run_handed_over(std::deque<HandOff::Job>& jobs);
  void reap_exited_locked();

  Options options;
  size_t workers_wanted;
  // Shared with the join states of its tasks (see JoinStateBase::context).
  std::shared_ptr<Context> ctx;
  // The same, typeless, for current_runtime_context().
  std::shared_ptr<void> ctx_keepalive = ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> workers;
  std::shared_ptr<TaskRegistry> registry;
  // The spin of block_on_inline callers before they park: up to about one round trip between
  // processes on a host, the wait the call path was built for.
  SpinWindow inline_spin{std::chrono::microseconds(5), std::chrono::microseconds(200)};
  // The first worker's spin for new work before it blocks, when there are other workers to run
  // the timers, the I/O and the posts it does not watch.
  SpinWindow worker_spin{std::chrono::microseconds(5), std::chrono::microseconds(200)};

  std::mutex shutdown_mu;
  bool shut_down = false;

  // The blocking pool: threads start on demand up to max_blocking_threads and leave after
  // being idle for a while.
  std::mutex blk_mu;
  std::condition_variable blk_cv;
  std::deque<std::move_only_function<void()>> blk_jobs;
  std::list<std::thread> blk_threads;
  std::vector<std::thread::id> blk_exited;
  size_t blk_idle = 0;
  bool blk_stopping = false;
  static constexpr auto kBlockingKeepAlive = std::chrono::seconds(10);
};

void Runtime::Impl::reap_exited_locked() {
  for (auto id : blk_exited) {
    for (auto it = blk_threads.begin(); it != blk_threads.end(); ++it) {
      if (it->get_id() == id) {
        it->join();
        blk_threads.erase(it);
        break;
      }
    }
  }
  blk_exited.clear();
}

void Runtime::Impl::blocking_thread_main(Runtime* rt) {
  set_thread_name(options.name + "-blk");
  tl_current = rt;
  tl_owner = this;
  tl_owner_context = ctx.get();
  tl_context = &ctx_keepalive;
  std::unique_lock lock(blk_mu);
  for (;;) {
    if (blk_jobs.empty()) {
      if (blk_stopping) break;
      ++blk_idle;
      bool woke = blk_cv.wait_for(lock, kBlockingKeepAlive,
                                  [&] { return !blk_jobs.empty() || blk_stopping; });
      --blk_idle;
      if (!woke) break;
      continue;
    }
    auto job = std::move(blk_jobs.front());
    blk_jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
  if (!blk_stopping) blk_exited.push_back(std::this_thread::get_id());
}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

std::shared_ptr<Runtime> Runtime::create(Options options) {
  std::shared_ptr<Runtime> rt(new Runtime(std::move(options)));
  Impl* impl = rt->impl_.get();
  Runtime* raw = rt.get();
  for (size_t i = 0; i < impl->workers_wanted; ++i) {
    const bool spins = i == 0 && impl->workers_wanted > 1;
    impl->workers.emplace_back([impl, raw, spins] {
      set_thread_name(impl->options.name);
      tl_current = raw;
      tl_owner = impl;
      tl_owner_context = impl->ctx.get();
      tl_context = &impl->ctx_keepalive;
      for (;;) {
        try {
          if (spins) {
            impl->run_spinning_worker();
          } else {
            impl->ctx->run();
          }
          return;
        } catch (const std::exception& e) {
          report_thrown(impl->options.name, e);
        }
      }
    });
  }
  return rt;
}

Runtime::~Runtime() { shutdown(); }

std::shared_ptr<void> detail::current_runtime_context() { return tl_context ? *tl_context : nullptr; }

bool detail::resumes_through(const std::shared_ptr<void>& context) noexcept {
  return context && context.get() == tl_owner_context;
}

bool detail::runs_handed_over_work() noexcept { return HandOff::running_any(); }

detail::ForeignPost::ForeignPost(const std::shared_ptr<void>& context, bool into_context) noexcept {
  if (!into_context || !context || context.get() == tl_owner_context) return;
  auto* ctx = static_cast<Context*>(context.get());
  if (ctx->enter_post()) {
    counted_ = ctx;
  } else {
    open_ = false;
  }
}

detail::ForeignPost::~ForeignPost() {
  if (counted_ == nullptr) return;
  auto* ctx = static_cast<Context*>(counted_);
  ctx->note_posted();
  ctx->leave_post();
}

asio::any_io_executor Runtime::executor() const { return impl_->ctx->get_executor(); }
size_t Runtime::num_workers() const noexcept { return impl_->workers_wanted; }
const std::string& Runtime::name() const noexcept { return impl_->options.name; }
Runtime* Runtime::current() noexcept { return tl_current; }

Runtime::EnterGuard::EnterGuard(Runtime* rt) noexcept : previous_(tl_current) { tl_current = rt; }
Runtime::EnterGuard::~EnterGuard() { tl_current = previous_; }

bool Runtime::register_task(detail::JoinStateBase& state) {
  {
    // Under the lock, so that a concurrent shutdown either refuses the task or sees it live.
    std::lock_guard lock(impl_->registry->mu);
    if (!impl_->registry->closed) {
      impl_->registry->live.insert(&state);
      return true;
    }
  }
  state.fail(JoinError{JoinError::Kind::Cancelled, "runtime shut down"});
  return false;
}

void Runtime::launch(std::shared_ptr<detail::JoinStateBase> state, Task<void> body) {
  state->context = impl_->ctx;
  state->strand = asio::make_strand(HandOffExecutor(impl_->ctx->get_executor()));
  if (!register_task(*state)) return;
  // Outside the lock: co_spawn may run the task's first step inline (an idle strand dispatched
  // from a worker thread), and that step may spawn in turn. A shutdown racing this point drops
  // the queued start, which reports Cancelled.
  auto slot = state->signal.slot();
  auto strand = state->strand;
  asio::co_spawn(
      strand, std::move(body),
      asio::bind_cancellation_slot(slot, TaskCompletion(std::move(state), impl_->registry)));
  impl_->ctx->note_posted();
}

void Runtime::run_inline(std::shared_ptr<detail::JoinStateBase> state, Task<void> body) {
  auto loop = std::make_shared<InlineLoop>(impl_->ctx);
  state->context = impl_->ctx;
  // The task's own executor is its strand: the shutdown's abort reaches it through the loop.
  state->strand = InlineExecutor(loop);
  if (!register_task(*state)) return;
  const EnterGuard entered(this);
  const auto* previous_context = std::exchange(tl_context, &impl_->ctx_keepalive);
  auto slot = state->signal.slot();
  auto executor = state->strand;
  asio::co_spawn(executor, std::move(body),
                 asio::bind_cancellation_slot(
                     slot, InlineCompletion(TaskCompletion(std::move(state), impl_->registry), loop)));
  loop->run(impl_->options.name, impl_->inline_spin);
  tl_context = previous_context;
}

// Runs what is handed over or ready as soon as it shows; after a window without any, blocks for the
// next handler like the other workers and learns from how long that took.
void Runtime::Impl::run_spinning_worker() {
  while (!ctx->stopped()) {
    const auto began = SpinWindow::Clock::now();
    const std::uint64_t seen = ctx->posted();
    ctx->hand_off.open();
    const bool caught =
        worker_spin.spin(began, [&] { return ctx->posted() != seen || ctx->hand_off.has_work(); });
    // The continuations the jobs defer come back to this thread: spin again, which finds them at
    // once. Before that, what waits in asio's queue gets its turn, as it would between handlers
    // there.
    if (auto jobs = ctx->hand_off.close(); !jobs.empty()) {
      run_handed_over(jobs);
      if (ctx->posted() != seen || ctx->hand_off.has_work()) ctx->poll();
      continue;
    }
    if (caught) {
      ctx->poll();
      continue;
    }
    if (ctx->run_one() == 0) break;
    worker_spin.parked(began);
    ctx->poll();
  }
  // Left by the last jobs run: the io_context's shutdown destroys them with its own.
  for (auto& job : ctx->hand_off.close()) asio::post(*ctx, std::move(job));
}

void Runtime::Impl::run_handed_over(std::deque<HandOff::Job>& jobs) {
  const HandOff::Running running(ctx->hand_off);
  for (auto& job : jobs) {
    // A stopped io_context runs nothing more; its shutdown destroys the job with the rest.
    if (ctx->stopped()) {
      asio::post(*ctx, std::move(job));
      continue;
    }
    try {
      job();
    } catch (const std::exception& e) {
      report_thrown(options.name, e);
    }
  }
}

void Runtime::submit_blocking(std::move_only_function<void()> job) {
  Impl& impl = *impl_;
  std::lock_guard lock(impl.blk_mu);
  if (impl.blk_stopping) return;  // dropping the job reports Cancelled
  impl.reap_exited_locked();
  impl.blk_jobs.push_back(std::move(job));
  if (impl.blk_idle >= impl.blk_jobs.size()) {
    impl.blk_cv.notify_one();
  } else if (impl.blk_threads.size() - impl.blk_exited.size() < impl.options.max_blocking_threads) {
    impl.blk_threads.emplace_back([&impl, this] { impl.blocking_thread_main(this); });
  }
}

void Runtime::shutdown() {
  Impl& impl = *impl_;
  if (tl_owner == &impl) panic("Runtime::shutdown called from one of the runtime's own threads");
  std::lock_guard shutdown_lock(impl.shutdown_mu);
  if (impl.shut_down) return;
  impl.shut_down = true;

  // Abort the live tasks and wait until every abort reached its task's strand, so that tasks
  // parked on a primitive are withdrawn from it.
  std::vector<std::shared_ptr<detail::JoinStateBase>> live;
  {
    std::lock_guard lock(impl.registry->mu);
    impl.registry->closed = true;
    live.reserve(impl.registry->live.size());
    for (auto* s : impl.registry->live) live.push_back(s->shared_from_this());
  }
  std::mutex mu;
  std::condition_variable cv;
  size_t pending = live.size();
  for (auto& state : live) {
    asio::post(state->strand, [&, state] {
      if (!state->completed.load(std::memory_order_acquire)) {
        state->signal.emit(asio::cancellation_type::terminal);
      }
      std::lock_guard lock(mu);
      if (--pending == 0) cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return pending == 0; });
  }
  live.clear();

  impl.work.reset();
  impl.ctx->stop();
  for (auto& t : impl.workers) t.join();
  impl.workers.clear();

  std::deque<std::move_only_function<void()>> dropped;
  {
    std::unique_lock lock(impl.blk_mu);
    impl.blk_stopping = true;
    dropped.swap(impl.blk_jobs);
    impl.blk_cv.notify_all();
  }
  dropped.clear();
  for (auto& t : impl.blk_threads) t.join();
  impl.blk_threads.clear();

  // Destroys the handlers still queued: their tasks end as Cancelled.
  impl.ctx->shut_down();
}

Task<std::optional<std::monostate>> timeout(std::chrono::nanoseconds limit, Task<void> task) {
  const bool finished = co_await detail::finishes_within(limit, std::move(task));
  if (finished) co_return std::monostate{};
  co_return std::nullopt;
}

Task<void> sleep_for(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace varnok_framework
