// Typed handler registration: a module binds a request type's own message id, on this node, to a
// delivery callback that decodes each request of that type into its typed package (raw parts stay
// slices of the received body) and hands it, with the request's responder, to the module's handler.
//
// The registration is awaited: the step that registers learns whether the binding is in place
// (a failure is also logged at error level), so a step completes only once its handlers are bound.
// Registration and delivery hold the framework only through weak views.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <utility>

#include "varnok_davad/rpc.h"
#include "varnok_framework/panic.h"

namespace varnok_davad::p2p::rpc {

using varnok_davad_closed_sdk_consumer::HostDispatchHandler;
using varnok_davad_closed_sdk_consumer::HostDispatchRequestRef;

// A handler of requests of type R. It is called once per delivered request, on the library's
// delivering thread and possibly on several at once, so it must not wait: it starts its module's
// task with the responder and the request and returns.
template <class H, class R>
concept RpcRequestHandler = RpcRequest<R> && std::invocable<const H&, RPCResponsor<R>, MsgPack<R>>;

namespace detail {
// The delivery's answers when no handler can run: the framework that owned the module is gone, or
// the handler panicked (the library's thread must not unwind).
P2pError framework_gone_error(std::uint32_t msg_id);
P2pError handler_panicked_error(std::uint32_t msg_id, const varnok_framework::Panic& panic);
// The responder of one delivered request: the node that started it, the hop it arrived through.
Responser make_responser(const HostDispatchRequestRef& request, P2pModuleView view);
}  // namespace detail

// The untyped delivery callback of R. A request whose typed part does not decode (or whose body does
// not fit its lengths) runs no handler and is refused with InvalidMessage; the requester gets no
// answer and its call ends by its timeout.
template <RpcRequest R, RpcRequestHandler<R> H>
std::shared_ptr<HostDispatchHandler> regist_dispatch(P2pModuleView view, H handler) {
  auto shared_handler = std::make_shared<const H>(std::move(handler));
  return std::make_shared<HostDispatchHandler>(
      [view = std::move(view), handler = std::move(shared_handler)](
          const HostDispatchRequestRef& request, varnok_framework::Bytes body) -> std::expected<void, P2pError> {
        if (view.framework().expired()) return std::unexpected(detail::framework_gone_error(R::kMsgId));
        const std::span<const std::uint32_t> raw_lengths(request.raw.raw_bytes_lengths_ptr,
                                                         request.raw.raw_bytes_lengths_len);
        auto pack = MsgPack<R>::decode_from_body_view(request.raw.serialize_part_length, raw_lengths, body);
        body = varnok_framework::Bytes();  // the raw parts keep their own references
        if (!pack) return std::unexpected(std::move(pack.error()));
        try {
          (*handler)(RPCResponsor<R>(detail::make_responser(request, view)), std::move(*pack));
        } catch (const varnok_framework::Panic& panic) {
          return std::unexpected(detail::handler_panicked_error(R::kMsgId, panic));
        }
        return {};
      });
}

// Binds R's message id on `module`'s node to `handler`; a later binding of the same id replaces it.
// Must be called after the module's view is attached (it panics otherwise).
template <RpcRequest R, RpcRequestHandler<R> H>
Task<P2pResult<>> regist_rpc_recv(P2pModule& module, H handler) {
  auto callback = regist_dispatch<R>(module.module_view(), std::move(handler));
  return module.regist_dispatch_raw(R::kMsgId, std::move(callback));
}

// The same registration through a marker value: `co_await RPCHandler<R>{}.regist(module, handler)`.
template <RpcRequest R>
struct RPCHandler {
  template <RpcRequestHandler<R> H>
  Task<P2pResult<>> regist(P2pModule& module, H handler) const {
    return regist_rpc_recv<R>(module, std::move(handler));
  }
};

}  // namespace varnok_davad::p2p::rpc
