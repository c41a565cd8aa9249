// The cluster's graph of direct p2p links, read from the p2p transfer-link records in etcd. The
// first use loads the whole prefix at one revision and starts a background watch task that
// follows every later change; the task restarts broken or canceled watches with a jittered,
// doubling back-off (reloading the prefix after a compaction) and ends when the last handle of
// the source goes. The tier manager pulls copies of the graph.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "communication_core/transfer/transfer_link_error.h"
#include "varnok_framework/etcd/client.h"
#include "varnok_framework/task.h"

namespace communication_core::transfer {

// from -> the peers it has a direct link to; a from without links is absent.
using TransferLinkP2pGraph = std::map<std::string, std::set<std::string>, std::less<>>;
// The copy handed out: each from's peers in ascending byte order.
using TransferLinkDirectEdges = std::map<std::string, std::vector<std::string>>;

struct TransferLinkP2pSnapshotState {
  TransferLinkP2pGraph graph;
  int64_t revision = 0;  // the graph is complete up to this etcd revision
  bool initialized = false;
};

// Counters of the watch task, for diagnostics.
struct TransferLinkP2pWatchStats {
  uint64_t loads = 0;        // complete prefix loads (first one and resyncs)
  uint64_t watch_opens = 0;  // watches opened (first one and restarts)
};

class TransferLinkP2pSnapshotSource {
 public:
  // Reads nothing yet.
  TransferLinkP2pSnapshotSource(varnok_framework::etcd::Client client, std::string p2p_prefix);

  // Loads the graph and starts the watch task on first success; later calls return at once.
  varnok_framework::Task<std::expected<void, TransferLinkError>> ensure_initialized() const;
  varnok_framework::Task<std::expected<TransferLinkDirectEdges, TransferLinkError>>
  fetch_direct_edges() const;

  TransferLinkP2pWatchStats stats() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

// ---- the rules, exposed for tests ----

// Applies one put: a direct link adds the edge; unknown, relay, unparsable and non-UTF-8 values
// remove it; a malformed key changes nothing. Each malformed input is logged.
void apply_transfer_link_p2p_put(TransferLinkP2pGraph& graph, std::string_view prefix,
                                 std::string_view key, std::string_view value);
// Applies one delete; the last edge of a from removes the from.
void remove_transfer_link_p2p_edge(TransferLinkP2pGraph& graph, std::string_view prefix,
                                   std::string_view key);
// Applies the events above the state's revision and advances the revision by the events' mod
// revisions only. The header revision runs ahead of the events delivered so far while etcd
// catches a watch up, and etcd answers a progress request at once with its current revision even
// then, so neither may move the revision: a restart from there would skip the undelivered events.
void apply_transfer_link_p2p_watch_response(TransferLinkP2pSnapshotState& state,
                                            std::string_view prefix,
                                            const varnok_framework::etcd::WatchResponse& response);
// Loads every record under the prefix at one revision, in pages of 1024 keys.
varnok_framework::Task<std::expected<std::pair<TransferLinkP2pGraph, int64_t>, TransferLinkError>>
load_transfer_link_p2p_snapshot(varnok_framework::etcd::Client client, std::string prefix);
// A whole number of milliseconds drawn from [max(base/2, 1), base).
std::chrono::milliseconds jittered_transfer_link_watch_restart_delay(std::chrono::milliseconds base);

}  // namespace communication_core::transfer
