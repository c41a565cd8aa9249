// KvFuture: the pending outcome of one task that an asynchronous KvClient method (put, get,
// rpc_call) spawned on the client's runtime. The task ends in a Python object (a success value or
// an error object) and hands it over through a one-message channel; `wait` blocks for it with the
// interpreter lock given up, waking every 2 s to run Python's signal handlers, and `is_waiting`
// looks without blocking. The outcome is delivered once. Dropping the future does not cancel the
// task; its undelivered result is released when the task ends.
#pragma once

#include <expected>

#include "varnok_framework/runtime.h"
#include "varnok_framework/task.h"
#include "varnok_native/py/error.h"

namespace varnok_native {

// A task's outcome: a success value or an error object, as the Python objects to deliver.
struct ApiResult {
  bool ok = false;
  py::Ref object;
};

// The KvFuture class (created on first use; the interpreter lock is held).
PyTypeObject* kv_future_type();

// Spawns `body` on `runtime` at once (it runs to its end on its own) and returns the new KvFuture,
// or the error creating the Python object raised.
std::expected<py::Ref, py::PyError> new_kv_future(varnok_framework::Runtime& runtime,
                                                  varnok_framework::Task<ApiResult> body);

}  // namespace varnok_native
