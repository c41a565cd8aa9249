// How the blocking faces of the user API wait for the framework's async operations: through the
// sync-to-async bridge, whose refusal or failure becomes ApiError::Unknown "runtime bridge failed: ...".
#pragma once

#include <expected>
#include <utility>

#include <fmt/format.h>

#include "varnok_framework/runtime.h"
#include "varnok_kv/error/kv_error.h"
#include "varnok_util/run_async_from_sync.h"

namespace varnok_kv::user_api {

namespace detail {
template <class T>
std::expected<T, KvError> bridged(std::expected<std::expected<T, KvError>, varnok_util::SyncAsyncError> done) {
  if (!done) {
    return std::unexpected(KvError(ApiError::Unknown{fmt::format("runtime bridge failed: {}", done.error())}));
  }
  return std::move(*done);
}
}  // namespace detail

template <class T>
std::expected<T, KvError> block_on_bridge(varnok_framework::Runtime& runtime,
                                          varnok_framework::Task<std::expected<T, KvError>> task) {
  return detail::bridged<T>(varnok_util::block_on_sync_async_bridge(runtime, std::move(task)));
}

// The same for a short call run on the calling thread (varnok_util::block_on_sync_async_bridge_inline).
template <class T>
std::expected<T, KvError> block_on_bridge_inline(varnok_framework::Runtime& runtime,
                                                 varnok_framework::Task<std::expected<T, KvError>> task) {
  return detail::bridged<T>(varnok_util::block_on_sync_async_bridge_inline(runtime, std::move(task)));
}

}  // namespace varnok_kv::user_api
