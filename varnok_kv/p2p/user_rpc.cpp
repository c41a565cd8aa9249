#include "varnok_kv/p2p/user_rpc.h"

namespace varnok_kv::p2p::p2p_module {

std::expected<UserRpcBytesOutput, KvError> UserRpcHandler::handle_observed(std::string from_node,
                                                                           std::span<const std::byte> payload) {
  auto out = handle(std::move(from_node), payload);
  if (!out) return std::unexpected(std::move(out.error()));
  return UserRpcBytesOutput{std::move(*out), {}};
}

UserRpcBytesError to_user_rpc_error(const KvError& error) { return UserRpcBytesError{error.code(), error.to_json()}; }

UserRpcBytesResult KvUserRpcBytesHandlerAdapter::handle(std::string_view from_node, std::span<const std::byte> payload) {
  auto out = handler_->handle_observed(std::string(from_node), payload);
  if (!out) return std::unexpected(to_user_rpc_error(out.error()));
  return std::move(*out);
}

Task<UserRpcBytesResult> KvUserRpcBytesAsyncHandlerAdapter::handle(std::string from_node, Bytes payload) {
  auto handler = handler_;
  auto out = co_await handler->handle(std::move(from_node), std::move(payload));
  if (!out) co_return std::unexpected(to_user_rpc_error(out.error()));
  co_return UserRpcBytesOutput{std::move(*out), {}};
}

Task<varnok_davad::p2p::P2pResult<>> user_rpc_register_handler(varnok_davad::p2p::P2pModule& module, std::string path,
                                                              std::shared_ptr<UserRpcHandler> handler) {
  auto adapter = std::make_shared<KvUserRpcBytesHandlerAdapter>(std::move(handler));
  return module.register_user_rpc_bytes_handler(std::move(path), std::move(adapter));
}

Task<varnok_davad::p2p::P2pResult<>> user_rpc_register_handler_async(varnok_davad::p2p::P2pModule& module,
                                                                    std::string path,
                                                                    std::shared_ptr<UserRpcAsyncHandler> handler) {
  auto adapter = std::make_shared<KvUserRpcBytesAsyncHandlerAdapter>(std::move(handler));
  return module.register_user_rpc_bytes_handler_async(std::move(path), std::move(adapter));
}

}  // namespace varnok_kv::p2p::p2p_module
