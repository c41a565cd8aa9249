#include "varnok_util/log/writer.h"

#include "varnok_util/log/daily_file.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace varnok_util::log {

namespace detail {
struct WriterState {
  explicit WriterState(std::unique_ptr<LineSink> s, size_t cap) : sink(std::move(s)), capacity(cap) {}

  std::unique_ptr<LineSink> sink;  // used by the writer thread only
  const size_t capacity;
  std::mutex mutex;
  std::condition_variable wake;      // lines queued or stop requested
  std::condition_variable progress;  // lines written or thread exited
  std::deque<std::string> queue;
  uint64_t enqueued = 0;
  uint64_t written = 0;
  uint64_t dropped = 0;
  bool stop = false;
  bool exited = false;
};
}  // namespace detail

namespace {
void run_writer(const std::shared_ptr<detail::WriterState>& state) {
  std::deque<std::string> batch;
  std::unique_lock lock(state->mutex);
  while (true) {
    state->wake.wait(lock, [&] { return !state->queue.empty() || state->stop; });
    if (state->queue.empty()) break;
    batch.swap(state->queue);
    lock.unlock();
    for (const std::string& line : batch) state->sink->write_line(line);
    const size_t n = batch.size();
    batch.clear();
    lock.lock();
    state->written += n;
    state->progress.notify_all();
  }
  state->exited = true;
  state->progress.notify_all();
}
}  // namespace

std::pair<NonBlockingWriter, WriterGuard> NonBlockingWriter::start(std::unique_ptr<LineSink> sink,
                                                                   std::string thread_name,
                                                                   size_t capacity) {
  auto state = std::make_shared<detail::WriterState>(std::move(sink), capacity);
  std::thread thread([state, name = std::move(thread_name)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    run_writer(state);
  });
  return {NonBlockingWriter(state), WriterGuard(state, std::move(thread))};
}

bool NonBlockingWriter::push(std::string line) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stop || state_->enqueued - state_->written >= state_->capacity) {
      ++state_->dropped;
      return false;
    }
    state_->queue.push_back(std::move(line));
    ++state_->enqueued;
  }
  state_->wake.notify_one();
  return true;
}

bool NonBlockingWriter::flush(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  const uint64_t target = state_->enqueued;
  return state_->progress.wait_for(
      lock, timeout, [&] { return state_->written >= target || state_->exited; });
}

uint64_t NonBlockingWriter::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

WriterGuard::~WriterGuard() { release(); }

void WriterGuard::release() {
  if (!state_) return;
  bool exited;
  {
    std::unique_lock lock(state_->mutex);
    state_->stop = true;
    state_->wake.notify_one();
    exited = state_->progress.wait_for(lock, std::chrono::seconds(1), [&] { return state_->exited; });
  }
  // A sink stuck in a write must not hold up the caller (often the process exit).
  if (exited) {
    thread_.join();
  } else {
    thread_.detach();
  }
  state_.reset();
}

namespace {
class FdSink final : public LineSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void write_line(std::string_view line) override {
    while (!line.empty()) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

class FileSink final : public LineSink {
 public:
  explicit FileSink(std::unique_ptr<DailyShardedFileWriter> file) : file_(std::move(file)) {}
  void write_line(std::string_view line) override {
    while (!line.empty()) {
      auto n = file_->write(line);
      if (!n || *n == 0) return;
      line.remove_prefix(*n);
    }
  }

 private:
  std::unique_ptr<DailyShardedFileWriter> file_;
};
}  // namespace

std::unique_ptr<LineSink> make_fd_sink(int fd) { return std::make_unique<FdSink>(fd); }

std::unique_ptr<LineSink> make_file_sink(std::unique_ptr<DailyShardedFileWriter> file) {
  return std::make_unique<FileSink>(std::move(file));
}

}  // namespace varnok_util::log
