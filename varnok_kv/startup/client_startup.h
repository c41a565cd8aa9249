// The KV client's start-up: from a client configuration to a running client framework. The caller
// awaits `run_client` (or the variant that adds member metadata of its own) on its own multi-thread
// runtime and owns what it returns; it ends the client with `Framework::shutdown`.
//
// Sequence: crash classifier; progress lines on standard output; the configuration (default file,
// path or provided); logging in the KV log directory below the large-file roots; the member
// metadata ("client", "version", "p2p_relay", "kv_ssd_storage" with SSD storage, and the caller's
// entries); the framework "varnok_kv.client.owner:<cluster>:<instance key>" and its init arguments
// (the local IPC root derived from the shared-memory directory); the owner graph; the transfer
// fast-path readiness gate; the RESP2 server when an address is configured. Every failure from the
// graph on shuts the framework down before the error is returned.
//
// Only owner clients start in this build: external clients and side-transfer workers, which take
// their cluster settings from their owner's shared descriptor, are refused with an error.
#pragma once

#include <expected>

#include "varnok_kv/config/client_config.h"
#include "varnok_kv/framework/framework.h"
#include "varnok_kv/init_dag/variant_owner.h"
#include "varnok_kv/startup/startup_support.h"

namespace varnok_kv::startup {

struct RunningClient {
  Framework framework;
  config::ClientConfig config;
};

Task<std::expected<RunningClient, StartupError>> run_client(ConfigArg<config::ClientConfig> config);
Task<std::expected<RunningClient, StartupError>> run_client_with_startup_member_metadata(
    ConfigArg<config::ClientConfig> config, MemberMetadata startup_metadata);

// The member metadata an owner publishes before the caller's entries.
MemberMetadata owner_member_metadata(const config::ClientConfig& config);

}  // namespace varnok_kv::startup
