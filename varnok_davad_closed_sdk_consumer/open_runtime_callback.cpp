#include "varnok_davad_closed_sdk_consumer/open_runtime_callback.h"

#include <fmt/format.h>

namespace varnok_davad_closed_sdk_consumer {

namespace {
namespace codec = varnok_davad_contract::codec;

Task<std::expected<Bytes, std::string>> serve_open_runtime_bytes(std::shared_ptr<const TransferEngineOpenRuntimeHandler> handler,
                                                                 Bytes request_bytes) {
  auto request = codec::decode<cr::ClosedRuntimeTransferEngineOpenRuntimeRequest>(request_bytes.span());
  request_bytes = Bytes();  // decoding copied what it needs
  if (!request) {
    co_return std::unexpected(fmt::format("closed SDK transfer-engine open-runtime request decode failed: {}", request.error()));
  }
  auto serving = (*handler)(std::move(*request));
  auto answer = co_await std::move(serving);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Bytes::from_vector(codec::encode(*answer));
}
}  // namespace

std::expected<std::uint64_t, ClosedSdkConsumerError> register_transfer_engine_open_runtime_callback(
    TransferEngineOpenRuntimeHandler handler) {
  auto shared = std::make_shared<const TransferEngineOpenRuntimeHandler>(std::move(handler));
  return register_host_async_bytes_callback([shared = std::move(shared)](Bytes request) {
    return serve_open_runtime_bytes(shared, std::move(request));
  });
}

}  // namespace varnok_davad_closed_sdk_consumer
