#include "varnok_kv/client_transfer_engine/p2p_transfer_rpc.h"

#include <chrono>
#include <memory>
#include <utility>

#include "varnok_davad/rpc_call.h"
#include "varnok_davad/rpc_handler.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::client_transfer_engine {

namespace {

namespace rpc = varnok_davad::p2p::rpc;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLog = "varnok_kv::client_transfer_engine";
constexpr auto kForce = varnok_davad_contract::closed_runtime::RpcTransportPolicy::ForceTransport;
constexpr std::string_view kNotMember = "requester is not a current cluster member";

template <class Resp>
Resp error_answer(const KvError& error) {
  return Resp{static_cast<std::uint32_t>(error.code()), error.to_json()};
}

bool is_current_member(const ClientTransferEngineView& view, const std::string& node_id) {
  const bool member = view.cluster_manager()->get_member_info_cached(node_id).has_value();
  if (!member) VARNOK_WARN(kLog, "p2p raw-memory request from {} refused: {}", node_id, kNotMember);
  return member;
}

Task<void> serve_raw_read(ClientTransferEngineView view, rpc::RPCResponsor<RawMemReadReq> responder,
                          RawMemReadReq request) {
  auto pool = view.client_seg_pool();
  const bool member = is_current_member(view, responder.node_id());
  auto answering = answer_raw_mem_read(*pool, request, member);
  MsgPack<RawMemReadRespWire> answer = co_await std::move(answering);
  auto sending = responder.send_resp_with_transport_policy(std::move(answer), kForce);
  auto sent = co_await std::move(sending);
  if (!sent) VARNOK_WARN(kLog, "p2p_raw_read send_resp failed: {}", sent.error().debug());
}

Task<void> serve_raw_write(ClientTransferEngineView view, rpc::RPCResponsor<RawMemWriteReq> responder,
                           MsgPack<RawMemWriteReq> request, Clock::time_point decoded) {
  const auto start = Clock::now();
  const std::uint64_t payload_len = request.raw_bytes.empty() ? 0 : request.raw_bytes.front().size();
  auto pool = view.client_seg_pool();
  const bool member = is_current_member(view, responder.node_id());
  auto answering = answer_raw_mem_write(*pool, request, member);
  RawMemWriteRespWire resp = co_await std::move(answering);
  const std::uint32_t code = resp.code;
  const auto handled = Clock::now();
  MsgPack<RawMemWriteRespWire> answer{std::move(resp), {}};
  auto sending = responder.send_resp_with_transport_policy(std::move(answer), kForce);
  auto sent = co_await std::move(sending);
  const auto done = Clock::now();
  const auto us = [](auto d) { return rpc::duration_to_i64_us(d); };
  const auto& req = request.serialize_part;
  if (sent) {
    VARNOK_DEBUG(kLog,
                 "p2p_raw_write timing: task_id={} from_node={} target_addr={:#x} req_len={} payload_len={} "
                 "queue_delay_us={} handler_us={} send_resp_us={} total_us={} resp_error_code={}",
                 responder.responser().task_id(), responder.node_id(), req.target_addr, req.len, payload_len,
                 us(start - decoded), us(handled - start), us(done - handled), us(done - start), code);
  } else {
    VARNOK_WARN(kLog,
                "p2p_raw_write timing send_resp_failed: task_id={} from_node={} target_addr={:#x} req_len={} "
                "payload_len={} queue_delay_us={} handler_us={} send_resp_us={} total_us={} resp_error_code={} err={}",
                responder.responser().task_id(), responder.node_id(), req.target_addr, req.len, payload_len,
                us(start - decoded), us(handled - start), us(done - handled), us(done - start), code,
                sent.error().debug());
  }
}

template <class OnRead, class OnWrite>
Task<void> register_handlers(std::shared_ptr<P2pModule> p2p, OnRead on_read, OnWrite on_write) {
  // A failed registration is logged where it fails; the transfer engine then meets a peer error.
  auto reading = rpc::regist_rpc_recv<RawMemReadReq>(*p2p, std::move(on_read));
  auto read_registered = co_await std::move(reading);
  auto writing = rpc::regist_rpc_recv<RawMemWriteReq>(*p2p, std::move(on_write));
  auto write_registered = co_await std::move(writing);
  (void)read_registered;
  (void)write_registered;
}

}  // namespace

Task<std::expected<Bytes, KvError>> call_raw_mem_read(P2pModule& p2p, std::string peer, std::uint64_t src_addr,
                                                      std::uint64_t len) {
  MsgPack<RawMemReadReq> request{RawMemReadReq{src_addr, len}, {}};
  auto calling = rpc::RPCCaller<RawMemReadReq>::call_with_transport_policy(p2p, std::move(peer), std::move(request), 1,
                                                                           std::nullopt, kForce);
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(KvError(std::move(answer.error())));
  const RawMemReadRespWire& resp = answer->serialize_part;
  if (resp.code != 0) co_return std::unexpected(KvError::from_json(static_cast<std::int32_t>(resp.code), resp.detail));
  if (answer->raw_bytes.empty()) {
    co_return std::unexpected(KvError(P2pTransferError::MissingPayload{"call_raw_mem_read: missing raw_bytes"}));
  }
  co_return std::move(answer->raw_bytes.front());
}

Task<std::expected<void, KvError>> call_raw_mem_write(P2pModule& p2p, std::string peer, std::uint64_t target_addr,
                                                      std::uint64_t len, Bytes payload) {
  MsgPack<RawMemWriteReq> request{RawMemWriteReq{target_addr, len}, {}};
  request.raw_bytes.push_back(std::move(payload));
  auto calling = rpc::RPCCaller<RawMemWriteReq>::call_with_transport_policy(p2p, std::move(peer), std::move(request), 1,
                                                                            std::nullopt, kForce);
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(KvError(std::move(answer.error())));
  const RawMemWriteRespWire& resp = answer->serialize_part;
  if (resp.code != 0) co_return std::unexpected(KvError::from_json(static_cast<std::int32_t>(resp.code), resp.detail));
  co_return std::expected<void, KvError>{};
}

void register_transfer_rpc(const ClientTransferEngineView& view) {
  auto p2p = view.p2p_module();
  p2p->register_rpc_response_msg_id(RawMemReadRespWire::kMsgId);
  p2p->register_rpc_response_msg_id(RawMemWriteRespWire::kMsgId);
  auto on_read = [view](rpc::RPCResponsor<RawMemReadReq> responder, MsgPack<RawMemReadReq> request) {
    view.spawn("p2p_raw_read", serve_raw_read(view, std::move(responder), request.serialize_part));
  };
  auto on_write = [view](rpc::RPCResponsor<RawMemWriteReq> responder, MsgPack<RawMemWriteReq> request) {
    const auto decoded = Clock::now();
    view.spawn("p2p_raw_write", serve_raw_write(view, std::move(responder), std::move(request), decoded));
  };
  view.spawn("register_p2p_transfer_rpc", register_handlers(std::move(p2p), std::move(on_read), std::move(on_write)));
}

Task<std::expected<Bytes, std::string>> handle_raw_mem_read(const client_seg_pool::ClientSegPool& pool,
                                                            std::uint64_t src_addr, std::uint64_t len) {
  if (len == 0) co_return std::unexpected(std::string("len must be > 0"));
  auto reading = pool.read_from_segment(src_addr, len);
  auto snapshot = co_await std::move(reading);
  if (snapshot) VARNOK_DEBUG(kLog, "p2p_raw_read snapshot: src_addr={:#x} len={}", src_addr, len);
  co_return std::move(snapshot);
}

Task<std::expected<void, std::string>> handle_raw_mem_write(const client_seg_pool::ClientSegPool& pool,
                                                            std::uint64_t target_addr, std::uint64_t len,
                                                            const Bytes& payload) {
  if (len == 0) co_return std::unexpected(std::string("len must be > 0"));
  if (payload.size() != len) {
    co_return std::unexpected(fmt::format("payload length mismatch: expected={}, actual={}", len, payload.size()));
  }
  auto copying = pool.copy_into_segment(target_addr, payload.span());
  co_return co_await std::move(copying);
}

Task<MsgPack<RawMemReadRespWire>> answer_raw_mem_read(const client_seg_pool::ClientSegPool& pool,
                                                      const RawMemReadReq& request, bool requester_is_member) {
  if (!requester_is_member) {
    co_return MsgPack<RawMemReadRespWire>{error_answer<RawMemReadRespWire>(P2pTransferError::InvalidArg{std::string(kNotMember)}),
                                          {}};
  }
  auto reading = handle_raw_mem_read(pool, request.src_addr, request.len);
  auto snapshot = co_await std::move(reading);
  if (!snapshot) {
    co_return MsgPack<RawMemReadRespWire>{
        error_answer<RawMemReadRespWire>(P2pTransferError::InvalidArg{std::move(snapshot.error())}), {}};
  }
  MsgPack<RawMemReadRespWire> answer;
  answer.raw_bytes.push_back(std::move(*snapshot));
  co_return answer;
}

Task<RawMemWriteRespWire> answer_raw_mem_write(const client_seg_pool::ClientSegPool& pool,
                                               const MsgPack<RawMemWriteReq>& request, bool requester_is_member) {
  if (!requester_is_member) {
    co_return error_answer<RawMemWriteRespWire>(P2pTransferError::InvalidArg{std::string(kNotMember)});
  }
  if (request.raw_bytes.empty()) {
    co_return error_answer<RawMemWriteRespWire>(P2pTransferError::MissingPayload{"p2p_raw_write: missing raw_bytes[0]"});
  }
  auto writing = handle_raw_mem_write(pool, request.serialize_part.target_addr, request.serialize_part.len,
                                      request.raw_bytes.front());
  auto written = co_await std::move(writing);
  if (!written) co_return error_answer<RawMemWriteRespWire>(P2pTransferError::InvalidArg{std::move(written.error())});
  co_return RawMemWriteRespWire{};
}

}  // namespace varnok_kv::client_transfer_engine
