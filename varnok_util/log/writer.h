// Non-blocking line writer: callers queue formatted lines, one background thread hands them to a
// sink. The queue is bounded (lines queued or being written); when it is full, new lines are
// dropped and counted, never blocking the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace varnok_util::log {

inline constexpr size_t kWriterQueueCapacity = 128'000;

// Where the writer thread puts lines. Failures lose the line; they are not reported.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void write_line(std::string_view line) = 0;
};

namespace detail {
struct WriterState;
}

class WriterGuard;

// A cheap, copyable handle on a writer's queue; usable from any thread.
class NonBlockingWriter {
 public:
  // Starts the writer thread (named `thread_name`, at most 15 bytes). The guard keeps it running.
  static std::pair<NonBlockingWriter, WriterGuard> start(std::unique_ptr<LineSink> sink,
                                                         std::string thread_name,
                                                         size_t capacity = kWriterQueueCapacity);

  // Queues one line; false when it was dropped (queue full or writer stopped).
  bool push(std::string line) const;
  // Waits until the lines queued before this call are written; false on timeout.
  bool flush(std::chrono::milliseconds timeout) const;
  uint64_t dropped() const;

 private:
  explicit NonBlockingWriter(std::shared_ptr<detail::WriterState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::WriterState> state_;
};

// Owns the writer thread. Releasing it writes what is queued (waiting up to one second) and
// stops the thread; lines pushed afterwards are dropped.
class WriterGuard {
 public:
  WriterGuard() = default;
  WriterGuard(WriterGuard&&) noexcept = default;
  WriterGuard& operator=(WriterGuard&& other) noexcept;
  ~WriterGuard();

  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class NonBlockingWriter;
  WriterGuard(std::shared_ptr<detail::WriterState> state, std::thread thread)
      : state_(std::move(state)), thread_(std::move(thread)) {}
  void release();

  std::shared_ptr<detail::WriterState> state_;
  std::thread thread_;
};

// Sinks of the logging set-up.
std::unique_ptr<LineSink> make_fd_sink(int fd);  // e.g. standard output; the fd is not closed
class DailyShardedFileWriter;
std::unique_ptr<LineSink> make_file_sink(std::unique_ptr<DailyShardedFileWriter> file);

}  // namespace varnok_util::log
