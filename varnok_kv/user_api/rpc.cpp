#include "varnok_kv/user_api/rpc.h"

#include "varnok_kv/user_api/bridge.h"
#include "varnok_kv/user_api/user_rpc.h"

namespace varnok_kv::user_api::rpc {

using varnok_framework::Bytes;
using varnok_framework::Task;

std::expected<Bytes, KvError> VarnokUserRpcHandler::handle(std::string from_node,
                                                           std::span<const std::byte> payload) {
  auto request = codec_flat_dict::decode_flat_dict_bytes(payload);
  if (!request) return std::unexpected(std::move(request.error()));
  auto answer = (*handler_)(std::move(from_node), std::move(*request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto encoded = codec_flat_dict::encode_flat_dict_bytes(*answer);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  return Bytes::from_vector(std::move(*encoded));
}

std::expected<FlatDict, KvError> VarnokUserRpcImpl::call(std::string_view node_id, std::string_view path,
                                                         FlatDict request, std::optional<std::uint64_t> timeout_ms) {
  const std::uint64_t timeout = timeout_ms.value_or(user_rpc::kMinUserRpcTimeoutMs);
  if (auto allowed = user_rpc::check_user_rpc_timeout(timeout); !allowed) return std::unexpected(std::move(allowed.error()));
  auto encoded = codec_flat_dict::encode_flat_dict_bytes(request);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  // A short call: it runs on the caller's thread, which the response wakes directly.
  auto answer = block_on_bridge_inline(*runtime_, user_rpc::user_rpc_call(p2p_view_, std::string(node_id),
                                                                        std::string(path),
                                                                        Bytes::from_vector(std::move(*encoded)), timeout));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return codec_flat_dict::decode_flat_dict_bytes(answer->span());
}

namespace {
// Holds the module until the registration has landed; the module logs a failure.
Task<void> register_path(std::shared_ptr<varnok_davad::p2p::P2pModule> module, std::string path,
                         std::shared_ptr<VarnokUserRpcHandler> handler) {
  (void)co_await p2p::p2p_module::user_rpc_register_handler(*module, std::move(path), std::move(handler));
}
}  // namespace

std::expected<void, KvError> VarnokUserRpcImpl::register_handler(std::string_view path,
                                                                 std::shared_ptr<const UserRpcAppHandler> handler) {
  auto module = p2p_view_.p2p_module();
  p2p_view_.spawn("p2p_register_user_rpc_bytes_handler",
             register_path(std::move(module), std::string(path),
                           std::make_shared<VarnokUserRpcHandler>(std::move(handler))));
  return {};
}

}  // namespace varnok_kv::user_api::rpc
