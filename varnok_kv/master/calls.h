// The typed calls that carry the KV master's messages: how many attempts each step makes and how
// long each attempt may take, and the one entry that sends a master message with them. Where a
// step gives no timeout, the raw call ends at the communication library's default deadline.
//
// Every call here resends the same request contents on a retry. The master answers a resent
// request like the first where the request names its operation (PUT revoke, GET done, GET revoke);
// a PUT start names none, so a resent one is a new PUT to the master (put.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>

#include "varnok_davad/rpc_call.h"
#include "varnok_kv/master/messages.h"

namespace varnok_kv::master_calls {

using namespace std::chrono_literals;
using varnok_davad::p2p::P2pModule;
using varnok_davad::p2p::P2pResult;
using varnok_davad::p2p::rpc::MsgPack;
using varnok_davad::p2p::rpc::ResponseOf;
using varnok_davad::p2p::rpc::RpcRequest;
using varnok_framework::Task;

// Attempts (0 means one) and the timeout of each attempt (none: the library's default deadline).
struct CallShape {
  std::size_t attempts = 0;
  std::optional<std::chrono::nanoseconds> timeout;
};

// The owner's put and get path.
inline constexpr CallShape kPutStart{2, 60s};
inline constexpr CallShape kPutDone{0, 60s};
inline constexpr CallShape kPutRevoke{2, 60s};
inline constexpr CallShape kGetStart{0, std::nullopt};
inline constexpr CallShape kGetDone{3, 60s};
inline constexpr CallShape kGetRevoke{0, 60s};
// The owner's delete acknowledgements of released holdings.
inline constexpr CallShape kBatchDeleteAck{0, 60s};

// The done and revoke reports that close a get served from this owner's SSD tier: one attempt of
// 10 s each, every report under a deadline of at most 15 s out of a 60 s budget that starts when the
// owner begins to serve the stage read.
inline constexpr CallShape kSsdTerminalReport{0, 10s};
inline constexpr auto kSsdTerminalBudget = 60s;
inline constexpr auto kSsdReportDeadlineCap = 15s;

// The framework's KV operations. The lease allocation retries until it is answered or the process
// shuts down; the prefix count and the master-only metric wait at most 4 s for the master to be
// known.
inline constexpr CallShape kGetMeta{0, std::nullopt};
inline constexpr CallShape kDelete{0, std::nullopt};
inline constexpr CallShape kCountPrefix{0, 10s};
inline constexpr auto kCountPrefixMasterLookup = 4s;
inline constexpr CallShape kMasterOnlyMetricPart{0, 10s};
inline constexpr auto kMasterOnlyMetricMasterLookup = 4s;
inline constexpr CallShape kAllocateClientLease{std::numeric_limits<std::size_t>::max(), 10s};
inline constexpr CallShape kClientLeaseKeepalive{0, 10s};

// The master asking an owner for its segments, and asking an owner to persist a new value into
// its SSD tier.
inline constexpr CallShape kRequestSegmentRegistration{1, 30s};
inline constexpr CallShape kSsdReplicaPersist{2, 60s};

// Sends `request` (no raw parts) to `target` with the step's shape.
template <RpcRequest R>
Task<P2pResult<MsgPack<ResponseOf<R>>>> call(P2pModule& module, std::string target, R request, CallShape shape) {
  return varnok_davad::p2p::rpc::RPCCaller<R>::call(module, std::move(target), MsgPack<R>{std::move(request), {}},
                                                    shape.attempts, shape.timeout);
}

}  // namespace varnok_kv::master_calls
