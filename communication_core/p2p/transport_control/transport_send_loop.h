// The thread "p2p_transport_send": one per node, it drains the fallback queue of the send path and
// retries shared-memory sends that would block, each time the receiver has made room, until they
// go through, fail otherwise, shutdown begins, or the retry budget is spent (a receiver that never
// drains must not hold back every send queued behind it for ever).
#pragma once

#include "communication_core/p2p/transport_control/transport.h"
#include "varnok_framework/channel.h"
#include "varnok_framework/runtime.h"
#include "varnok_framework/shutdown.h"

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <thread>

namespace communication_core::p2p {

struct TransportSendLoopArgs {
  varnok_framework::Receiver<TransportSendLoopMsg> rx;
  varnok_framework::ShutdownPoller shutdown;
  // Each attempt runs on this runtime through the sync-to-async bridge.
  std::shared_ptr<varnok_framework::Runtime> runtime;
  std::shared_ptr<TransportSendEndpoint> intra;
  std::shared_ptr<TransportSendEndpoint> direct;
  // How long one request may keep failing with "would block" before it is dropped.
  std::chrono::milliseconds would_block_budget = std::chrono::seconds(30);
};

// One attempt of a queued request; the request stays intact for the next try.
Task<std::expected<void, P2pError>> send_fallback_req_once(TransportSendEndpoint* intra,
                                                           TransportSendEndpoint* direct,
                                                           const TransportSendReq& req);

// Starts the send thread. The caller may detach or join it; it ends on Shutdown, a closed queue,
// the shutdown poller, or a bridge failure.
std::expected<std::thread, std::string> spawn_transport_send_thread(TransportSendLoopArgs args);

}  // namespace communication_core::p2p
