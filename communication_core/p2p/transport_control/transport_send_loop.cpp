#include "communication_core/p2p/transport_control/transport_send_loop.h"

#include "varnok_util/log/log.h"
#include "varnok_util/run_async_from_sync.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace communication_core::p2p {
namespace {

constexpr std::string_view kLog = "communication_core::p2p::transport_control";
constexpr auto kRoomWaitBound = std::chrono::milliseconds(100);

enum class LoopStep { Next, Stop };

struct SendLoop {
  TransportSendLoopArgs args;

  void run() {
    while (true) {
      if (!args.shutdown.is_running()) {
        VARNOK_DEBUG(kLog, "p2p transport send thread stopped by shutdown before recv");
        return;
      }
      auto next = args.runtime->block_on(args.rx.recv());
      if (!next || !*next) {
        VARNOK_DEBUG(kLog, "p2p transport send thread stopped because send queue closed");
        return;
      }
      auto* req = std::get_if<TransportSendReq>(&**next);
      if (!req) {
        VARNOK_DEBUG(kLog, "p2p transport send thread received shutdown");
        return;
      }
      if (!args.shutdown.is_running()) {
        VARNOK_DEBUG(kLog,
                     "p2p transport send thread stopped by shutdown before send: lane={} dest={} "
                     "msg_id={} task_id={}",
                     req->lane, req->dest, req->msg_id, req->task_id);
        return;
      }
      if (send_with_retries(*req) == LoopStep::Stop) return;
    }
  }

  LoopStep send_with_retries(const TransportSendReq& req) {
    const auto started = std::chrono::steady_clock::now();
    while (true) {
      if (!args.shutdown.is_running()) {
        VARNOK_DEBUG(kLog,
                     "p2p transport send thread stopped by shutdown during fallback retry: "
                     "lane={} dest={} msg_id={} task_id={}",
                     req.lane, req.dest, req.msg_id, req.task_id);
        return LoopStep::Stop;
      }
      auto attempt = varnok_util::block_on_sync_async_bridge(
          *args.runtime, send_fallback_req_once(args.intra.get(), args.direct.get(), req));
      if (!attempt) {
        VARNOK_WARN(kLog,
                    "transport send thread bridge failed: kind={} lane={} dest={} msg_id={} "
                    "task_id={} err={}",
                    req.kind, req.lane, req.dest, req.msg_id, req.task_id, attempt.error());
        return LoopStep::Stop;
      }
      if (*attempt) return LoopStep::Next;
      const P2pError& err = attempt->error();
      if (!should_enqueue_transport_fallback(req.lane, err)) {
        VARNOK_WARN(kLog,
                    "transport fallback send failed: kind={} lane={} dest={} msg_id={} "
                    "task_id={} err={}",
                    req.kind, req.lane, req.dest, req.msg_id, req.task_id, err.debug());
        return LoopStep::Next;
      }
      auto waited = std::chrono::steady_clock::now() - started;
      if (waited >= args.would_block_budget) {
        VARNOK_WARN(kLog,
                    "transport fallback send dropped: receiver took nothing for {}ms: kind={} "
                    "lane={} dest={} msg_id={} task_id={} err={}",
                    std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(),
                    req.kind, req.lane, req.dest, req.msg_id, req.task_id, err.debug());
        return LoopStep::Next;
      }
      // Woken as soon as the receiver takes something; the bound keeps shutdown and the budget
      // checked even when it never does.
      TransportSendEndpoint* ep = req.lane == P2pLane::IntraMachine ? args.intra.get() : args.direct.get();
      const auto left = args.would_block_budget - waited;
      const auto wait = std::min<std::chrono::nanoseconds>(left, kRoomWaitBound);
      if (ep) {
        ep->wait_for_send_room(req.dest, wait);
      } else {
        std::this_thread::sleep_for(wait);
      }
    }
  }
};

}  // namespace

Task<std::expected<void, P2pError>> send_fallback_req_once(TransportSendEndpoint* intra,
                                                           TransportSendEndpoint* direct,
                                                           const TransportSendReq& req) {
  TransportSendEndpoint* ep = req.lane == P2pLane::IntraMachine ? intra : direct;
  if (!ep)
    co_return std::unexpected(P2pError::SendFailed{
        fmt::format("no transport endpoint for lane={} dest={}", req.lane, req.dest)});
  if (req.lane == P2pLane::IntraMachine && ep->supports_nonblocking_send()) {
    auto outcome = ep->try_send_buf_nonblocking(req.dest, req.task_id, req.msg_id, req.buf);
    if (auto* done = std::get_if<std::expected<void, P2pError>>(&outcome))
      co_return std::move(*done);
  }
  co_return co_await ep->send_buf_async(req.dest, req.task_id, req.msg_id, req.buf);
}

std::expected<std::thread, std::string> spawn_transport_send_thread(TransportSendLoopArgs args) {
  try {
    return std::thread([loop = SendLoop{std::move(args)}]() mutable {
      // The OS keeps 15 bytes of a thread name.
      pthread_setname_np(pthread_self(), std::string("p2p_transport_send").substr(0, 15).c_str());
      loop.run();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("spawn p2p transport send thread failed: {}", e.what()));
  }
}

}  // namespace communication_core::p2p
