#include "communication_core/transfer/transfer_link_p2p_snapshot.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "communication_core/transfer/transfer_link_record.h"
#include "communication_core/transfer/transfer_log.h"
#include "varnok_framework/channel.h"
#include "varnok_framework/runtime.h"
#include "varnok_framework/sync.h"
#include "varnok_framework/prefix_scan.h"
#include "varnok_framework/text.h"

namespace communication_core::transfer {

using namespace boost::asio::experimental::awaitable_operators;
using varnok_framework::Task;
namespace etcd = varnok_framework::etcd;

namespace {

constexpr int64_t kLoadPageLimit = 1024;
constexpr std::chrono::milliseconds kRestartBaseDelay{250};
constexpr std::chrono::milliseconds kRestartMaxDelay{30000};
constexpr std::chrono::seconds kProgressInterval{60};

std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("{}", static_cast<uint8_t>(bytes[i]));
  }
  out += "]";
  return out;
}

int64_t next_revision(int64_t revision) {
  return revision == std::numeric_limits<int64_t>::max() ? revision : revision + 1;
}

void remove_edge(TransferLinkP2pGraph& graph, const std::string& from, const std::string& to) {
  const auto it = graph.find(from);
  if (it == graph.end()) return;
  it->second.erase(to);
  if (it->second.empty()) graph.erase(it);
}

// The state shared by the source and its watch task.
struct StateBox {
  mutable std::shared_mutex mu;
  TransferLinkP2pSnapshotState state;
  TransferLinkP2pWatchStats stats;
};

}  // namespace

void apply_transfer_link_p2p_put(TransferLinkP2pGraph& graph, std::string_view prefix,
                                 std::string_view key, std::string_view value) {
  auto parsed_key = parse_transfer_link_p2p_key(prefix, key);
  if (!parsed_key) {
    VARNOK_EVENT(Level::Warn, kTransferLogTarget,
                 VARNOK_FIELDS(kv("key", key), kv("prefix", prefix), kv("err", parsed_key.error())),
                 "skipping malformed transfer_link p2p key");
    return;
  }
  const auto& [from, to] = *parsed_key;
  if (auto bad = varnok_framework::first_invalid_utf8(value)) {
    remove_edge(graph, from, to);
    VARNOK_EVENT(Level::Warn, kTransferLogTarget,
                 VARNOK_FIELDS(kv("key", key), kv("err", varnok_framework::utf8_fault_text(*bad))),
                 "removing transfer_link p2p edge with malformed value bytes");
    return;
  }
  auto state = parse_etcd_p2p_value(value);
  if (!state) {
    remove_edge(graph, from, to);
    VARNOK_EVENT(Level::Warn, kTransferLogTarget,
                 VARNOK_FIELDS(kv("key", key), kv("value", value), kv("err", state.error())),
                 "removing malformed transfer_link p2p record");
    return;
  }
  if (state->tag == TransferLinkP2pTag::Direct) {
    graph[from].insert(to);
  } else {
    remove_edge(graph, from, to);
  }
}

void remove_transfer_link_p2p_edge(TransferLinkP2pGraph& graph, std::string_view prefix,
                                   std::string_view key) {
  auto parsed_key = parse_transfer_link_p2p_key(prefix, key);
  if (!parsed_key) {
    VARNOK_EVENT(Level::Warn, kTransferLogTarget,
                 VARNOK_FIELDS(kv("key", key), kv("prefix", prefix), kv("err", parsed_key.error())),
                 "skipping malformed deleted transfer_link p2p key");
    return;
  }
  remove_edge(graph, parsed_key->first, parsed_key->second);
}

void apply_transfer_link_p2p_watch_response(TransferLinkP2pSnapshotState& state,
                                            std::string_view prefix,
                                            const etcd::WatchResponse& response) {
  const int64_t seen = state.revision;
  int64_t reached = seen;
  for (const auto& event : response.events) {
    const int64_t rev = event.kv.mod_revision;
    reached = std::max(reached, rev);
    if (rev <= seen) continue;  // already applied before a restart
    if (event.type == etcd::WatchEvent::Type::Put) {
      apply_transfer_link_p2p_put(state.graph, prefix, event.kv.key, event.kv.value);
    } else {
      remove_transfer_link_p2p_edge(state.graph, prefix, event.kv.key);
    }
  }
  state.revision = reached;
}

Task<std::expected<std::pair<TransferLinkP2pGraph, int64_t>, TransferLinkError>>
load_transfer_link_p2p_snapshot(etcd::Client client, std::string prefix) {
  const std::string range_end =
      varnok_framework::prefix_scan::prefix_scan_range_end_exclusive(prefix).value_or(std::string(1, '\0'));
  TransferLinkP2pGraph graph;
  std::string start = prefix;
  int64_t pinned = 0;
  for (;;) {
    auto options = etcd::RangeOptions().with_range_end(range_end).with_limit(kLoadPageLimit)
                       .with_revision(pinned);
    auto page = co_await client.range(start, std::move(options));
    if (!page) {
      co_return std::unexpected(TransferLinkError::member_sync(
          fmt::format("Get transfer_link p2p prefix {} failed at start key {}: {}", prefix,
                      byte_list(start), page.error())));
    }
    if (pinned == 0) {
      if (page->header.revision == 0) {
        co_return std::unexpected(TransferLinkError::member_sync(fmt::format(
            "Get transfer_link p2p prefix {} returned no response header", prefix)));
      }
      pinned = page->header.revision;
    }
    for (const auto& kv : page->kvs) apply_transfer_link_p2p_put(graph, prefix, kv.key, kv.value);
    if (!page->more) break;
    if (page->kvs.empty()) {
      co_return std::unexpected(TransferLinkError::member_sync(
          "non-empty transfer_link page with more=true must have a last key"));
    }
    start = varnok_framework::prefix_scan::prefix_scan_key_after(page->kvs.back().key);
  }
  co_return std::pair{std::move(graph), pinned};
}

std::chrono::milliseconds jittered_transfer_link_watch_restart_delay(
    std::chrono::milliseconds base) {
  const uint64_t hi = static_cast<uint64_t>(std::max<int64_t>(base.count(), 0));
  const uint64_t lo = std::max<uint64_t>(hi / 2, 1);
  if (hi <= lo) return std::chrono::milliseconds(lo);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<uint64_t> pick(lo, hi - 1);
  return std::chrono::milliseconds(pick(rng));
}

namespace {

Task<std::expected<etcd::Watcher, TransferLinkError>> start_transfer_link_p2p_watch(
    const etcd::Client& client, const std::string& prefix, int64_t start_revision) {
  auto options = etcd::WatchOptions().with_prefix().with_start_revision(start_revision)
                     .with_progress_notify();
  auto watcher = co_await client.watch(prefix, std::move(options));
  if (!watcher) {
    if (watcher.error().kind() == etcd::EtcdErrorKind::WatchCanceled) {
      co_return std::unexpected(TransferLinkError::member_sync(
          fmt::format("Start transfer_link p2p watch for prefix {} at revision {} was rejected "
                      "by etcd",
                      prefix, start_revision)));
    }
    co_return std::unexpected(TransferLinkError::member_sync(
        fmt::format("Start transfer_link p2p watch for prefix {} at revision {} failed: {}",
                    prefix, start_revision, watcher.error())));
  }
  co_return std::move(*watcher);
}

// Why one watch ended.
struct WatchEnd {
  enum class Kind { Stop, ProgressFailed, Canceled, Closed, Failed };
  Kind kind = Kind::Stop;
  int64_t compact_revision = 0;
  std::string detail;
};

// Completes when the stop flag turns true or its sender is gone.
Task<WatchEnd> wait_transfer_link_watch_stop(varnok_framework::WatchReceiver<bool>& stop) {
  while (!stop.borrow()) {
    auto changed = co_await stop.changed();
    if (!changed) break;
  }
  co_return WatchEnd{};
}

// True when the stop came first.
Task<bool> wait_transfer_link_watch_restart(varnok_framework::WatchReceiver<bool>& stop,
                                            std::chrono::milliseconds base) {
  const auto delay = jittered_transfer_link_watch_restart_delay(base);
  auto raced = co_await (wait_transfer_link_watch_stop(stop) || varnok_framework::sleep_for(delay));
  co_return raced.index() == 0;
}

struct WatchTask {
  etcd::Client client;
  std::string prefix;
  std::shared_ptr<StateBox> box;
  varnok_framework::WatchReceiver<bool> stop;
  std::chrono::milliseconds base = kRestartBaseDelay;
  bool resync = false;

  Task<WatchEnd> read_stream(etcd::Watcher& watcher) {
    for (;;) {
      auto response = co_await watcher.next();
      if (!response) {
        const auto& e = response.error();
        switch (e.kind()) {
          case etcd::EtcdErrorKind::Compacted:
            co_return WatchEnd{WatchEnd::Kind::Canceled, e.compact_revision(), e.message()};
          case etcd::EtcdErrorKind::WatchCanceled:
            co_return WatchEnd{WatchEnd::Kind::Canceled, 0, e.message()};
          case etcd::EtcdErrorKind::StreamClosed:
            co_return WatchEnd{WatchEnd::Kind::Closed, 0, {}};
          default:
            co_return WatchEnd{WatchEnd::Kind::Failed, 0, fmt::format("{}", e)};
        }
      }
      {
        std::unique_lock lock(box->mu);
        apply_transfer_link_p2p_watch_response(box->state, prefix, *response);
      }
      base = kRestartBaseDelay;
    }
  }

  // Asks for progress at once and then every minute, so the revision moves on while idle.
  Task<WatchEnd> progress_ticker(etcd::Watcher& watcher) {
    for (;;) {
      auto sent = co_await watcher.request_progress();
      if (!sent) co_return WatchEnd{WatchEnd::Kind::ProgressFailed, 0, fmt::format("{}", sent.error())};
      co_await varnok_framework::sleep_for(kProgressInterval);
    }
  }

  // Waits a jittered delay and doubles the base; true when stopped meanwhile.
  Task<bool> back_off() {
    const bool stopped = co_await wait_transfer_link_watch_restart(stop, base);
    if (stopped) co_return true;
    base = std::min(base * 2, kRestartMaxDelay);
    co_return false;
  }

  // Reloads the prefix (after a compaction) and reopens the watch; none when stopped.
  Task<std::optional<etcd::Watcher>> restart() {
    bool stopped = co_await back_off();
    if (stopped) co_return std::nullopt;
    while (resync) {
      auto loaded = co_await load_transfer_link_p2p_snapshot(client, prefix);
      if (loaded) {
        std::unique_lock lock(box->mu);
        box->state.graph = std::move(loaded->first);
        box->state.revision = loaded->second;
        box->state.initialized = true;
        ++box->stats.loads;
        break;
      }
      VARNOK_EVENT(Level::Warn, kTransferLogTarget,
                   VARNOK_FIELDS(kv("prefix", prefix), kv("err", fmt::format("{}", loaded.error()))),
                   "transfer_link p2p watch resync failed");
      stopped = co_await back_off();
      if (stopped) co_return std::nullopt;
    }
    for (;;) {
      int64_t start = 0;
      {
        std::shared_lock lock(box->mu);
        start = next_revision(box->state.revision);
      }
      auto opened = co_await (wait_transfer_link_watch_stop(stop) ||
                              start_transfer_link_p2p_watch(client, prefix, start));
      if (opened.index() == 0) co_return std::nullopt;
      auto& watcher = std::get<1>(opened);
      if (watcher) {
        std::unique_lock lock(box->mu);
        ++box->stats.watch_opens;
        co_return std::move(*watcher);
      }
      VARNOK_EVENT(Level::Warn, kTransferLogTarget,
                   VARNOK_FIELDS(kv("prefix", prefix), kv("start_revision", start),
                                 kv("err", fmt::format("{}", watcher.error()))),
                   "transfer_link p2p watch restart failed");
      stopped = co_await back_off();
      if (stopped) co_return std::nullopt;
    }
  }

  Task<void> run(etcd::Watcher first) {
    std::optional<etcd::Watcher> watcher(std::move(first));
    for (;;) {
      auto raced = co_await (wait_transfer_link_watch_stop(stop) || read_stream(*watcher) ||
                             progress_ticker(*watcher));
      WatchEnd end = std::visit([](WatchEnd& e) { return std::move(e); }, raced);
      switch (end.kind) {
        case WatchEnd::Kind::Stop:
          co_return;
        case WatchEnd::Kind::ProgressFailed:
          VARNOK_EVENT(Level::Warn, kTransferLogTarget,
                       VARNOK_FIELDS(kv("prefix", prefix), kv("err", end.detail)),
                       "transfer_link p2p watch progress request failed");
          resync = false;
          break;
        case WatchEnd::Kind::Canceled:
          VARNOK_EVENT(Level::Warn, kTransferLogTarget,
                       VARNOK_FIELDS(kv("prefix", prefix),
                                     kv("compact_revision", end.compact_revision),
                                     kv("reason", end.detail)),
                       "transfer_link p2p watch canceled");
          resync = end.compact_revision > 0;
          break;
        case WatchEnd::Kind::Closed:
          VARNOK_EVENT(Level::Warn, kTransferLogTarget, VARNOK_FIELDS(kv("prefix", prefix)),
                       "transfer_link p2p watch stream closed");
          resync = false;
          break;
        case WatchEnd::Kind::Failed:
          VARNOK_EVENT(Level::Warn, kTransferLogTarget,
                       VARNOK_FIELDS(kv("prefix", prefix), kv("err", end.detail)),
                       "transfer_link p2p watch stream failed");
          resync = false;
          break;
      }
      watcher.reset();
      watcher = co_await restart();
      if (!watcher) co_return;
    }
  }
};

Task<void> run_transfer_link_p2p_watch(std::shared_ptr<WatchTask> task, etcd::Watcher first) {
  co_await task->run(std::move(first));
}

}  // namespace

struct TransferLinkP2pSnapshotSource::Inner {
  Inner(etcd::Client c, std::string p)
      : client(std::move(c)), prefix(std::move(p)), stop_tx(varnok_framework::watch<bool>(false).first) {}
  ~Inner() {
    if (stop_tx.receiver_count() > 0) stop_tx.send(true);
  }

  etcd::Client client;
  std::string prefix;
  std::shared_ptr<StateBox> box = std::make_shared<StateBox>();
  std::shared_ptr<varnok_framework::AsyncMutex> init_mu =
      std::make_shared<varnok_framework::AsyncMutex>();
  varnok_framework::WatchSender<bool> stop_tx;
};

TransferLinkP2pSnapshotSource::TransferLinkP2pSnapshotSource(etcd::Client client,
                                                             std::string p2p_prefix)
    : inner_(std::make_shared<Inner>(std::move(client), std::move(p2p_prefix))) {}

Task<std::expected<void, TransferLinkError>> TransferLinkP2pSnapshotSource::ensure_initialized()
    const {
  const auto initialized = [this] {
    std::shared_lock lock(inner_->box->mu);
    return inner_->box->state.initialized;
  };
  if (initialized()) co_return std::expected<void, TransferLinkError>();
  auto guard = co_await inner_->init_mu->lock();
  if (initialized()) co_return std::expected<void, TransferLinkError>();

  etcd::Client client = inner_->client;
  std::string prefix = inner_->prefix;
  auto loaded = co_await load_transfer_link_p2p_snapshot(client, prefix);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto watcher = co_await start_transfer_link_p2p_watch(client, prefix, next_revision(loaded->second));
  if (!watcher) co_return std::unexpected(std::move(watcher.error()));
  {
    std::unique_lock lock(inner_->box->mu);
    inner_->box->state.graph = std::move(loaded->first);
    inner_->box->state.revision = loaded->second;
    inner_->box->state.initialized = true;
    ++inner_->box->stats.loads;
    ++inner_->box->stats.watch_opens;
  }
  auto task = std::make_shared<WatchTask>(
      WatchTask{std::move(client), std::move(prefix), inner_->box, inner_->stop_tx.subscribe()});
  // Detached: the task ends when the stop flag is set by the last handle of the source.
  varnok_framework::spawn(run_transfer_link_p2p_watch(std::move(task), std::move(*watcher)));
  co_return std::expected<void, TransferLinkError>();
}

Task<std::expected<TransferLinkDirectEdges, TransferLinkError>>
TransferLinkP2pSnapshotSource::fetch_direct_edges() const {
  auto ready = co_await ensure_initialized();
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  TransferLinkDirectEdges edges;
  std::shared_lock lock(inner_->box->mu);
  for (const auto& [from, tos] : inner_->box->state.graph) {
    edges.emplace(from, std::vector<std::string>(tos.begin(), tos.end()));
  }
  co_return edges;
}

TransferLinkP2pWatchStats TransferLinkP2pSnapshotSource::stats() const {
  std::shared_lock lock(inner_->box->mu);
  return inner_->box->stats;
}

}  // namespace communication_core::transfer
