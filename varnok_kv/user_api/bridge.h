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

template <class T>
std::expected<T, KvError> block_on_bridge(varnok_framework::Runtime& runtime,
                                          varnok_framework::Task<std::expected<T, KvError>> task) {
  auto done = varnok_util::block_on_sync_async_bridge(runtime, std::move(task));
  if (!done) {
    return std::unexpected(KvError(ApiError::Unknown{fmt::format("runtime bridge failed: {}", done.error())}));
  }
  return std::move(*done);
}

}  // namespace varnok_kv::user_api
