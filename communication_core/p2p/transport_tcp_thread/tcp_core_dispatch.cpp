#include "communication_core/p2p/transport_tcp_thread/tcp_core_dispatch.h"

#include <thread>

#include "communication_core/p2p/core/p2p_internal.h"
#include "communication_core/p2p/core/p2p_module.h"
#include "communication_core/p2p/transport_control/inbound_dispatch.h"

namespace communication_core::p2p::tcp {

namespace {

constexpr int kSpinChecks = 64;
constexpr int kYieldChecks = 64;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

bool wait_until_ready(const std::function<bool()>& ready, std::chrono::steady_clock::duration limit) {
  if (ready()) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int failed = 1; std::chrono::steady_clock::now() < deadline; ++failed) {
    if (failed <= kSpinChecks) {
      cpu_relax();
    } else if (failed <= kSpinChecks + kYieldChecks) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (ready()) return true;
  }
  return false;
}

void wait_tcp_thread_dispatch_ready(const P2pModule& module, std::string_view peer) {
  (void)wait_until_ready(
      [&] { return module.peek_p2p_link_state(peer) != TransferLinkP2pState::Unreachable; }, kDispatchReadyWait);
}

void dispatch_tcp_inbound_direct(P2pModule& module, std::string_view peer, Bytes body, std::string_view lane_label,
                                 InboundLocalObserve observe, TcpThreadMetrics* metrics) {
  const auto started = std::chrono::steady_clock::now();
  const uint64_t now = current_cross_process_monotonic_us();
  observe.fast_path_stamp1_ts_us = now;
  observe.fast_path_stamp2_ts_us = now;
  observe.fast_path_stamp3_ts_us = now;
  observe.dispatch_started_ts_us = now;
  dispatch_inbound_wire(module, std::string(peer), /*skip_verify=*/true, 0, std::move(body), 1, observe);
  if (metrics) {
    const uint64_t us = elapsed_us(std::chrono::steady_clock::now() - started);
    if (us != 0) metrics->record_latency_sample("dispatch_exec", lane_label, static_cast<int64_t>(us));
  }
}

TcpInboundDispatch tcp_core_inbound_dispatch(std::weak_ptr<P2pModule> module,
                                             std::shared_ptr<TcpThreadMetrics> metrics) {
  return [module = std::move(module), metrics = std::move(metrics)](std::string_view peer, Bytes body,
                                                                     uint64_t verify, std::string_view lane_label) {
    auto m = module.lock();
    if (!m) return;
    // A head that does not decode is no error here: the node core decides without one.
    auto decoded = decode_head(body.span());
    const MsgPackHeadMeta* head = decoded ? &decoded->first : nullptr;
    if (!m->should_accept_inbound_peer_wire_head(peer, static_cast<int64_t>(verify), head)) return;
    InboundLocalObserve observe;
    observe.frame_recv_done_ts_us = current_cross_process_monotonic_us();
    wait_tcp_thread_dispatch_ready(*m, peer);
    observe.transport_stamp_ts_us = current_cross_process_monotonic_us();
    observe.dispatch_enqueued_ts_us = current_cross_process_monotonic_us();
    dispatch_tcp_inbound_direct(*m, peer, std::move(body), lane_label, observe, metrics.get());
  };
}

}  // namespace communication_core::p2p::tcp
