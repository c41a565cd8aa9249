// The KV master's start-up: from a master configuration to a running master framework. The caller
// awaits `run_master_impl` on its own multi-thread runtime and owns what it returns; it ends the
// master with `Framework::shutdown` (and calls it again until it succeeds).
//
// Sequence: crash classifier; progress lines on standard output; the configuration (default file,
// path or provided); logging under "<log_dir>/<cluster>_cluster_kv_logs"; the member metadata
// ("master", "version"); the framework "varnok_kv.master:<cluster>:<instance key>"; the master
// graph. A failure of the graph shuts the framework down before the error is returned, so that
// nothing it started (membership, lease, listening sockets, tasks) outlives the failed start-up.
#pragma once

#include <expected>

#include "varnok_kv/config/master_config.h"
#include "varnok_kv/framework/framework.h"
#include "varnok_kv/init_dag/variant_master.h"
#include "varnok_kv/startup/startup_support.h"

namespace varnok_kv::startup {

struct RunningMaster {
  Framework framework;
  config::MasterConfig config;
};

Task<std::expected<RunningMaster, StartupError>> run_master_impl(ConfigArg<config::MasterConfig> config);

// The arguments of the master graph's construct steps, from a verified configuration and the
// member metadata.
framework_init_generated::variant_master::InitArgsMaster master_init_args(const config::MasterConfig& config,
                                                                          MemberMetadata metadata);

}  // namespace varnok_kv::startup
