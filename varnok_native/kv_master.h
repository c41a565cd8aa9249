// The KV master inside a Python process: the class KvMaster (new, instance_key, cluster_name, port,
// shutdown) and the blocking entry run_master_blocking(config=None), which runs a master until
// SIGINT. Both start it through the master start-up on a runtime of their own; the configuration
// is None (the working directory's default file), a YAML file path, or a dict read like the same
// content written to a YAML file.
#pragma once

#include "varnok_native/py/ref.h"

namespace varnok_native {

PyTypeObject* kv_master_type();

// The module function's table entry.
PyMethodDef run_master_blocking_def();

}  // namespace varnok_native
