#include "communication_core/p2p/transport_control/transport.h"

#include <thread>
#include <tuple>

namespace communication_core::p2p {

std::expected<NodeIdentifier, P2pError> NodeIdentifier::from_member(
    std::string id, std::vector<std::string> addresses, std::optional<uint16_t> port,
    uint64_t node_start_time, bool allow_portless) {
  if (!port && !allow_portless) return std::unexpected(P2pError::NodePortNotReady{std::move(id)});
  return NodeIdentifier{std::move(id), std::move(addresses), port.value_or(0), node_start_time};
}

PeerGen NodeIdentifier::peer_gen() const {
  return PeerGen{id, static_cast<decltype(PeerGen::node_start_time)>(node_start_time)};
}

std::strong_ordering DesiredConnTarget::operator<=>(const DesiredConnTarget& o) const {
  return std::tie(node.id, lane, node.node_start_time, node.port, node.addresses) <=>
         std::tie(o.node.id, o.lane, o.node.node_start_time, o.node.port, o.node.addresses);
}

std::string_view to_string(TransportSendKind kind) {
  return kind == TransportSendKind::Control ? "Control" : "Data";
}

bool should_enqueue_transport_fallback(P2pLane lane, const P2pError& err) {
  if (lane != P2pLane::IntraMachine) return false;
  auto* failed = err.get_if<P2pError::SendFailed>();
  return failed && std::string_view(failed->detail).starts_with(kShmWouldBlockPrefix);
}

void TransportSendEndpoint::wait_for_send_room(std::string_view, std::chrono::nanoseconds limit) {
  std::this_thread::sleep_for(limit);
}

TransportHandle::TransportHandle(std::shared_ptr<TransportSendEndpoint> intra,
                                 std::shared_ptr<TransportSendEndpoint> direct,
                                 varnok_framework::Sender<TransportSendLoopMsg> fallback,
                                 ShutdownOp shutdown)
    : intra_(std::move(intra)),
      direct_(std::move(direct)),
      fallback_(std::move(fallback)),
      shutdown_(std::move(shutdown)) {}

Task<std::expected<void, P2pError>> TransportHandle::send_data_buf(SendBuf buf, std::string dest,
                                                                   uint64_t task_id,
                                                                   uint32_t msg_id, P2pLane lane) {
  TransportSendReq req{std::move(buf), std::move(dest), task_id, msg_id, TransportSendKind::Data,
                       lane};
  co_return co_await send_async(std::move(req));
}

Task<std::expected<void, P2pError>> TransportHandle::send_control_buf(SendBuf buf,
                                                                      std::string dest,
                                                                      uint64_t task_id,
                                                                      uint32_t msg_id,
                                                                      P2pLane lane) {
  TransportSendReq req{std::move(buf), std::move(dest), task_id, msg_id,
                       TransportSendKind::Control, lane};
  co_return co_await send_async(std::move(req));
}

Task<std::expected<void, P2pError>> TransportHandle::send_async(std::string dest, SendBuf buf,
                                                                uint32_t msg_id, uint64_t task_id,
                                                                TransportSendKind kind,
                                                                P2pLane lane) {
  TransportSendReq req{std::move(buf), std::move(dest), task_id, msg_id, kind, lane};
  co_return co_await send_async(std::move(req));
}

std::optional<std::expected<void, P2pError>> TransportHandle::try_send_inline_nonblocking(
    const TransportSendReq& req) const {
  if (req.lane != P2pLane::IntraMachine || !intra_ || !intra_->supports_nonblocking_send())
    return std::nullopt;
  // The copy shares the byte parts; only the part list is new.
  auto outcome = intra_->try_send_buf_nonblocking(req.dest, req.task_id, req.msg_id, req.buf);
  if (auto* done = std::get_if<std::expected<void, P2pError>>(&outcome)) return std::move(*done);
  return std::nullopt;
}

std::expected<void, P2pError> TransportHandle::try_send_now(TransportSendReq req) {
  const auto& ep = endpoint(req.lane);
  if (!ep || !ep->supports_nonblocking_send())
    return std::unexpected(P2pError::SendFailed{
        fmt::format("no non-blocking transport endpoint for lane={} dest={}", req.lane, req.dest)});
  auto outcome = ep->try_send_buf_nonblocking(req.dest, req.task_id, req.msg_id, req.buf);
  auto* done = std::get_if<std::expected<void, P2pError>>(&outcome);
  if (!done)
    return std::unexpected(P2pError::SendFailed{
        fmt::format("transport endpoint did not take the request: lane={} dest={}", req.lane, req.dest)});
  if (*done || !should_enqueue_transport_fallback(req.lane, done->error())) return std::move(*done);
  const auto kind = req.kind;
  const auto lane = req.lane;
  std::string dest = req.dest;
  if (auto queued = fallback_.try_send(TransportSendLoopMsg{std::move(req)}); !queued)
    return std::unexpected(P2pError::SendFailed{
        fmt::format("transport fallback queue {}: kind={} lane={} dest={}",
                    queued.error().kind == varnok_framework::TrySendError<TransportSendLoopMsg>::Kind::Full ? "full"
                                                                                                          : "closed",
                    kind, lane, dest)});
  return {};
}

Task<std::expected<void, P2pError>> TransportHandle::send_async(TransportSendReq req) {
  auto inline_result = try_send_inline_nonblocking(req);
  if (!inline_result) {
    auto& ep = endpoint(req.lane);
    if (!ep)
      co_return std::unexpected(P2pError::SendFailed{
          fmt::format("no transport endpoint for lane={} dest={}", req.lane, req.dest)});
    co_return co_await ep->send_buf_async(std::move(req.dest), req.task_id, req.msg_id,
                                          std::move(req.buf));
  }
  if (*inline_result || !should_enqueue_transport_fallback(req.lane, inline_result->error()))
    co_return std::move(*inline_result);
  const auto kind = req.kind;
  const auto lane = req.lane;
  std::string dest = req.dest;
  TransportSendLoopMsg msg{std::move(req)};
  auto queued = co_await fallback_.send(std::move(msg));
  if (!queued)
    co_return std::unexpected(P2pError::SendFailed{
        fmt::format("transport fallback queue closed: kind={} lane={} dest={} err={}", kind, lane,
                    dest, "channel closed")});
  co_return std::expected<void, P2pError>{};
}

Task<std::expected<void, P2pError>> TransportHandle::shutdown() {
  if (shut_down_.exchange(true)) co_return std::expected<void, P2pError>{};
  TransportSendLoopMsg msg{TransportSendLoopShutdown{}};
  // A closed queue means the send thread is gone already; nothing to tell it.
  (void)co_await fallback_.send(std::move(msg));
  if (!shutdown_) co_return std::expected<void, P2pError>{};
  co_return shutdown_();
}

}  // namespace communication_core::p2p
