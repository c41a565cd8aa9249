// Hand-over of checked TCP messages to the node core, on the reactor thread: the node core decides
// whether the sender may be heard (its current generation, or the peer a pending call went to
// answering that call), the receive is stamped, the reactor waits briefly for the node core to see
// a link to the peer, and the body goes to inbound wire dispatch without a copy.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "communication_core/p2p/core/wire.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_inbound_check.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_metrics.h"

namespace communication_core {
class P2pModule;
}

namespace communication_core::p2p::tcp {

inline constexpr std::chrono::seconds kDispatchReadyWait{2};

// Checks `ready` until it holds or `limit` has passed (tested before each check): 64 checks with a
// pause hint, 64 with a yield, then one per millisecond. Returns whether it held.
bool wait_until_ready(const std::function<bool()>& ready, std::chrono::steady_clock::duration limit);

// Waits (at most 2 s, blocking the calling reactor) until the node core reports any link to `peer`;
// returns without error at the deadline.
void wait_tcp_thread_dispatch_ready(const P2pModule& module, std::string_view peer);

// Stamps the dispatch positions of `observe` and runs inbound wire dispatch (sender established by
// the handshake, so no generation check there); records "dispatch_exec" when `metrics` is set.
void dispatch_tcp_inbound_direct(P2pModule& module, std::string_view peer, Bytes body, std::string_view lane_label,
                                 InboundLocalObserve observe, TcpThreadMetrics* metrics);

// The dispatch the inbound check hands its messages to, for one node core. Messages that arrive
// after the module is gone are dropped.
TcpInboundDispatch tcp_core_inbound_dispatch(std::weak_ptr<P2pModule> module,
                                             std::shared_ptr<TcpThreadMetrics> metrics);

}  // namespace communication_core::p2p::tcp
