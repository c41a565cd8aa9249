// The direct-I/O engine of one SSD device: dedicated OS threads carry out positional reads and
// writes on the device's shard files for the store's async tasks. Requests reach a thread over a
// bounded queue and come back through a one-shot channel, so no async task waits inside a system
// call. Normally each thread owns one io_uring ring ("varnok-kv-ssd-uring-<i>"); where no ring can
// be set up (an old kernel, a sandbox that forbids it) a small pool of threads runs
// pread/pwrite instead, with the same alignment rules and answers.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "varnok_framework/channel.h"
#include "varnok_kv/config/ssd_settings.h"
#include "varnok_util/io_error.h"

namespace varnok_kv::kv_ssd_storage {

using varnok_kv::config::KvSsdUringMode;
// Which engine runs the I/O; Auto takes io_uring when a ring can be set up.
enum class SsdIoEngineKind { Auto, Uring, ThreadPool };

enum class UringOp { Read, Write, Readv, Writev };

// A byte count the kernel reported (possibly short), or the failure.
using IoResult = std::expected<std::uint64_t, varnok_util::IoError>;
using IoReceiver = varnok_framework::OneshotReceiver<IoResult>;

// An open shard file; closes its descriptor when it goes.
class ShardFile {
 public:
  ShardFile(std::uint32_t shard_id, int fd) noexcept : shard_id_(shard_id), fd_(fd) {}
  ShardFile(ShardFile&& o) noexcept : shard_id_(o.shard_id_), fd_(std::exchange(o.fd_, -1)) {}
  ShardFile& operator=(ShardFile&&) = delete;
  ShardFile(const ShardFile&) = delete;
  ~ShardFile();
  std::uint32_t shard_id() const noexcept { return shard_id_; }
  int fd() const noexcept { return fd_; }

 private:
  std::uint32_t shard_id_;
  int fd_;
};

class UringIoEngine {
 public:
  struct Options {
    std::size_t threads = 16;
    unsigned queue_depth = 128;
    KvSsdUringMode mode = KvSsdUringMode::SingleBuffer;
    SsdIoEngineKind kind = SsdIoEngineKind::Auto;
    std::size_t pool_threads = 4;  // the fallback's threads
  };

  // Starts the threads; the files belong to the engine from here on.
  static std::expected<std::shared_ptr<UringIoEngine>, varnok_util::IoError> new_multi(std::vector<ShardFile> files,
                                                                                       Options options);
  // Closes the queues, lets every thread finish what was queued and in flight, joins them and
  // closes the files. Blocks: release the last handle off the async worker threads.
  ~UringIoEngine();
  UringIoEngine(const UringIoEngine&) = delete;
  UringIoEngine& operator=(const UringIoEngine&) = delete;

  // The memory of a request must stay valid until its receiver yields or closes; `keep_alive`
  // is released only then (after the kernel is done with the memory), whatever the caller does.
  std::expected<IoReceiver, varnok_util::IoError> read_at_async(std::uint32_t shard_id, void* addr, std::uint64_t len,
                                                                std::uint64_t offset,
                                                                std::shared_ptr<const void> keep_alive = {});
  std::expected<IoReceiver, varnok_util::IoError> write_at_async(std::uint32_t shard_id, const void* addr,
                                                                 std::uint64_t len, std::uint64_t offset,
                                                                 std::shared_ptr<const void> keep_alive = {});
  std::expected<IoReceiver, varnok_util::IoError> submit_buffer(UringOp op, std::uint32_t shard_id, void* addr,
                                                                std::uint64_t len, std::uint64_t offset,
                                                                std::shared_ptr<const void> keep_alive = {});
  std::expected<IoReceiver, varnok_util::IoError> submit_iovecs(UringOp op, std::uint32_t shard_id,
                                                                std::vector<iovec> iovecs, std::uint64_t offset,
                                                                std::shared_ptr<const void> keep_alive = {});
  std::expected<int, varnok_util::IoError> fd(std::uint32_t shard_id) const;

  bool uses_uring() const noexcept;
  // "io_uring" or "thread pool", for logs.
  std::string_view engine_name() const noexcept;

  struct Impl;

 private:
  explicit UringIoEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnok_kv::kv_ssd_storage
