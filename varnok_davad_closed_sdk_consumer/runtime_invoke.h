// The module's road to the library's runtime requests: runtime_invoke encodes one
// ClosedRuntimeRequest, submits it with runtime_completion_callback and awaits the one completion
// without blocking a thread. Dropping a waiting invocation is always safe: a late completion only
// returns the library's buffer. Also the deferred retry of a handle drop (the drop itself is a
// typed call).
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "varnok_davad_closed_sdk/closed_sdk.h"
#include "varnok_davad_closed_sdk_consumer/consumer_error.h"
#include "varnok_framework/bytes.h"
#include "varnok_framework/channel.h"
#include "varnok_framework/runtime.h"

namespace varnok_davad_closed_sdk_consumer {

using varnok_framework::Bytes;
using varnok_framework::Task;

// The user pointer of one asynchronous request: where the completion delivers (status, payload).
struct RuntimeCompletionState {
  varnok_framework::OneshotSender<std::pair<std::int32_t, Bytes>> sender;
};

// The completion function of every asynchronous request; frees the state. The payload is viewed
// in place and returned to the library when its last reference goes.
extern "C" void runtime_completion_callback(void* user, RuntimeCompletionResult result);

// The library's buffer as Bytes, released through the library exactly once (empty for null).
Bytes adopt_library_buffer(const RuntimeCompletionResult& result);

Task<std::expected<cr::ClosedRuntimeResponse, ClosedSdkConsumerError>> runtime_invoke(
    const cr::ClosedRuntimeRequest& request);

// Retries the drop in a detached task on the current runtime: every 100 ms while refused for live
// dependants, at most 200 attempts; the outcome is only logged.
void spawn_deferred_drop_runtime_handle(cr::ClosedRuntimeHandle handle, std::string_view reason);

}  // namespace varnok_davad_closed_sdk_consumer
