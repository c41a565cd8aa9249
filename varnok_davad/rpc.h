// Helpers of the RPC families on top of P2pModule: what makes a record a typed message, the
// responder handed to each request handler (untyped and typed by its request), the saturating
// microsecond conversion of observations, and the user-RPC handler registration.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <ratio>
#include <memory>
#include <string>

#include "varnok_davad/p2p_module.h"
#include "varnok_davad_contract/msg_pack.h"

namespace varnok_davad::p2p::rpc {

using varnok_davad_contract::p2p::rpc::MsgPack;

// A typed message: a codec record that names its fixed id (`static constexpr std::uint32_t
// kMsgId`, taken by name from varnok_davad_contract/msg_ids.h).
template <class M>
concept RpcMessage = varnok_davad_contract::p2p::rpc::MsgPackSerializePart<M> && requires {
  { M::kMsgId } -> std::convertible_to<std::uint32_t>;
};

// A request also names the type it is answered with (`using Response = ...`).
template <class R>
concept RpcRequest = RpcMessage<R> && RpcMessage<typename R::Response>;

template <RpcRequest R>
using ResponseOf = typename R::Response;

namespace detail {
// Whole units of Unit (a std::ratio) in d, truncated, clamped to [0, max]; no intermediate overflow.
template <class Unit, class Rep, class Period>
unsigned __int128 whole_units(std::chrono::duration<Rep, Period> d, unsigned __int128 max) noexcept {
  using namespace std::chrono;
  if (d <= d.zero()) return 0;
  const auto secs = duration_cast<seconds>(d);
  const auto sub_ns = duration_cast<nanoseconds>(d - secs).count();
  const unsigned __int128 units = static_cast<unsigned __int128>(secs.count()) * Unit::den +
                                  static_cast<unsigned __int128>(sub_ns) / (1'000'000'000 / Unit::den);
  return units < max ? units : max;
}
}  // namespace detail

// Whole microseconds, saturating at the largest i64; never negative.
template <class Rep, class Period>
std::int64_t duration_to_i64_us(std::chrono::duration<Rep, Period> d) noexcept {
  return static_cast<std::int64_t>(detail::whole_units<std::micro>(d, std::numeric_limits<std::int64_t>::max()));
}
// Whole milliseconds, saturating at the largest u64 (the timeout a raw call submits).
template <class Rep, class Period>
std::uint64_t duration_to_u64_ms(std::chrono::duration<Rep, Period> d) noexcept {
  return static_cast<std::uint64_t>(detail::whole_units<std::milli>(d, std::numeric_limits<std::uint64_t>::max()));
}

// Who asked, for one delivered request; answering reads it and never changes it.
class Responser {
 public:
  Responser(std::string node_id, std::string reply_next_hop, P2pModuleView view, std::uint64_t task_id,
            WireTransportLocalObserve local_observe)
      : node_id_(std::move(node_id)),
        reply_next_hop_(std::move(reply_next_hop)),
        view_(std::move(view)),
        task_id_(task_id),
        local_observe_(local_observe) {}

  std::shared_ptr<P2pModule> p2p() const { return view_.p2p_module(); }
  const std::string& node_id() const { return node_id_; }
  const std::string& reply_next_hop() const { return reply_next_hop_; }
  std::uint64_t task_id() const { return task_id_; }
  const WireTransportLocalObserve& local_observe() const { return local_observe_; }

  // Sends the encoded response package back to the requester.
  Task<P2pResult<>> send_resp_raw(WireMessageBody body, std::uint32_t msg_id,
                                  cr::RpcTransportPolicy policy = cr::RpcTransportPolicy::AllowTransferRpcFastPath) const;

  // Encodes a typed answer (raw parts move across uncopied) and sends it under the answer type's own
  // id with the request's task id. Each call sends one more answer; the responder keeps no state.
  template <RpcMessage M>
  Task<P2pResult<>> send_resp(MsgPack<M> resp) const {
    return send_resp_with_transport_policy(std::move(resp), cr::RpcTransportPolicy::AllowTransferRpcFastPath);
  }
  template <RpcMessage M>
  Task<P2pResult<>> send_resp_with_transport_policy(MsgPack<M> resp, cr::RpcTransportPolicy policy) const {
    return send_resp_raw(std::move(resp).into_wire_body(), M::kMsgId, policy);
  }

 private:
  std::string node_id_;
  std::string reply_next_hop_;
  P2pModuleView view_;
  std::uint64_t task_id_;
  WireTransportLocalObserve local_observe_;
};

// The responder of one request of type R: it answers only with R's response type.
template <RpcRequest R>
class RPCResponsor {
 public:
  explicit RPCResponsor(Responser responser) : responser_(std::move(responser)) {}

  const Responser& responser() const { return responser_; }
  const std::string& node_id() const { return responser_.node_id(); }
  std::shared_ptr<P2pModule> p2p() const { return responser_.p2p(); }

  Task<P2pResult<>> send_resp(MsgPack<ResponseOf<R>> resp) const { return responser_.send_resp(std::move(resp)); }
  Task<P2pResult<>> send_resp_with_transport_policy(MsgPack<ResponseOf<R>> resp, cr::RpcTransportPolicy policy) const {
    return responser_.send_resp_with_transport_policy(std::move(resp), policy);
  }

 private:
  Responser responser_;
};

inline Task<P2pResult<>> register_user_rpc_bytes_handler(
    P2pModule& module, std::string path, std::shared_ptr<varnok_davad_closed_sdk_consumer::UserRpcBytesHandler> handler) {
  return module.register_user_rpc_bytes_handler(std::move(path), std::move(handler));
}
inline Task<P2pResult<>> register_user_rpc_bytes_handler_async(
    P2pModule& module, std::string path,
    std::shared_ptr<varnok_davad_closed_sdk_consumer::UserRpcBytesAsyncHandler> handler) {
  return module.register_user_rpc_bytes_handler_async(std::move(path), std::move(handler));
}

}  // namespace varnok_davad::p2p::rpc
