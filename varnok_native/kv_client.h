// KvClient: a KV client of the calling Python process. `new` starts the client's framework (an
// owner client when its configuration contributes memory) on a runtime of its own; `close` asks
// the client's shutdown owner for the shutdown and waits for it; destroying an open client hands
// the wait to the detached thread "varnok-kv-client-drop". Every operation first checks that the
// client is not closing, still holds its framework and its runtime.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "varnok_framework/runtime.h"
#include "varnok_kv/framework/framework.h"
#include "varnok_native/py/error.h"

namespace varnok_native {

PyTypeObject* kv_client_type();

// The framework of a client object, for the entries that build contexts on a client: RuntimeError
// "KvClient is closing" once a shutdown was requested, "KvClient is closed" without a framework,
// TypeError for an object that is not a KvClient. The caller holds the interpreter lock.
struct KvClientParts {
  varnok_kv::framework::Framework framework;
  std::shared_ptr<varnok_framework::Runtime> runtime;  // null when the client has none
  std::string cluster_name;
  std::string instance_key;
};
std::expected<KvClientParts, py::PyError> require_kv_framework(PyObject* client);

}  // namespace varnok_native
