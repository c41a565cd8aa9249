#include "varnok_kv/ssd/kv_ssd_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "varnok_framework/overloaded.h"
#include "varnok_framework/runtime.h"
#include "varnok_kv/ssd/kv_ssd_storage_hybrid.h"
#include "varnok_util/log/log.h"
#include "varnok_util/scoped_future_set.h"

namespace varnok_kv::kv_ssd_storage {

namespace fw = varnok_framework;
using namespace boost::asio::experimental::awaitable_operators;
using varnok_util::IoError;
using varnok_util::scoped_future_set::ScopedFutureSet;

namespace {

constexpr std::string_view kLogTarget = "varnok_kv::kv_ssd_storage";
constexpr std::size_t kMaxShardsPerDevice = 4;
constexpr std::size_t kEngineThreads = 16;
constexpr unsigned kEngineQueueDepth = 128;
constexpr std::size_t kWriteQueue = 8;
constexpr std::size_t kReadQueue = 16;
constexpr std::size_t kWritesInFlight = 2;
constexpr std::size_t kReadsInFlight = 16;
constexpr std::size_t kEvictionQueue = 1024;
// Eviction records a writer keeps while the eviction channel is full; past this the oldest are
// dropped (and counted in the log).
constexpr std::size_t kEvictionBacklogLimit = 65536;
constexpr std::uint64_t kReadAdmissionBytes = 536870912;
constexpr std::size_t kReadAdmissionOps = 256;

// The operations that hold the store's shutdown guard, by index.
constexpr std::array<std::string_view, 3> kOpNames = {"persist_from_addr", "load_into_addr", "load_into_addr_chunks"};
enum OpIndex : std::size_t { kPersist = 0, kLoad = 1, kLoadChunks = 2 };

using varnok_framework::Overloaded;

IoError other_io_error(std::string text) { return IoError::of(std::errc::io_error, std::move(text)); }
IoError errno_error(int err) { return IoError::from_errno(err, std::system_category().message(err)); }

KvError shutdown_error(std::string text) { return ApiError::SystemShutdown{std::move(text)}; }
KvError unknown_error(std::string text) { return ApiError::Unknown{std::move(text)}; }

}  // namespace

// ---- the pieces the loops and loads pass around ------------------------------------------------

using PersistReply = std::expected<KvSsdPersistGuard, KvError>;

struct WriteCommand {
  KvSsdKey key;
  AlignedBuffer buffer;
  std::size_t len;
  fw::OneshotSender<PersistReply> reply{nullptr};
};

struct ReadTarget {
  bool direct = false;     // true: straight into [addr, addr + len); false: a bounce buffer of len
  std::uint64_t addr = 0;
  std::uint64_t len = 0;
};

struct ReadOutput {
  std::shared_ptr<AlignedBuffer> buffered;  // empty for a direct read
};

struct SsdReadAdmission {
  SsdReadAdmission(std::uint64_t max_bytes_, std::size_t max_ops)
      : byte_permits(std::make_shared<fw::Semaphore>(max_bytes_)),
        op_permits(std::make_shared<fw::Semaphore>(max_ops)),
        max_bytes(max_bytes_) {
    if (max_bytes_ < 1 || max_bytes_ > 4294967295ULL || max_ops < 1) {
      fw::panic("kv ssd read admission limits out of range");
    }
  }
  struct Permit {
    fw::SemaphorePermit op;
    fw::SemaphorePermit bytes;
  };
  // One operation, then min(len, max_bytes) bytes, both in request order; never refused.
  fw::Task<Permit> acquire(std::uint64_t len) {
    auto op = co_await op_permits->acquire(1);
    if (!op) fw::panic("kv ssd read admission closed");
    auto bytes = co_await byte_permits->acquire(static_cast<std::size_t>(std::min(len, max_bytes)));
    if (!bytes) fw::panic("kv ssd read admission closed");
    co_return Permit{std::move(*op), std::move(*bytes)};
  }
  std::shared_ptr<fw::Semaphore> byte_permits;
  std::shared_ptr<fw::Semaphore> op_permits;
  std::uint64_t max_bytes;
};

struct ReadCommand {
  ReadTarget target;
  KvSsdKey key;
  std::uint32_t shard_id = 0;
  std::uint64_t start = 0;
  std::uint64_t file_offset = 0;
  std::optional<SsdReadPin> pin;
  std::optional<SsdReadAdmission::Permit> permit;
  RangeOwner owner;
  fw::OneshotSender<std::expected<ReadOutput, KvError>> reply{nullptr};
};

struct SsdDeviceRuntime {
  std::shared_ptr<UringIoEngine> engine;
  std::optional<fw::Sender<WriteCommand>> write_tx;
  std::optional<fw::Sender<ReadCommand>> read_tx;
  fw::JoinHandle<void> writer_task;
  fw::JoinHandle<void> reader_task;
};

struct SsdDeviceWorker {
  std::string root_dir;
  std::uint64_t device_id = 0;
  std::vector<std::uint32_t> shard_ids;
  std::uint64_t max_shard_capacity = 0;
  std::mutex mu;
  std::optional<SsdDeviceRuntime> runtime;
};

// Progress and outcome of the worker shutdown; guarded by the store's close mutex.
struct KvSsdStorage::CloseState {
  enum class Phase { NotStarted, Running, Finished } phase = Phase::NotStarted;
  fw::JoinHandle<std::expected<void, std::string>> task;
  std::expected<void, std::string> outcome;
};

// The admission guard of one operation, counted under its name for close's report.
struct KvSsdStorage::OpGuard {
  OpGuard(fw::ShutdownGuard g, std::atomic<std::size_t>* c) : guard(std::move(g)), counter(c) { ++*counter; }
  OpGuard(OpGuard&& o) noexcept : guard(std::move(o.guard)), counter(std::exchange(o.counter, nullptr)) {}
  OpGuard& operator=(OpGuard&&) = delete;
  ~OpGuard() {
    if (counter) --*counter;
  }
  fw::ShutdownGuard guard;
  std::atomic<std::size_t>* counter;
};

namespace {

// ---- construction helpers -----------------------------------------------------------------------

struct SsdDeviceRoot {
  std::string root_dir;
  std::uint64_t device_id;
  std::uint64_t capacity_bytes;
};

struct SsdShardSpec {
  std::uint32_t shard_id;
  std::size_t device_idx;
  std::uint64_t capacity_bytes;
};

std::expected<std::vector<SsdDeviceRoot>, KvError> deduplicate_device_roots(
    const std::vector<KvSsdStorageRootLimit>& roots, const SsdFileModes& modes) {
  std::vector<SsdDeviceRoot> out;
  std::set<std::uint64_t> seen;
  for (const auto& r : roots) {
    if (auto made = create_ssd_dirs(r.path, modes); !made) return std::unexpected(file_error(r.path, made.error()));
    struct stat st {};
    if (::stat(r.path.c_str(), &st) != 0) return std::unexpected(file_error(r.path, errno_error(errno)));
    const auto dev = static_cast<std::uint64_t>(st.st_dev);
    if (seen.insert(dev).second) out.push_back(SsdDeviceRoot{r.path, dev, r.limit_bytes});
  }
  return out;
}

std::vector<SsdShardSpec> build_shard_specs(const std::vector<SsdDeviceRoot>& devices) {
  std::vector<SsdShardSpec> specs;
  std::uint32_t next_id = 0;
  for (std::size_t d = 0; d < devices.size(); ++d) {
    const std::uint64_t c = devices[d].capacity_bytes;
    const std::uint64_t n = std::clamp<std::uint64_t>(c / kSsdIoAlign, 1, kMaxShardsPerDevice);
    const std::uint64_t shard_cap = (c / n) / kSsdIoAlign * kSsdIoAlign;
    for (std::uint64_t i = 0; i < n; ++i) specs.push_back(SsdShardSpec{next_id++, d, shard_cap});
  }
  return specs;
}

std::string shard_file_name(std::uint32_t shard_id) { return fmt::format("shard-{:06}.dat", shard_id); }

std::expected<std::vector<ShardFile>, KvError> open_cache_files(const std::vector<SsdDeviceRoot>& devices,
                                                                const std::vector<SsdShardSpec>& specs,
                                                                const SsdFileModes& modes) {
  std::vector<ShardFile> files;
  files.reserve(specs.size());
  for (const auto& spec : specs) {
    const std::filesystem::path dir = std::filesystem::path(devices[spec.device_idx].root_dir) / "shards";
    if (auto made = create_ssd_dirs(dir, modes); !made) return std::unexpected(file_error(dir.string(), made.error()));
    const std::filesystem::path path = dir / shard_file_name(spec.shard_id);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_DIRECT | O_CLOEXEC, modes.file);
    if (fd < 0) return std::unexpected(file_error(path.string(), errno_error(errno)));
    ShardFile file(spec.shard_id, fd);
    // A file left by an earlier run keeps its old mode and owner unless they are set here.
    if (::fchmod(fd, modes.file) != 0 ||
        (modes.group && ::fchown(fd, static_cast<uid_t>(-1), *modes.group) != 0) ||
        ::ftruncate(fd, static_cast<off_t>(spec.capacity_bytes)) != 0) {
      return std::unexpected(file_error(path.string(), errno_error(errno)));
    }
    files.push_back(std::move(file));
  }
  return files;
}

// ---- eviction publication -----------------------------------------------------------------------

// Publishes the evictions of a writer without ever making it wait: a list that does not fit in
// the eviction channel is kept and merged with the next one; past kEvictionBacklogLimit records the
// oldest are dropped and counted.
class EvictionPublisher {
 public:
  EvictionPublisher(fw::Sender<EvictionList> tx, fw::WatchReceiver<bool> shutdown)
      : tx_(std::move(tx)), shutdown_(std::move(shutdown)) {}

  void publish(EvictionList list) {
    if (list.empty() && backlog_.empty()) return;
    if (shutdown_.borrow()) {
      VARNOK_DEBUG(kLogTarget, "Skipping SSD eviction publication during storage shutdown");
      backlog_.clear();
      return;
    }
    if (backlog_.empty()) {
      backlog_ = std::move(list);
    } else {
      backlog_.insert(backlog_.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    }
    auto sent = tx_.try_send(std::move(backlog_));
    backlog_.clear();
    if (sent) return;
    auto& err = sent.error();
    if (err.kind == fw::TrySendError<EvictionList>::Kind::Closed) {
      VARNOK_WARN(kLogTarget, "SSD eviction receiver is closed; notification cannot be delivered: {}", "channel closed");
      return;
    }
    backlog_ = std::move(err.value);
    if (backlog_.size() > kEvictionBacklogLimit) {
      const std::size_t excess = backlog_.size() - kEvictionBacklogLimit;
      backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(excess));
      dropped_ += excess;
      VARNOK_WARN(kLogTarget, "SSD eviction channel is full; dropped {} eviction records ({} in total)", excess,
                  dropped_);
    }
  }

 private:
  fw::Sender<EvictionList> tx_;
  fw::WatchReceiver<bool> shutdown_;
  EvictionList backlog_;
  std::uint64_t dropped_ = 0;
};

// ---- the writer loop ----------------------------------------------------------------------------

struct WriteCompletion {
  std::expected<void, KvError> result;
  KvSsdKey key;
  fw::OneshotSender<PersistReply> reply{nullptr};
};

struct WriterLoop {
  std::shared_ptr<KvSsdStorageInner> inner;
  fw::Receiver<WriteCommand> rx;
  std::shared_ptr<UringIoEngine> engine;
  std::shared_ptr<WriteNotify> notify;
  std::vector<std::uint32_t> shard_ids;
  EvictionPublisher evictions;
  std::size_t max_in_flight;
};

// The outcome of a submitted request: its byte count when it is `want`, else the failure (the
// submission's, `dropped` when the engine let the request go unanswered, or "<short>: n != want").
fw::Task<IoResult> await_io(std::expected<IoReceiver, IoError> rx, std::uint64_t want, std::string_view dropped,
                            std::string_view short_text) {
  if (!rx) co_return std::unexpected(std::move(rx).error());
  auto got = co_await rx->recv();
  if (!got) co_return std::unexpected(other_io_error(std::string(dropped)));
  if (*got && **got != want) {
    co_return std::unexpected(other_io_error(fmt::format("{}: {} != {}", short_text, **got, want)));
  }
  co_return std::move(*got);
}

// The buffer goes to the engine with the request, so it stays allocated until the kernel is done
// with it even if this task is dropped first.
fw::Task<WriteCompletion> execute_write(std::shared_ptr<UringIoEngine> engine, KvSsdKey key, AlignedBuffer buffer,
                                        SsdEntryLocation loc, fw::OneshotSender<PersistReply> reply) {
  auto shared_buf = std::make_shared<AlignedBuffer>(std::move(buffer));
  const std::uint64_t want = shared_buf->len();
  void* data = shared_buf->data();
  auto rx = engine->write_at_async(loc.shard_id, data, want, loc.file_offset, std::move(shared_buf));
  IoResult res = co_await await_io(std::move(rx), want, "kv ssd write completion dropped", "short kv ssd write");
  WriteCompletion done;
  if (!res) done.result = std::unexpected(file_error_for_entry(key, loc.file_offset, res.error()));
  done.key = std::move(key);
  done.reply = std::move(reply);
  co_return done;
}

// Reserves space for the command under the ring mutex. With AlreadyPersisted, `guard` receives
// the pin taken on the existing entry (if one could be taken).
std::expected<SsdPreparedWrite, KvError> prepare_ssd_write(WriterLoop& w, const KvSsdKey& key, std::uint64_t len,
                                                           std::optional<SsdReadPin>& guard) {
  std::lock_guard lock(w.inner->mu);
  auto prepared = w.inner->ring.reserve(key, len, w.shard_ids);
  if (prepared) {
    if (auto* already = std::get_if<SsdAlreadyPersisted>(&*prepared); already && already->pinned) {
      guard.emplace(key, w.inner, w.notify);
    }
  }
  return prepared;
}

void finish_write_completion(WriterLoop& w, WriteCompletion done) {
  std::optional<SsdReadPin> pin;
  {
    std::lock_guard lock(w.inner->mu);
    if (w.inner->ring.complete_write(done.key, done.result.has_value())) pin.emplace(done.key, w.inner, w.notify);
  }
  w.notify->signal();
  if (!done.result) {
    done.reply.send(std::unexpected(std::move(done.result).error()));
  } else if (pin) {
    done.reply.send(KvSsdPersistGuard{std::move(pin)});
  } else {
    done.reply.send(std::unexpected(KvError(ApiError::KeyNotFound{done.key.key})));
  }
}

// One device's writer: places commands in the order they arrive (a Busy one is retried after every
// wake-up of the store's writer notifier and holds back the commands behind it), runs at most
// `max_in_flight` writes, and answers each caller when its write completes.
fw::Task<void> ssd_writer_loop(std::shared_ptr<WriterLoop> w) {
  ScopedFutureSet<WriteCompletion> in_flight;
  std::size_t running = 0;
  std::optional<WriteCommand> pending;
  bool channel_open = true;
  auto notify_rx = w->notify->subscribe();
  const std::size_t max_in_flight = std::max<std::size_t>(w->max_in_flight, 1);

  auto complete = [&](std::optional<WriteCompletion> done) {
    if (!done) return;
    --running;
    finish_write_completion(*w, std::move(*done));
  };

  for (;;) {
    while (running < max_in_flight && pending) {
      (void)notify_rx.borrow_and_update();
      WriteCommand cmd = std::move(*pending);
      pending.reset();
      std::optional<SsdReadPin> already_pin;
      auto prepared = prepare_ssd_write(*w, cmd.key, cmd.len, already_pin);
      if (!prepared) {
        cmd.reply.send(std::unexpected(std::move(prepared).error()));
        continue;
      }
      std::visit(Overloaded{
                     [&](SsdBusy&) { pending.emplace(std::move(cmd)); },
                     [&](SsdAlreadyPersisted&) {
                       if (already_pin) {
                         cmd.reply.send(KvSsdPersistGuard{std::move(already_pin)});
                       } else {
                         cmd.reply.send(std::unexpected(KvError(ApiError::KeyNotFound{cmd.key.key})));
                       }
                     },
                     [&](SsdWritePlace& place) {
                       w->evictions.publish(std::move(place.evictions));
                       in_flight.push(execute_write(w->engine, std::move(cmd.key), std::move(cmd.buffer), place.loc,
                                                    std::move(cmd.reply)));
                       ++running;
                     },
                 },
                 *prepared);
      if (pending) break;
    }
    if (!channel_open && !pending && running == 0) break;

    if (pending) {
      if (running > 0) {
        auto woke = co_await (in_flight.next() || notify_rx.changed());
        if (auto* done = std::get_if<std::optional<WriteCompletion>>(&woke)) complete(std::move(*done));
      } else {
        (void)co_await notify_rx.changed();
      }
      continue;
    }
    const bool can_take = channel_open && running < max_in_flight;
    if (can_take && running > 0) {
      auto woke = co_await (in_flight.next() || w->rx.recv());
      std::visit(Overloaded{
                     [&](std::optional<WriteCompletion>& done) { complete(std::move(done)); },
                     [&](std::optional<WriteCommand>& cmd) {
                       if (cmd) {
                         pending.emplace(std::move(*cmd));
                       } else {
                         channel_open = false;
                       }
                     },
                 },
                 woke);
    } else if (can_take) {
      auto cmd = co_await w->rx.recv();
      if (cmd) {
        pending.emplace(std::move(*cmd));
      } else {
        channel_open = false;
      }
    } else {
      auto done = co_await in_flight.next();
      complete(std::move(done));
    }
  }
}

// ---- the reader loop ----------------------------------------------------------------------------

struct FinishedRead {
  std::expected<ReadOutput, KvError> result;
  ReadCommand cmd;
};

fw::Task<FinishedRead> execute_read(std::shared_ptr<UringIoEngine> engine, ReadCommand cmd) {
  const std::uint64_t want = cmd.target.len;
  const bool direct = cmd.target.direct;
  ReadOutput out;
  std::expected<IoReceiver, IoError> rx = std::unexpected(other_io_error(""));
  if (direct) {
    // The caller's range owner travels with the request: the range stays allocated until the
    // kernel has finished writing into it.
    rx = engine->read_at_async(cmd.shard_id, reinterpret_cast<void*>(cmd.target.addr), want, cmd.file_offset,
                               cmd.owner);
  } else {
    auto buf = AlignedBuffer::zeroed(static_cast<std::size_t>(want));
    if (!buf) co_return FinishedRead{std::unexpected(std::move(buf).error()), std::move(cmd)};
    out.buffered = std::make_shared<AlignedBuffer>(std::move(*buf));
    rx = engine->read_at_async(cmd.shard_id, out.buffered->data(), want, cmd.file_offset, out.buffered);
  }
  IoResult res = co_await await_io(std::move(rx), want, "kv ssd read completion dropped",
                                   direct ? "short kv ssd direct read" : "short kv ssd read");
  FinishedRead done{ReadOutput{}, std::move(cmd)};
  if (!res) {
    done.result = std::unexpected(file_error_for_entry(done.cmd.key, done.cmd.file_offset, res.error()));
  } else {
    done.result = std::move(out);
  }
  co_return done;
}

struct ReaderLoop {
  std::shared_ptr<KvSsdStorageInner> inner;
  fw::Receiver<ReadCommand> rx;
  std::shared_ptr<UringIoEngine> engine;
  std::size_t max_in_flight;
};

void finish_read(ReaderLoop& r, FinishedRead done) {
  bool intact;
  {
    std::lock_guard lock(r.inner->mu);
    intact = r.inner->ring.is_intact(done.cmd.shard_id, done.cmd.start);
  }
  if (intact) {
    done.cmd.reply.send(std::move(done.result));
  } else {
    {
      std::lock_guard lock(r.inner->mu);
      r.inner->ring.remove(done.cmd.key);
    }
    done.result = ReadOutput{};
    done.cmd.reply.send(std::unexpected(KvError(ApiError::KeyNotFound{done.cmd.key.key})));
  }
  done.cmd.permit.reset();
  done.cmd.pin.reset();
}

// One device's reader: runs up to `max_in_flight` reads at once and checks after each that no
// write overtook the entry's space meanwhile.
fw::Task<void> ssd_reader_loop(std::shared_ptr<ReaderLoop> r) {
  ScopedFutureSet<FinishedRead> in_flight;
  std::size_t running = 0;
  bool accepting = true;
  const std::size_t max_in_flight = std::max<std::size_t>(r->max_in_flight, 1);
  auto start = [&](ReadCommand cmd) {
    in_flight.push(execute_read(r->engine, std::move(cmd)));
    ++running;
  };
  auto finish = [&](std::optional<FinishedRead> done) {
    if (!done) return;
    --running;
    finish_read(*r, std::move(*done));
  };
  for (;;) {
    if (running == 0) {
      if (!accepting) break;
      auto cmd = co_await r->rx.recv();
      if (cmd) {
        start(std::move(*cmd));
      } else {
        accepting = false;
      }
      continue;
    }
    if (accepting && running < max_in_flight) {
      auto woke = co_await (in_flight.next() || r->rx.recv());
      std::visit(Overloaded{
                     [&](std::optional<FinishedRead>& done) { finish(std::move(done)); },
                     [&](std::optional<ReadCommand>& cmd) {
                       if (cmd) {
                         start(std::move(*cmd));
                       } else {
                         accepting = false;
                       }
                     },
                 },
                 woke);
    } else {
      auto done = co_await in_flight.next();
      finish(std::move(done));
    }
  }
}

// ---- close --------------------------------------------------------------------------------------

fw::Task<std::expected<void, std::string>> close_ssd_device_runtimes(std::vector<SsdDeviceRuntime> runtimes) {
  std::vector<fw::JoinHandle<void>> tasks;
  std::vector<std::shared_ptr<UringIoEngine>> engines;
  for (auto& rt : runtimes) {
    rt.write_tx.reset();
    rt.read_tx.reset();
    tasks.push_back(std::move(rt.writer_task));
    tasks.push_back(std::move(rt.reader_task));
    engines.push_back(std::move(rt.engine));
  }
  runtimes.clear();
  std::optional<std::string> loop_failure;
  for (auto& t : tasks) {
    if (!t.valid()) continue;
    auto joined = co_await t.async_join();
    if (!joined && !loop_failure) loop_failure = joined.error().to_string();
  }
  // Releasing an engine joins its threads: done on the blocking pool.
  auto release = [engines = std::move(engines)]() mutable { engines.clear(); };
  auto released_handle = fw::spawn_blocking(std::move(release));
  auto released = co_await released_handle.async_join();
  if (!released) co_return std::unexpected(fmt::format("kv ssd io_uring shutdown task failed: {}", released.error()));
  if (loop_failure) co_return std::unexpected(fmt::format("kv ssd worker failed during shutdown: {}", *loop_failure));
  co_return std::expected<void, std::string>{};
}

}  // namespace

// ---- the store ----------------------------------------------------------------------------------

KvSsdStorage::KvSsdStorage()
    : close_mutex_(std::make_shared<fw::AsyncMutex>()), close_state_(std::make_unique<CloseState>()) {}

KvSsdStorage::~KvSsdStorage() = default;

fw::Task<std::expected<std::shared_ptr<KvSsdStorage>, KvError>> KvSsdStorage::create(KvSsdStorageInit init) {
  if (init.root_limits.empty()) {
    co_return std::unexpected(invalid_argument("kv ssd storage root_limits must contain at least one path"));
  }
  for (std::size_t i = 0; i < init.root_limits.size(); ++i) {
    if (init.root_limits[i].limit_bytes < kSsdIoAlign) {
      co_return std::unexpected(
          invalid_argument(fmt::format("kv ssd storage root_limits[{}].limit_bytes must be >= {}", i, kSsdIoAlign)));
    }
    if (init.root_limits[i].path.empty()) {
      co_return std::unexpected(invalid_argument(fmt::format("kv ssd storage root_limits[{}].path must not be empty", i)));
    }
  }
  std::shared_ptr<KvSsdStorage> store(new KvSsdStorage());
  store->close_wait_limit_ = init.close_wait_limit;
  store->read_admission_ = std::make_shared<SsdReadAdmission>(kReadAdmissionBytes, kReadAdmissionOps);
  store->write_notify_ = std::make_shared<WriteNotify>();
  auto [shutdown_tx, shutdown_rx] = fw::watch<bool>(false);
  auto [eviction_tx, eviction_rx] = fw::mpsc_bounded<EvictionList>(kEvictionQueue);
  const SsdFileModes modes = ssd_file_modes(init.share_group);

  switch (init.backend) {
    case KvSsdStorageBackend::Native:
      break;
    case KvSsdStorageBackend::Hybrid: {
      if (init.root_limits.size() != 1) {
        co_return std::unexpected(invalid_argument(
            fmt::format("hybrid kv ssd backend requires exactly one root, got {}", init.root_limits.size())));
      }
      VARNOK_WARN(kLogTarget,
                  "Using test-only Hybrid KV SSD backend; proactive SSD eviction notifications are unavailable");
      auto hybrid = HybridCacheKvSsdStorage::create(init.root_limits.front(), modes);
      if (!hybrid) co_return std::unexpected(std::move(hybrid).error());
      store->hybrid_ = std::move(*hybrid);
      store->device_roots_.push_back(init.root_limits.front().path);
      store->shutdown_tx_.emplace(std::move(shutdown_tx));
      store->eviction_rx_.emplace(std::move(eviction_rx));
      // Nothing sends on it: the channel stays open, and empty, until close lets it go.
      store->eviction_tx_.emplace(std::move(eviction_tx));
      co_return store;
    }
    default:
      co_return std::unexpected(invalid_argument(
          fmt::format("kv ssd storage backend {} is unknown", static_cast<std::uint32_t>(init.backend))));
  }

  auto devices = deduplicate_device_roots(init.root_limits, modes);
  if (!devices) co_return std::unexpected(std::move(devices).error());
  for (const auto& d : *devices) store->device_roots_.push_back(d.root_dir);
  const auto specs = build_shard_specs(*devices);
  auto files = open_cache_files(*devices, specs, modes);
  if (!files) co_return std::unexpected(std::move(files).error());

  std::vector<std::uint64_t> caps;
  for (const auto& s : specs) caps.push_back(s.capacity_bytes);
  store->inner_ = std::make_shared<KvSsdStorageInner>(std::move(caps));
  store->shard_devices_.assign(specs.size(), 0);
  std::vector<std::vector<ShardFile>> device_files(devices->size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    store->shard_devices_[specs[i].shard_id] = static_cast<std::uint32_t>(specs[i].device_idx);
    device_files[specs[i].device_idx].push_back(std::move((*files)[i]));
  }

  for (std::size_t d = 0; d < devices->size(); ++d) {
    auto worker = std::make_unique<SsdDeviceWorker>();
    worker->root_dir = (*devices)[d].root_dir;
    worker->device_id = (*devices)[d].device_id;
    for (const auto& s : specs) {
      if (s.device_idx != d) continue;
      worker->shard_ids.push_back(s.shard_id);
      worker->max_shard_capacity = std::max(worker->max_shard_capacity, s.capacity_bytes);
    }
    UringIoEngine::Options opts{kEngineThreads, kEngineQueueDepth, init.uring_mode, init.io_engine};
    auto engine = UringIoEngine::new_multi(std::move(device_files[d]), opts);
    if (!engine) co_return std::unexpected(io_error_to_kv(engine.error()));
    auto [write_tx, write_rx] = fw::mpsc_bounded<WriteCommand>(kWriteQueue);
    auto [read_tx, read_rx] = fw::mpsc_bounded<ReadCommand>(kReadQueue);
    auto writer = std::make_shared<WriterLoop>(WriterLoop{store->inner_, std::move(write_rx), *engine,
                                                          store->write_notify_, worker->shard_ids,
                                                          EvictionPublisher(eviction_tx, shutdown_rx),
                                                          kWritesInFlight});
    auto reader = std::make_shared<ReaderLoop>(ReaderLoop{store->inner_, std::move(read_rx), *engine, kReadsInFlight});
    SsdDeviceRuntime rt;
    rt.engine = std::move(*engine);
    rt.write_tx.emplace(std::move(write_tx));
    rt.read_tx.emplace(std::move(read_tx));
    rt.writer_task = fw::spawn(ssd_writer_loop(std::move(writer)));
    rt.reader_task = fw::spawn(ssd_reader_loop(std::move(reader)));
    worker->runtime.emplace(std::move(rt));
    store->workers_.push_back(std::move(worker));
  }
  store->shutdown_tx_.emplace(std::move(shutdown_tx));
  store->eviction_rx_.emplace(std::move(eviction_rx));
  co_return store;
}

std::string KvSsdStorage::io_engine_name() const {
  if (workers_.empty()) return {};
  std::lock_guard lock(workers_.front()->mu);
  return workers_.front()->runtime ? std::string(workers_.front()->runtime->engine->engine_name()) : std::string();
}

std::expected<KvSsdStorage::OpGuard, KvError> KvSsdStorage::shutdown_guard(std::size_t op) {
  auto guard = shutdown_gate_.try_guard();
  if (!guard) return std::unexpected(shutdown_error(fmt::format("KvSsdStorage is closed; rejecting {}", kOpNames[op])));
  return OpGuard(std::move(*guard), &ops_in_progress_[op]);
}

std::expected<std::pair<SsdEntryLocation, SsdReadPin>, KvError> KvSsdStorage::pin_for_load(
    const KvSsdKey& key, std::uint64_t len, std::uint64_t target_len, std::string_view which) {
  if (target_len < len) {
    return std::unexpected(invalid_argument(
        fmt::format("kv ssd target capacity too small for {}key={} put_id=({},{}) len={} target_len={}", which,
                    key.key, key.put_id.first, key.put_id.second, len, target_len)));
  }
  std::optional<SsdEntryLocation> loc;
  {
    std::lock_guard lock(inner_->mu);
    loc = inner_->ring.pin_read(key);
  }
  if (!loc) return std::unexpected(KvError(ApiError::KeyNotFound{key.key}));
  SsdReadPin pin(key, inner_, write_notify_);
  if (loc->len != len) {
    return std::unexpected(invalid_argument(
        fmt::format("kv ssd length mismatch for {}key={} put_id=({},{}) expected={} actual={}", which, key.key,
                    key.put_id.first, key.put_id.second, len, loc->len)));
  }
  return std::pair<SsdEntryLocation, SsdReadPin>(*loc, std::move(pin));
}

fw::Task<std::expected<KvSsdPersistGuard, KvError>> KvSsdStorage::persist_from_addr(std::string key, PutId put_id,
                                                                                   const void* addr, std::size_t len) {
  auto guard = shutdown_guard(kPersist);
  if (!guard) co_return std::unexpected(std::move(guard).error());
  if (auto ok = validate_key(key); !ok) co_return std::unexpected(std::move(ok).error());
  if (hybrid_) {
    auto persisted = co_await hybrid_->persist_from_addr(std::move(key), put_id, addr, len);
    co_return persisted;
  }
  auto aligned = align_up_usize(len, kSsdIoAlign);
  if (!aligned) co_return std::unexpected(std::move(aligned).error());
  auto buffer = AlignedBuffer::copy_from_addr(addr, len, *aligned);
  if (!buffer) co_return std::unexpected(std::move(buffer).error());
  KvSsdKey k{std::move(key), put_id};
  auto persisted = co_await persist_buffer(std::move(k), std::move(*buffer), len);
  co_return persisted;
}

fw::Task<std::expected<KvSsdPersistGuard, KvError>> KvSsdStorage::persist_buffer(KvSsdKey key, AlignedBuffer buffer,
                                                                                std::size_t len) {
  auto [reply_tx, reply_rx] = fw::oneshot<PersistReply>();
  auto tx = next_write_tx(len);
  if (!tx) co_return std::unexpected(std::move(tx).error());
  WriteCommand cmd{std::move(key), std::move(buffer), len, std::move(reply_tx)};
  auto sent = co_await tx->send(std::move(cmd));
  if (!sent) co_return std::unexpected(invalid_argument(fmt::format("kv ssd write queue closed: {}", sent.error())));
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return std::unexpected(invalid_argument(fmt::format("kv ssd write completion closed: {}", reply.error())));
  co_return std::move(*reply);
}

std::expected<fw::Sender<WriteCommand>, KvError> KvSsdStorage::next_write_tx(std::size_t len) {
  const std::size_t n = workers_.size();
  if (n == 0) return std::unexpected(invalid_argument("kv ssd storage has no active device"));
  auto aligned = align_ssd_io_len(len);
  if (!aligned) return std::unexpected(std::move(aligned).error());
  std::size_t chosen;
  for (;;) {
    std::size_t c = next_write_device_.load();
    std::optional<std::size_t> found;
    for (std::size_t k = 0; k < n && !found; ++k) {
      const std::size_t i = (c + k) % n;
      if (workers_[i]->max_shard_capacity >= *aligned) found = i;
    }
    if (!found) {
      std::vector<std::uint64_t> caps;
      for (const auto& w : workers_) caps.push_back(w->max_shard_capacity);
      return std::unexpected(invalid_argument(fmt::format(
          "kv ssd value len={} aligned_len={} exceeds every device shard capacity: [{}]", len, *aligned,
          fmt::join(caps, ", "))));
    }
    if (next_write_device_.compare_exchange_strong(c, (*found + 1) % n)) {
      chosen = *found;
      break;
    }
  }
  SsdDeviceWorker& w = *workers_[chosen];
  std::lock_guard lock(w.mu);
  if (!w.runtime || !w.runtime->write_tx) return std::unexpected(shutdown_error("kv ssd write worker is closed"));
  return *w.runtime->write_tx;
}

std::expected<fw::Sender<ReadCommand>, KvError> KvSsdStorage::read_tx_for_shard(std::uint32_t shard_id) {
  if (shard_id >= shard_devices_.size()) {
    return std::unexpected(invalid_argument(fmt::format("kv ssd invalid shard id for read: {}", shard_id)));
  }
  const std::uint32_t d = shard_devices_[shard_id];
  if (d >= workers_.size()) {
    return std::unexpected(invalid_argument(
        fmt::format("kv ssd invalid device index for read: shard_id={} device_idx={}", shard_id, d)));
  }
  SsdDeviceWorker& w = *workers_[d];
  if (std::find(w.shard_ids.begin(), w.shard_ids.end(), shard_id) == w.shard_ids.end()) {
    return std::unexpected(invalid_argument(fmt::format(
        "kv ssd shard/device route mismatch: shard_id={} device_idx={} device_id={} root_dir={}", shard_id, d,
        w.device_id, w.root_dir)));
  }
  std::lock_guard lock(w.mu);
  if (!w.runtime || !w.runtime->read_tx) return std::unexpected(shutdown_error("kv ssd read worker is closed"));
  return *w.runtime->read_tx;
}

fw::Task<std::expected<ReadOutput, KvError>> KvSsdStorage::submit_read_command(ReadTarget target, KvSsdKey key,
                                                                              SsdEntryLocation loc,
                                                                              std::uint64_t file_offset,
                                                                              std::optional<SsdReadPin> pin,
                                                                              RangeOwner owner) {
  auto permit = co_await read_admission_->acquire(target.len);
  auto [reply_tx, reply_rx] = fw::oneshot<std::expected<ReadOutput, KvError>>();
  auto tx = read_tx_for_shard(loc.shard_id);
  if (!tx) co_return std::unexpected(std::move(tx).error());
  ReadCommand cmd;
  cmd.target = target;
  cmd.key = std::move(key);
  cmd.shard_id = loc.shard_id;
  cmd.start = loc.start;
  cmd.file_offset = file_offset;
  cmd.pin = std::move(pin);
  cmd.permit.emplace(std::move(permit));
  cmd.owner = std::move(owner);
  cmd.reply = std::move(reply_tx);
  auto sent = co_await tx->send(std::move(cmd));
  if (!sent) co_return std::unexpected(invalid_argument(fmt::format("kv ssd read queue closed: {}", sent.error())));
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return std::unexpected(invalid_argument(fmt::format("kv ssd read completion closed: {}", reply.error())));
  co_return std::move(*reply);
}

fw::Task<std::expected<void, KvError>> KvSsdStorage::load_into_addr(std::string key, PutId put_id,
                                                                    std::uint64_t target_addr, std::uint64_t len,
                                                                    std::uint64_t target_len, RangeOwner owner) {
  auto guard = shutdown_guard(kLoad);
  if (!guard) co_return std::unexpected(std::move(guard).error());
  if (auto ok = validate_key(key); !ok) co_return std::unexpected(std::move(ok).error());
  if (hybrid_) {
    auto loaded = co_await hybrid_->load_into_addr(std::move(key), put_id, target_addr, len, target_len);
    co_return loaded;
  }
  KvSsdKey k{std::move(key), put_id};
  auto pinned = pin_for_load(k, len, target_len, "");
  if (!pinned) co_return std::unexpected(std::move(pinned).error());
  const std::optional<SsdEntryLocation> loc = pinned->first;
  std::optional<SsdReadPin> pin(std::move(pinned->second));
  ReadTarget target{false, 0, loc->aligned_len};
  if (len > 0 && target_addr % kSsdIoAlign == 0 && target_len >= loc->aligned_len && loc->file_offset % kSsdIoAlign == 0) {
    target = ReadTarget{true, target_addr, loc->aligned_len};
  }
  const std::uint64_t file_offset = loc->file_offset;
  auto out = co_await submit_read_command(target, std::move(k), *loc, file_offset, std::move(pin), std::move(owner));
  if (!out) co_return std::unexpected(std::move(out).error());
  if (out->buffered) std::memcpy(reinterpret_cast<void*>(target_addr), out->buffered->data(), len);
  co_return std::expected<void, KvError>{};
}

fw::Task<std::expected<SsdLoadedChunk, KvError>> KvSsdStorage::load_entry_range_into_addr(
    KvSsdKey key, SsdEntryLocation loc, std::uint64_t offset, std::uint64_t len, std::uint64_t target_addr,
    std::uint64_t target_capacity, RangeOwner owner) {
  if (len == 0) co_return std::unexpected(invalid_argument("kv ssd chunk payload len must be positive"));
  auto end = checked_add_u64(offset, len, "chunk payload end");
  if (!end) co_return std::unexpected(std::move(end).error());
  if (*end > loc.len) {
    co_return std::unexpected(invalid_argument(fmt::format("kv ssd chunk exceeds entry len: offset={} len={} entry_len={}",
                                                           offset, len, loc.len)));
  }
  auto read_len = align_up_u64(len, kSsdIoAlign);
  if (!read_len) co_return std::unexpected(std::move(read_len).error());
  auto read_end = checked_add_u64(offset, *read_len, "chunk read end");
  if (!read_end) co_return std::unexpected(std::move(read_end).error());
  if (*read_end > loc.aligned_len) {
    co_return std::unexpected(invalid_argument(
        fmt::format("kv ssd aligned chunk exceeds entry aligned len: offset={} read_len={} aligned_len={}", offset,
                    *read_len, loc.aligned_len)));
  }
  if (target_capacity < *read_len) {
    co_return std::unexpected(invalid_argument(fmt::format(
        "kv ssd chunk target capacity too small: offset={} read_len={} target_len={}", offset, *read_len,
        target_capacity)));
  }
  auto file_offset = checked_add_u64(loc.file_offset, offset, "chunk file offset");
  if (!file_offset) co_return std::unexpected(std::move(file_offset).error());
  ReadTarget target{false, 0, *read_len};
  if (*read_len % kSsdIoAlign == 0 && *file_offset % kSsdIoAlign == 0 && target_addr % kSsdIoAlign == 0) {
    target = ReadTarget{true, target_addr, *read_len};
  }
  auto out = co_await submit_read_command(target, std::move(key), loc, *file_offset, std::nullopt, std::move(owner));
  if (!out) co_return std::unexpected(std::move(out).error());
  if (out->buffered) std::memcpy(reinterpret_cast<void*>(target_addr), out->buffered->data(), len);
  co_return SsdLoadedChunk{offset, target_addr, len};
}

fw::Task<std::expected<void, KvError>> KvSsdStorage::load_into_addr_chunks(
    std::string key, PutId put_id, std::uint64_t target_addr, std::uint64_t len, std::uint64_t target_len,
    std::uint64_t chunk_size, std::size_t max_in_flight, fw::Sender<SsdLoadedChunk> ready_tx, RangeOwner owner) {
  auto guard = shutdown_guard(kLoadChunks);
  if (!guard) co_return std::unexpected(std::move(guard).error());
  if (auto ok = validate_key(key); !ok) co_return std::unexpected(std::move(ok).error());
  if (hybrid_) {
    auto loaded = co_await hybrid_->load_into_addr_chunks(std::move(key), put_id, target_addr, len, target_len,
                                                          chunk_size, std::move(ready_tx));
    co_return loaded;
  }
  auto chunk = align_up_u64(std::max<std::uint64_t>(chunk_size, 1), kSsdIoAlign);
  KvSsdKey k{std::move(key), put_id};
  auto pinned = pin_for_load(k, len, target_len, "chunked load: ");
  if (!pinned) co_return std::unexpected(std::move(pinned).error());
  if (!chunk) co_return std::unexpected(std::move(chunk).error());
  const std::optional<SsdEntryLocation> loc = pinned->first;
  std::optional<SsdReadPin> pin(std::move(pinned->second));
  const std::size_t limit = std::max<std::size_t>(max_in_flight, 1);
  ScopedFutureSet<std::expected<SsdLoadedChunk, KvError>> in_flight;
  std::size_t running = 0;
  std::uint64_t next_offset = 0;
  std::expected<void, KvError> status;
  for (;;) {
    while (status && next_offset < len && running < limit) {
      const std::uint64_t piece = std::min(len - next_offset, *chunk);
      auto stage = checked_add_u64(target_addr, next_offset, "chunk stage addr");
      if (!stage) {
        status = std::unexpected(std::move(stage).error());
        break;
      }
      in_flight.push(load_entry_range_into_addr(k, *loc, next_offset, piece, *stage, target_len - next_offset, owner));
      ++running;
      next_offset += piece;
    }
    if (running == 0) break;
    auto done = co_await in_flight.next();
    if (!done) break;
    --running;
    if (!*done) {
      if (status) status = std::unexpected(std::move(*done).error());
      continue;
    }
    if (!status) continue;
    auto sent = co_await ready_tx.send(std::move(**done));
    if (!sent) status = std::unexpected(invalid_argument(fmt::format("kv ssd chunk ready queue closed: {}", sent.error())));
  }
  pin.reset();
  { auto gone = std::move(ready_tx); }
  co_return status;
}

std::string KvSsdStorage::operations_in_flight() const {
  return fmt::format("{}={} {}={} {}={}", kOpNames[kPersist], ops_in_progress_[kPersist].load(), kOpNames[kLoad],
                     ops_in_progress_[kLoad].load(), kOpNames[kLoadChunks], ops_in_progress_[kLoadChunks].load());
}

std::optional<fw::Receiver<EvictionList>> KvSsdStorage::take_eviction_rx() {
  std::lock_guard lock(eviction_mu_);
  return std::exchange(eviction_rx_, std::nullopt);
}

std::vector<KvSsdStorageDeviceUsage> KvSsdStorage::device_usage_snapshot() const {
  if (hybrid_) {
    // The cache drops entries without telling the backend, so its count can run ahead.
    const std::uint64_t cap = hybrid_->capacity_bytes();
    return {KvSsdStorageDeviceUsage{"hybrid:" + hybrid_->root_dir(), cap, std::min(cap, hybrid_->used_bytes())}};
  }
  std::vector<KvSsdStorageDeviceUsage> out;
  auto sat_add = [](std::uint64_t a, std::uint64_t b) {
    std::uint64_t s;
    return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::uint64_t>::max() : s;
  };
  std::lock_guard lock(inner_->mu);
  const auto& ring = inner_->ring;
  for (std::size_t d = 0; d < workers_.size(); ++d) {
    const auto& w = *workers_[d];
    KvSsdStorageDeviceUsage u{fmt::format("dev:{}:{}", w.device_id, w.root_dir), 0, 0};
    for (std::uint32_t id : w.shard_ids) {
      if (id >= shard_devices_.size() || shard_devices_[id] != d || id >= ring.shard_count()) continue;
      u.capacity_bytes = sat_add(u.capacity_bytes, ring.capacity(id));
      u.used_bytes = sat_add(u.used_bytes, ring.used_bytes(id));
    }
    out.push_back(std::move(u));
  }
  return out;
}

fw::Task<std::expected<void, KvError>> KvSsdStorage::close() {
  shutdown_gate_.stop_admission();
  if (shutdown_tx_) shutdown_tx_->send(true);
  auto quiet = co_await fw::timeout(close_wait_limit_, shutdown_gate_.wait_for_quiescence());
  if (!quiet) {
    const std::string in_flight = operations_in_flight();
    VARNOK_WARN(kLogTarget, "kv ssd close: operations still in flight after {} ms: {}", close_wait_limit_.count(),
                in_flight);
    co_return std::unexpected(unknown_error(
        fmt::format("kv ssd close timed out after {} ms with operations in flight: {}", close_wait_limit_.count(),
                    in_flight)));
  }

  auto lock = co_await close_mutex_->lock();
  CloseState& st = *close_state_;
  if (st.phase == CloseState::Phase::NotStarted) {
    std::vector<SsdDeviceRuntime> runtimes;
    for (auto& w : workers_) {
      std::lock_guard wl(w->mu);
      if (w->runtime) runtimes.push_back(std::move(*w->runtime));
      w->runtime.reset();
    }
    write_notify_->signal();
    st.task = fw::spawn(close_ssd_device_runtimes(std::move(runtimes)));
    st.phase = CloseState::Phase::Running;
  }
  if (st.phase == CloseState::Phase::Running) {
    auto joined = co_await st.task.async_join();
    if (!joined) {
      st.outcome = std::unexpected(fmt::format("kv ssd worker shutdown task failed: {}", joined.error()));
    } else {
      st.outcome = std::move(*joined);
    }
    st.task = {};
    st.phase = CloseState::Phase::Finished;
  }
  std::expected<void, std::string> outcome = st.outcome;
  lock.unlock();

  if (hybrid_) {
    auto closed = co_await hybrid_->close();
    if (!closed) co_return std::unexpected(std::move(closed).error());
  }

  {
    std::lock_guard el(eviction_mu_);
    eviction_tx_.reset();
  }
  if (!outcome) co_return std::unexpected(unknown_error(outcome.error()));
  co_return std::expected<void, KvError>{};
}

}  // namespace varnok_kv::kv_ssd_storage
