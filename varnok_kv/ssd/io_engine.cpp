#include "varnok_kv/ssd/io_engine.h"

#include <liburing.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "varnok_kv/ssd/ssd_common.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::kv_ssd_storage {

using varnok_util::IoError;

namespace {

constexpr std::string_view kLogTarget = "varnok_kv::kv_ssd_storage";

bool is_read(UringOp op) { return op == UringOp::Read || op == UringOp::Readv; }

IoError invalid_input(std::string text) { return IoError::of(std::errc::invalid_argument, std::move(text)); }
IoError other_error(std::string text) { return IoError::of(std::errc::io_error, std::move(text)); }
IoError os_error(int err) { return IoError::from_errno(err, std::system_category().message(err)); }

std::expected<void, IoError> check_aligned(std::string_view what, std::uint64_t value) {
  if (value % kSsdIoAlign == 0) return {};
  return std::unexpected(invalid_input(fmt::format("O_DIRECT {} {:#x} is not {}-byte aligned", what, value, kSsdIoAlign)));
}

// One request on its way to the kernel.
struct IoCtx {
  UringOp op;
  void* buffer = nullptr;  // single-buffer requests
  std::uint64_t len = 0;
  std::vector<iovec> iovecs;  // vectored requests: the engine's own copy
  std::uint64_t offset = 0;
  int fd = -1;
  varnok_framework::OneshotSender<IoResult> reply{nullptr};
  std::shared_ptr<const void> keep_alive;
};
using CtxPtr = std::unique_ptr<IoCtx>;

// The read and write queues of one ring thread (or of the whole pool), each bounded to `cap`.
struct Channel {
  explicit Channel(std::size_t capacity) : cap(capacity) {}
  std::mutex mu;
  std::condition_variable items;
  std::condition_variable room;
  std::deque<CtxPtr> reads;
  std::deque<CtxPtr> writes;
  const std::size_t cap;
  bool senders_closed = false;
  bool receiver_gone = false;

  std::expected<void, IoError> send(CtxPtr ctx) {
    std::unique_lock lock(mu);
    auto& q = is_read(ctx->op) ? reads : writes;
    room.wait(lock, [&] { return receiver_gone || q.size() < cap; });
    if (receiver_gone) {
      return std::unexpected(IoError::of(std::errc::broken_pipe, "io_uring send failed: sending on a disconnected channel"));
    }
    q.push_back(std::move(ctx));
    items.notify_one();
    return {};
  }

  // Under the lock: one request, reads first when `prefer_read`.
  CtxPtr pop_locked(bool prefer_read) {
    auto& first = prefer_read ? reads : writes;
    auto& second = prefer_read ? writes : reads;
    auto& q = !first.empty() ? first : second;
    if (q.empty()) return nullptr;
    CtxPtr ctx = std::move(q.front());
    q.pop_front();
    room.notify_all();
    return ctx;
  }

  void close_senders() {
    std::lock_guard lock(mu);
    senders_closed = true;
    items.notify_all();
    room.notify_all();
  }
};

void answer(IoCtx& ctx, IoResult result) { ctx.reply.send(std::move(result)); }

void set_thread_name(const std::string& name) { ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str()); }

// One ring thread: takes requests while fewer than `max_in_flight` run (reads first while reads
// in flight are at most `read_ratio` times the writes), submits them with one enter call that
// also waits for the first completion, drains every completion, and repeats.
class UringShard {
 public:
  UringShard(Channel& ch, io_uring ring, std::uint64_t max_in_flight, std::uint64_t read_ratio)
      : ch_(ch), ring_(ring), max_in_flight_(max_in_flight), read_ratio_(read_ratio) {}

  void run() {
    for (;;) {
      while (reads_ + writes_ < max_in_flight_) {
        std::uint64_t product;
        const bool prefer_read = __builtin_mul_overflow(read_ratio_, writes_, &product) || reads_ <= product;
        CtxPtr ctx;
        {
          std::lock_guard lock(ch_.mu);
          ctx = ch_.pop_locked(prefer_read);
        }
        if (!ctx) break;
        submit_ctx(std::move(ctx));
      }
      if (reads_ + writes_ == 0) {
        std::unique_lock lock(ch_.mu);
        ch_.items.wait(lock, [&] { return !ch_.reads.empty() || !ch_.writes.empty() || ch_.senders_closed; });
        if (ch_.reads.empty() && ch_.writes.empty()) {
          ch_.receiver_gone = true;
          break;
        }
        continue;
      }
      const int r = ::io_uring_submit_and_wait(&ring_, 1);
      if (r >= 0 || r == -EBUSY || r == -EINTR) {
        drain_completions();
        continue;
      }
      fail_all(-r);
      return;
    }
    ::io_uring_queue_exit(&ring_);
  }

 private:
  void submit_ctx(CtxPtr ctx) {
    if ((ctx->op == UringOp::Read || ctx->op == UringOp::Write) && ctx->buffer == nullptr) {
      answer(*ctx, std::unexpected(other_error(ctx->op == UringOp::Read ? "single-buffer read missing buffer pointer"
                                                                         : "single-buffer write missing buffer pointer")));
      return;
    }
    std::uint64_t token = next_token_ == 0 ? 1 : next_token_;
    while (pending_.contains(token)) token = token == std::numeric_limits<std::uint64_t>::max() ? 1 : token + 1;
    next_token_ = token + 1;
    io_uring_sqe* sqe = ::io_uring_get_sqe(&ring_);
    if (sqe == nullptr) {
      answer(*ctx, std::unexpected(other_error("submission queue full")));
      return;
    }
    const auto off = static_cast<__u64>(ctx->offset);
    switch (ctx->op) {
      case UringOp::Read:
        ::io_uring_prep_read(sqe, ctx->fd, ctx->buffer, static_cast<unsigned>(ctx->len), off);
        break;
      case UringOp::Write:
        ::io_uring_prep_write(sqe, ctx->fd, ctx->buffer, static_cast<unsigned>(ctx->len), off);
        break;
      case UringOp::Readv:
        ::io_uring_prep_readv(sqe, ctx->fd, ctx->iovecs.data(), static_cast<unsigned>(ctx->iovecs.size()), off);
        break;
      case UringOp::Writev:
        ::io_uring_prep_writev(sqe, ctx->fd, ctx->iovecs.data(), static_cast<unsigned>(ctx->iovecs.size()), off);
        break;
    }
    sqe->user_data = token;
    (is_read(ctx->op) ? reads_ : writes_) += 1;
    pending_.emplace(token, std::move(ctx));
  }

  void drain_completions() {
    io_uring_cqe* cqe = nullptr;
    unsigned head;
    unsigned seen = 0;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      ++seen;
      const std::uint64_t token = cqe->user_data;
      if (token == 0) continue;
      auto it = pending_.find(token);
      if (it == pending_.end()) {
        VARNOK_WARN(kLogTarget, "Ignoring io_uring completion with unknown token {}", token);
        continue;
      }
      CtxPtr ctx = std::move(it->second);
      pending_.erase(it);
      auto& counter = is_read(ctx->op) ? reads_ : writes_;
      if (counter > 0) --counter;
      if (cqe->res >= 0) {
        answer(*ctx, static_cast<std::uint64_t>(cqe->res));
      } else {
        answer(*ctx, std::unexpected(os_error(-cqe->res)));
      }
    }
    ::io_uring_cq_advance(&ring_, seen);
  }

  void fail_all(int err) {
    const std::string text = fmt::format("io_uring submit failed: {}", std::system_category().message(err));
    ::io_uring_queue_exit(&ring_);
    for (auto& [token, ctx] : pending_) answer(*ctx, std::unexpected(IoError::from_errno(err, text)));
    pending_.clear();
    std::deque<CtxPtr> dropped_reads, dropped_writes;
    {
      std::lock_guard lock(ch_.mu);
      ch_.receiver_gone = true;
      dropped_reads.swap(ch_.reads);
      dropped_writes.swap(ch_.writes);
      ch_.room.notify_all();
    }
  }

  Channel& ch_;
  io_uring ring_;
  const std::uint64_t max_in_flight_;
  const std::uint64_t read_ratio_;
  std::unordered_map<std::uint64_t, CtxPtr> pending_;
  std::uint64_t next_token_ = 1;
  std::uint64_t reads_ = 0;
  std::uint64_t writes_ = 0;
};

// One thread of the fallback pool: takes the next request (reads first, but every third request
// is a write when both wait) and runs it with one positional system call.
void run_pool_thread(Channel& ch) {
  unsigned taken_reads = 0;
  for (;;) {
    CtxPtr ctx;
    {
      std::unique_lock lock(ch.mu);
      ch.items.wait(lock, [&] { return !ch.reads.empty() || !ch.writes.empty() || ch.senders_closed; });
      ctx = ch.pop_locked(taken_reads < 2);
      if (!ctx) return;
    }
    taken_reads = is_read(ctx->op) ? taken_reads + 1 : 0;
    const auto off = static_cast<off_t>(ctx->offset);
    const int n_iov = static_cast<int>(ctx->iovecs.size());
    ssize_t r = -1;
    switch (ctx->op) {
      case UringOp::Read:
        r = ::pread(ctx->fd, ctx->buffer, ctx->len, off);
        break;
      case UringOp::Write:
        r = ::pwrite(ctx->fd, ctx->buffer, ctx->len, off);
        break;
      case UringOp::Readv:
        r = ::preadv(ctx->fd, ctx->iovecs.data(), n_iov, off);
        break;
      case UringOp::Writev:
        r = ::pwritev(ctx->fd, ctx->iovecs.data(), n_iov, off);
        break;
    }
    if (r >= 0) {
      answer(*ctx, static_cast<std::uint64_t>(r));
    } else {
      answer(*ctx, std::unexpected(os_error(errno)));
    }
  }
}

}  // namespace

ShardFile::~ShardFile() {
  if (fd_ >= 0) ::close(fd_);
}

struct UringIoEngine::Impl {
  std::vector<ShardFile> files;
  std::unordered_map<std::uint32_t, int> fds;
  std::vector<std::unique_ptr<Channel>> channels;  // one per ring thread, or one for the pool
  std::vector<std::thread> threads;
  KvSsdUringMode mode = KvSsdUringMode::SingleBuffer;
  bool uring = true;

  void stop() {
    for (auto& ch : channels) ch->close_senders();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
  }
};

std::expected<std::shared_ptr<UringIoEngine>, IoError> UringIoEngine::new_multi(std::vector<ShardFile> files,
                                                                                 Options options) {
  if (options.threads == 0) return std::unexpected(invalid_input("threads must be > 0"));
  if (files.empty()) return std::unexpected(invalid_input("at least one fd is required"));
  auto impl = std::make_unique<Impl>();
  impl->mode = options.mode;
  for (const auto& f : files) impl->fds.emplace(f.shard_id(), f.fd());
  impl->files = std::move(files);
  const std::size_t cap = 2 * std::size_t{options.queue_depth};

  std::vector<io_uring> rings;
  std::string uring_failure;
  if (options.kind != SsdIoEngineKind::ThreadPool) {
    for (std::size_t i = 0; i < options.threads; ++i) {
      io_uring ring{};
      if (const int r = ::io_uring_queue_init(options.queue_depth, &ring, 0); r < 0) {
        for (auto& made : rings) ::io_uring_queue_exit(&made);
        rings.clear();
        if (options.kind == SsdIoEngineKind::Uring) return std::unexpected(os_error(-r));
        uring_failure = std::system_category().message(-r);
        break;
      }
      rings.push_back(ring);
    }
  }
  impl->uring = !rings.empty();
  try {
    if (impl->uring) {
      for (std::size_t i = 0; i < rings.size(); ++i) {
        impl->channels.push_back(std::make_unique<Channel>(cap));
        Channel& ch = *impl->channels.back();
        io_uring ring = rings[i];
        rings[i] = io_uring{};
        impl->threads.emplace_back([&ch, ring, i, depth = options.queue_depth] {
          set_thread_name(fmt::format("varnok-kv-ssd-uring-{}", i));
          UringShard(ch, ring, depth, 2).run();
        });
      }
      VARNOK_INFO(kLogTarget, "kv ssd io engine: io_uring, {} rings of queue depth {}", options.threads,
                  options.queue_depth);
    } else {
      const std::size_t n = std::max<std::size_t>(options.pool_threads, 1);
      impl->channels.push_back(std::make_unique<Channel>(cap));
      Channel& ch = *impl->channels.back();
      for (std::size_t i = 0; i < n; ++i) {
        impl->threads.emplace_back([&ch, i] {
          set_thread_name(fmt::format("varnok-kv-ssd-pool-{}", i));
          run_pool_thread(ch);
        });
      }
      if (uring_failure.empty()) {
        VARNOK_INFO(kLogTarget, "kv ssd io engine: thread pool of {} threads (pread/pwrite)", n);
      } else {
        VARNOK_WARN(kLogTarget, "kv ssd io engine: thread pool of {} threads (pread/pwrite); io_uring unavailable: {}",
                    n, uring_failure);
      }
    }
  } catch (const std::system_error& e) {
    for (auto& r : rings) {
      if (r.ring_fd > 0) ::io_uring_queue_exit(&r);
    }
    impl->stop();
    return std::unexpected(IoError{e.code(), e.what()});
  }
  return std::shared_ptr<UringIoEngine>(new UringIoEngine(std::move(impl)));
}

UringIoEngine::UringIoEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UringIoEngine::~UringIoEngine() { impl_->stop(); }

bool UringIoEngine::uses_uring() const noexcept { return impl_->uring; }

std::string_view UringIoEngine::engine_name() const noexcept { return impl_->uring ? "io_uring" : "thread pool"; }

std::expected<int, IoError> UringIoEngine::fd(std::uint32_t shard_id) const {
  auto it = impl_->fds.find(shard_id);
  if (it == impl_->fds.end()) return std::unexpected(invalid_input(fmt::format("invalid SSD shard id {}", shard_id)));
  return it->second;
}

namespace {
std::expected<IoReceiver, IoError> send_ctx(UringIoEngine::Impl& impl, std::uint32_t shard_id, CtxPtr ctx) {
  auto [tx, rx] = varnok_framework::oneshot<IoResult>();
  auto it = impl.fds.find(shard_id);
  if (it == impl.fds.end()) return std::unexpected(invalid_input(fmt::format("invalid SSD shard id {}", shard_id)));
  ctx->fd = it->second;
  ctx->reply = std::move(tx);
  Channel& ch = *impl.channels[impl.uring ? shard_id % impl.channels.size() : 0];
  if (auto sent = ch.send(std::move(ctx)); !sent) return std::unexpected(std::move(sent).error());
  return std::move(rx);
}
}  // namespace

std::expected<IoReceiver, IoError> UringIoEngine::submit_buffer(UringOp op, std::uint32_t shard_id, void* addr,
                                                                std::uint64_t len, std::uint64_t offset,
                                                                std::shared_ptr<const void> keep_alive) {
  if (auto ok = check_aligned("offset", offset); !ok) return std::unexpected(std::move(ok).error());
  if (auto ok = check_aligned("buffer address", reinterpret_cast<std::uintptr_t>(addr)); !ok) {
    return std::unexpected(std::move(ok).error());
  }
  if (auto ok = check_aligned("iovec length", len); !ok) return std::unexpected(std::move(ok).error());
  auto ctx = std::make_unique<IoCtx>();
  ctx->op = op;
  ctx->buffer = addr;
  ctx->len = len;
  ctx->offset = offset;
  ctx->keep_alive = std::move(keep_alive);
  return send_ctx(*impl_, shard_id, std::move(ctx));
}

std::expected<IoReceiver, IoError> UringIoEngine::submit_iovecs(UringOp op, std::uint32_t shard_id,
                                                                std::vector<iovec> iovecs, std::uint64_t offset,
                                                                std::shared_ptr<const void> keep_alive) {
  if (iovecs.empty()) return std::unexpected(invalid_input("readv/writev requires at least one iovec"));
  if (auto ok = check_aligned("offset", offset); !ok) return std::unexpected(std::move(ok).error());
  for (const auto& v : iovecs) {
    if (auto ok = check_aligned("buffer address", reinterpret_cast<std::uintptr_t>(v.iov_base)); !ok) {
      return std::unexpected(std::move(ok).error());
    }
    if (auto ok = check_aligned("iovec length", v.iov_len); !ok) return std::unexpected(std::move(ok).error());
  }
  auto ctx = std::make_unique<IoCtx>();
  ctx->op = op;
  ctx->iovecs = std::move(iovecs);
  ctx->offset = offset;
  ctx->keep_alive = std::move(keep_alive);
  return send_ctx(*impl_, shard_id, std::move(ctx));
}

std::expected<IoReceiver, IoError> UringIoEngine::read_at_async(std::uint32_t shard_id, void* addr, std::uint64_t len,
                                                                std::uint64_t offset,
                                                                std::shared_ptr<const void> keep_alive) {
  if (impl_->mode == KvSsdUringMode::Iovec) {
    return submit_iovecs(UringOp::Readv, shard_id, {iovec{addr, len}}, offset, std::move(keep_alive));
  }
  return submit_buffer(UringOp::Read, shard_id, addr, len, offset, std::move(keep_alive));
}

std::expected<IoReceiver, IoError> UringIoEngine::write_at_async(std::uint32_t shard_id, const void* addr,
                                                                 std::uint64_t len, std::uint64_t offset,
                                                                 std::shared_ptr<const void> keep_alive) {
  // The kernel only reads from a write's buffer.
  void* buf = const_cast<void*>(addr);
  if (impl_->mode == KvSsdUringMode::Iovec) {
    return submit_iovecs(UringOp::Writev, shard_id, {iovec{buf, len}}, offset, std::move(keep_alive));
  }
  return submit_buffer(UringOp::Write, shard_id, buf, len, offset, std::move(keep_alive));
}

}  // namespace varnok_kv::kv_ssd_storage
