// One reactor shard of the TCP transport: a dedicated OS thread ("tcpthr_reactor_{}") that owns the
// lane connections handed to it, driven by epoll with an eventfd waker. It takes commands and
// send-ready notices, writes queued messages as chunk frames, reads and reassembles frames, hands
// each complete message to the inbound sink, keeps idle connections alive with pings and reports
// every connection it closes as a close event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "communication_core/p2p/transport_tcp_thread/tcp_lane.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_metrics.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_reactor_handle.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_tuning.h"
#include "varnok_framework/bytes.h"
#include "varnok_framework/channel.h"

namespace communication_core::p2p::tcp {

inline constexpr std::chrono::seconds kReactorStartupWait{5};
inline constexpr size_t kReactorItemsPerPass = 256;
inline constexpr std::chrono::seconds kBusyPollActivityWindow{60};

// Where complete inbound messages go; runs on the reactor thread, so it blocks the whole shard
// while it runs. An error closes the connection the message came on.
class TcpInboundSink {
 public:
  virtual ~TcpInboundSink() = default;
  // `message` is one whole triplet; `peer` is the node id the connection's handshake established.
  virtual std::expected<void, std::string> on_message(std::string_view peer, TcpLane lane,
                                                      varnok_framework::Bytes message) = 0;
};

struct TcpReactorConfig {
  TcpReactorWaitMode wait_mode = TcpReactorWaitMode::BusyPoll;
  size_t chunk_data_bytes = kDefaultChunkDataBytes;
  std::shared_ptr<TcpInboundSink> inbound;
  std::shared_ptr<TcpThreadMetrics> metrics;  // may be null
  varnok_framework::UnboundedSender<TcpCloseEvent> close_tx;
  std::function<bool()> is_running;  // the shutdown poller; false ends the loop
};

// The reactor's side: run it on its own thread.
class TcpReactorLoop {
 public:
  TcpReactorLoop(TcpReactorConfig config, varnok_framework::Receiver<TcpReactorCmd> cmd_rx,
                 varnok_framework::Receiver<uint64_t> ready_rx, std::shared_ptr<TcpReactorWakeState> wake_state)
      : config_(std::move(config)),
        cmd_rx_(std::move(cmd_rx)),
        ready_rx_(std::move(ready_rx)),
        wake_state_(std::move(wake_state)) {}
  TcpReactorLoop(TcpReactorLoop&&) = default;

  // Runs until `Shutdown`, the last handle going, or the shutdown poller reporting stopped
  // (success: every connection closed with its close event), or until the poll fails (the error;
  // connections dropped without events). `started` is fulfilled once the poll and waker exist; on
  // a failure before that it is left unset.
  std::expected<void, std::string> run(std::promise<void>& started);

 private:
  TcpReactorConfig config_;
  varnok_framework::Receiver<TcpReactorCmd> cmd_rx_;
  varnok_framework::Receiver<uint64_t> ready_rx_;
  std::shared_ptr<TcpReactorWakeState> wake_state_;
};

// A reactor's handle and its loop, not started yet.
std::pair<std::shared_ptr<TcpReactorHandle>, TcpReactorLoop> new_tcp_reactor(TcpReactorConfig config);

// Starts shard `shard` on a detached thread named "tcpthr_reactor_{shard}" and waits up to 5 seconds
// for its startup. Errors: "tcp reactor spawn failed: {}", "tcp reactor startup wait failed: {}".
std::expected<std::shared_ptr<TcpReactorHandle>, std::string> spawn_tcp_reactor(size_t shard,
                                                                                TcpReactorConfig config);

}  // namespace communication_core::p2p::tcp
