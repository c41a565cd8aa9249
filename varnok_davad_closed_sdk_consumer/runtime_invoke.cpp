#include "varnok_davad_closed_sdk_consumer/runtime_invoke.h"

#include <chrono>
#include <memory>

#include "varnok_davad_closed_sdk_consumer/typed_calls.h"
#include "varnok_util/log/log.h"

namespace varnok_davad_closed_sdk_consumer {

namespace {
constexpr std::string_view kLogTarget = "varnok_davad::closed_sdk";
constexpr std::uint64_t kDeferredDropAttempts = 200;
constexpr auto kDeferredDropPause = std::chrono::milliseconds(100);

template <class T>
std::expected<T, ClosedSdkConsumerError> decode_payload(const Bytes& payload) {
  auto value = varnok_davad_contract::codec::decode<T>(payload.span());
  if (!value) {
    return std::unexpected(ClosedSdkConsumerError{ClosedSdkConsumerError::PayloadDecode{
        std::string(varnok_davad_contract::codec::kDecodeErrorText)}});
  }
  return std::move(*value);
}
}  // namespace

Bytes adopt_library_buffer(const RuntimeCompletionResult& result) {
  if (result.ptr == nullptr) return Bytes();
  const OwnedBytes owned{result.ptr, result.len, result.cap};
  return Bytes::wrap_foreign(result.ptr, result.len,
                             [owned] { varnok_davad_closed_runtime_release_owned_bytes(owned); });
}

extern "C" void runtime_completion_callback(void* user, RuntimeCompletionResult result) {
  std::unique_ptr<RuntimeCompletionState> state(static_cast<RuntimeCompletionState*>(user));
  // Nobody listening: the pair is dropped here, which returns the buffer at once.
  state->sender.send({result.status, adopt_library_buffer(result)});
}

Task<std::expected<cr::ClosedRuntimeResponse, ClosedSdkConsumerError>> runtime_invoke(
    const cr::ClosedRuntimeRequest& request) {
  const auto encoded = varnok_davad_contract::codec::encode(request);
  auto [tx, rx] = varnok_framework::oneshot<std::pair<std::int32_t, Bytes>>();
  auto state = std::make_unique<RuntimeCompletionState>(RuntimeCompletionState{std::move(tx)});
  const std::int32_t submitted = varnok_davad_closed_runtime_call_async(
      reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size(), state.get(),
      &runtime_completion_callback);
  if (submitted != 0) co_return std::unexpected(ClosedSdkConsumerError{ClosedSdkConsumerError::SubmitFailed{submitted}});
  state.release();  // the library owns it until the completion frees it
  auto received = co_await rx.recv();
  if (!received) co_return std::unexpected(ClosedSdkConsumerError{ClosedSdkConsumerError::CompletionChannelDropped{}});
  auto [status, payload] = std::move(*received);
  if (status == 0) co_return decode_payload<cr::ClosedRuntimeResponse>(payload);
  if (status == 1) {
    auto error = decode_payload<cr::ClosedRuntimeError>(payload);
    if (!error) co_return std::unexpected(std::move(error.error()));
    co_return std::unexpected(ClosedSdkConsumerError{ClosedSdkConsumerError::RuntimeCallFailed{std::move(*error)}});
  }
  co_return std::unexpected(ClosedSdkConsumerError{ClosedSdkConsumerError::SubmitFailed{status}});
}

namespace {
Task<void> deferred_drop(cr::ClosedRuntimeHandle handle, std::string reason) {
  namespace log = varnok_util::log;
  const std::string kind(cr::handle_kind_name(handle.kind));
  for (std::uint64_t attempt = 1; attempt <= kDeferredDropAttempts; ++attempt) {
    auto dropped = co_await drop_runtime_handle(handle);
    if (dropped) {
      VARNOK_EVENT(log::Level::Info, kLogTarget,
                   VARNOK_FIELDS(log::kv("reason", reason), log::kv("handle_kind", kind),
                                 log::kv("handle_raw", handle.raw), log::kv("attempt", attempt)),
                   "deferred closed runtime handle drop succeeded");
      co_return;
    }
    const ClosedSdkConsumerError error = std::move(dropped.error());
    if (is_live_dependent_drop_error(error) && attempt < kDeferredDropAttempts) {
      co_await varnok_framework::sleep_for(kDeferredDropPause);
      continue;
    }
    const auto* runtime = error.runtime_error();
    if (runtime != nullptr && std::holds_alternative<cr::error::InvalidHandle>(*runtime)) {
      VARNOK_EVENT(log::Level::Debug, kLogTarget,
                   VARNOK_FIELDS(log::kv("reason", reason), log::kv("handle_kind", kind),
                                 log::kv("handle_raw", handle.raw)),
                   "deferred closed runtime handle already dropped");
      co_return;
    }
    VARNOK_EVENT(log::Level::Warn, kLogTarget,
                 VARNOK_FIELDS(log::kv("reason", reason), log::kv("handle_kind", kind),
                               log::kv("handle_raw", handle.raw), log::kv("attempt", attempt),
                               log::kv("err", error.display())),
                 "deferred closed runtime handle drop failed");
    co_return;
  }
}
}  // namespace

void spawn_deferred_drop_runtime_handle(cr::ClosedRuntimeHandle handle, std::string_view reason) {
  varnok_framework::spawn(deferred_drop(handle, std::string(reason)));
}

}  // namespace varnok_davad_closed_sdk_consumer
