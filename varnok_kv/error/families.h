// The ten families of KvError, one table each (see error_table.h for the row format). The
// variant order is the declaration order; the code column is the wire code. ConfigError,
// ApiError and LeaseMgrError have display texts of their own; the other families show only
// through KvError's display.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/enum.hpp>
#include <fmt/core.h>

#include "varnok_davad_contract/p2p_error.h"
#include "varnok_kv/error/error_table.h"

namespace varnok_kv {

// The single values that ApiError::TransportError carries; JSON and display "grpc" and "etcd".
enum class TransportKind : std::uint8_t { Grpc };
BOOST_DESCRIBE_ENUM(TransportKind, Grpc)
enum class TransportUser : std::uint8_t { Etcd };
BOOST_DESCRIBE_ENUM(TransportUser, Etcd)

// Configuration that cannot be read or does not verify. Codes 302, 320 and 322 to 324 are free.
#define VARNOK_KV_CONFIG_ERRORS(X, D)                                                                 \
  X(D, InvalidLogLevel, 300, "Invalid log level: {}", ((std::string, level)))                          \
  X(D, InvalidProtocolType, 301, "Invalid protocol type: {}", ((std::string, typ)))                    \
  X(D, InvalidInstanceKey, 303, "Invalid instance key: {}", ((std::string, key)))                      \
  X(D, InvalidDramSize, 304, "Invalid dram size: {}", ((std::uint64_t, size)))                         \
  X(D, InvalidVramSize, 305, "Invalid vram size: gpu={}, size={}",                                    \
    ((std::string, gpu))((std::uint64_t, size)))                                                       \
  X(D, InvalidEtcdAddress, 306, "Invalid etcd address: {}", ((std::string, addr)))                     \
  X(D, InvalidClusterName, 307, "Invalid cluster name: {}", ((std::string, name)))                     \
  X(D, InvalidPort, 308, "Invalid port: {}", ((std::uint16_t, port)))                                  \
  X(D, EmptyEtcdEndpoints, 309, "Empty etcd endpoints", )                                              \
  X(D, EmptyEtcdAddresses, 310, "Empty etcd addresses", )                                              \
  X(D, InvalidClusterPoolSize, 311, "Invalid cluster pool size: {}", ((std::uint32_t, size)))          \
  X(D, InvalidLocalBufferSize, 312, "Invalid local buffer size: {}", ((std::uint64_t, size)))          \
  X(D, ClassicSpecRequired, 313, "Classic spec required", )                                            \
  X(D, FileReadError, 314, "Failed to read config file: {}", ((std::string, detail)))                  \
  X(D, YamlParseError, 315, "Failed to parse YAML config: {}", ((std::string, detail)))                \
  X(D, InvalidPromRemoteWriteUrl, 316, "Invalid Prometheus remote write url: {}", ((std::string, detail))) \
  X(D, InvalidLogDir, 317, "Invalid log directory: {}", ((std::string, dir)))                          \
  X(D, InvalidTransferEngineType, 318, "Invalid transfer engine type: {}", ((std::string, engine)))     \
  X(D, InvalidPrometheusBaseUrl, 319, "Invalid Prometheus base url: {}", ((std::string, detail)))      \
  X(D, MissingMonitoringConfig, 321, "Missing monitoring config", )                                    \
  X(D, InvalidSubnetWhitelistCidr, 325, "Invalid master.network.subnet_whitelist CIDR: cidr={}, detail={}", \
    ((std::string, cidr))((std::string, detail)))                                                      \
  X(D, InvalidPprofDurationSeconds, 326, "Invalid pprof_duration_seconds: must be > 0, got: {}",      \
    ((std::uint64_t, seconds)))                                                                        \
  X(D, InvalidP2pRelayConfig, 327, "Invalid p2p relay config: {}", ((std::string, detail)))            \
  X(D, InvalidRedisCompatListenAddr, 328, "Invalid redis_compat.listen_addr: {}", ((std::string, addr))) \
  X(D, InvalidPrimaryIpToExtendedIpsPrimaryIp, 329,                                                    \
    "Invalid master.network.primary_ip_to_extended_ips primary ip: ip={}, detail={}",                 \
    ((std::string, ip))((std::string, detail)))                                                        \
  X(D, InvalidPrimaryIpToExtendedIpsExtendedIp, 330,                                                   \
    "Invalid master.network.primary_ip_to_extended_ips extended ip: primary_ip={}, ip={}, detail={}", \
    ((std::string, primary_ip))((std::string, ip))((std::string, detail)))                             \
  X(D, InvalidClientConfig, 331, "Invalid client config: {}", ((std::string, detail)))                 \
  X(D, InvalidGreptimeOtlpLogConfig, 332, "Invalid otlp_log_api config: {}", ((std::string, detail)))  \
  X(D, InvalidTestConfig, 333, "Invalid test config: {}", ((std::string, detail)))

// General errors of the KV operations. Code 104 is free.
#define VARNOK_KV_API_ERRORS(X, D)                                                                    \
  X(D, NotImplemented, 100, "Not implemented yet", )                                                   \
  X(D, NoSpace, 101, "No space left: node={}, segment={}, total={}, free={}",                          \
    ((std::string, node))((std::string, segment))((std::uint64_t, total_capacity))((std::uint64_t, free_capacity))) \
  X(D, Allocator, 102, "Allocator error: {}", ((std::string, detail)))                                 \
  X(D, Unknown, 103, "Unknown error: {}", ((std::string, detail)))                                     \
  X(D, KeyNotFound, 105, "Key not found ({})", ((std::string, key)))                                   \
  X(D, RegisterSegmentFailed, 106, "Register segment failed: {}", ((std::string, detail)))             \
  X(D, SegmentNotFound, 107, "Segment not found ({})", ((std::string, desc)))                          \
  X(D, NodeNotFound, 108, "Node not found: {}", ((std::string, desc)))                                 \
  X(D, InvalidPutMasterState, 109, "Invalid put master state: {}", ((std::string, detail)))            \
  X(D, Transfer, 110, "Transfer error: from_addr: {}, to_addr: {}, len: {}, error: {}",                \
    ((std::uint64_t, from_addr))((std::uint64_t, to_addr))((std::uint64_t, len))((std::string, error))) \
  X(D, SharedMemory, 111, "Shared memory error: {}", ((std::string, detail)))                          \
  X(D, SystemShutdown, 112, "System shutdown: {}", ((std::string, detail)))                            \
  X(D, SegmentBaseaddr, 113, "Segment base address not available: {}", ((std::string, detail)))        \
  X(D, MountClientSegmentFailed, 114, "Mount client segment failed: {}", ((std::string, detail)))      \
  X(D, SegmentNotMounted, 115, "Segment not mounted: {}", ((std::string, detail)))                     \
  X(D, GetTimeout, 116, "Get operation timeout: timeout_ms={}, detail={}",                             \
    ((std::uint64_t, timeout_ms))((std::string, detail)))                                              \
  X(D, OwnerStartTimeMismatch, 117, "Owner start_time mismatch: expected={}, got={}",                  \
    ((std::int64_t, expected))((std::int64_t, got)))                                                   \
  X(D, InvalidArgument, 118, "Invalid argument: {}", ((std::string, detail)))                          \
  X(D, FileWriteError, 119, "File write error: path={}, offset={}, detail={}",                         \
    ((std::string, path))((std::uint64_t, offset))((std::string, detail)))                             \
  X(D, UserRpcMissingPayload, 120, "UserRpcResp missing payload raw_bytes[0] (path={})", ((std::string, path))) \
  X(D, TransportError, 121, "Transport error: transport={}, transport_user={}, detail={}",             \
    ((::varnok_kv::TransportKind, transport))((::varnok_kv::TransportUser, transport_user))((std::string, detail))) \
  X(D, KeyBeingWritten, 122, "Key is currently being written: key={}", ((std::string, key)))           \
  X(D, KeyAlreadyExists, 123, "Key already exists: key={}", ((std::string, key)))

// Failures of the shared-memory layer: code 200 + index.
#define VARNOK_KV_SHARED_MEM_ERRORS(X, D)                                                             \
  X(D, InstanceNotFound, 200, ((std::string, instance)))                                               \
  X(D, InvalidMemHolder, 201,                                                                          \
    ((std::optional<std::string>, key))((std::optional<std::uint64_t>, holder_id))                     \
    ((std::optional<std::string>, external_client_id))((std::optional<std::string>, detail)))          \
  X(D, MemoryAccessViolation, 202,                                                                     \
    ((std::uint64_t, offset))((std::uint64_t, len))((std::uint64_t, total_len))((std::optional<std::string>, detail))) \
  X(D, ReferenceCountError, 203,                                                                       \
    ((std::int64_t, current))((std::optional<std::int64_t>, expected))((std::optional<std::string>, detail))) \
  X(D, RegistrationFailed, 204,                                                                        \
    ((std::string, location))((std::uint64_t, addr))((std::uint64_t, length))((std::optional<std::string>, detail))) \
  X(D, ExternalClientError, 205,                                                                       \
    ((std::string, operation))((std::optional<std::string>, key))((std::optional<std::string>, detail))) \
  X(D, NotConfigured, 206, ((std::optional<std::string>, node_id))((std::optional<std::string>, detail))) \
  X(D, InvalidAddress, 207, ((std::uint64_t, address))((std::optional<std::string>, detail)))          \
  X(D, SizeMismatch, 208, ((std::uint64_t, expected))((std::uint64_t, actual)))                        \
  X(D, MappingFailed, 209, ((std::string, path))((std::uint64_t, len))((std::string, detail)))         \
  X(D, StorageInstanceUnavailable, 210, ((std::string, node_id))((std::optional<std::string>, detail))) \
  X(D, MemHolderAlreadyReleased, 211,                                                                  \
    ((std::optional<std::string>, key))((std::optional<std::uint64_t>, holder_id))((std::optional<std::string>, detail))) \
  X(D, MetaDataLoadError, 212, ((std::string, path))((std::string, detail)))

// A request that cannot be served as asked: code 400 + index.
#define VARNOK_KV_UNREACHABLE_ERRORS(X, D)                                                            \
  X(D, OwnerNoSeg, 400, ((std::string, detail)))                                                       \
  X(D, RpcDecodeError, 401, ((std::string, rpc_input_json)))                                           \
  X(D, DuplicateSegId, 402, ((std::string, device_id))((std::string, node_id)))

// The KV layer's master lookup: code 500 + index.
#define VARNOK_KV_CLUSTER_MANAGER_EXT_ERRORS(X, D) \
  X(D, MasterNotFound, 500, )                      \
  X(D, MultipleMasters, 501, ((std::vector<std::string>, nodes)))

// Metrics reporting: code 700 + index.
#define VARNOK_KV_METRIC_ERRORS(X, D)                                                    \
  X(D, ReportFailedErr, 700, ((std::string, remote_write_url))((std::uint64_t, timeout_ms))) \
  X(D, WaitMasterMetricConfig, 701, ((std::uint64_t, timeout_ms)))                        \
  X(D, WaitMasterReady, 702, ((std::uint64_t, timeout_ms)))

// Leases. Codes 902 to 905 are free.
#define VARNOK_KV_LEASE_MGR_ERRORS(X, D)                                                        \
  X(D, InvalidTTL, 900, "Invalid TTL: {1}, ttl={0}", ((std::uint64_t, ttl))((std::string, message)))  \
  X(D, LeaseNotFound, 901, "Lease not found: {1}, lease_id={0}",                                  \
    ((std::uint64_t, lease_id))((std::string, message)))                                          \
  X(D, LeaseExpired, 906, "Lease expired: {1}, lease_id={0}", ((std::uint64_t, lease_id))((std::string, message)))

// The KV store's form of a transfer engine failure: code 800 + index. `peer_node` is absent when
// no peer is involved.
#define VARNOK_KV_TRANSFER_ENGINE_ERRORS(X, D)                                                             \
  X(D, OpenPeerSegmentFailed, 800, ((std::optional<std::string>, peer_node))((std::string, detail)))        \
  X(D, AllocateBatchIdFailed, 801, ((std::optional<std::string>, peer_node))((std::string, detail)))        \
  X(D, SubmitTransferFailed, 802, ((std::optional<std::string>, peer_node))((std::string, detail)))         \
  X(D, GetTransferStatusFailed, 803,                                                                        \
    ((std::optional<std::string>, peer_node))((std::uint64_t, task_id))((std::string, detail)))             \
  X(D, FreeBatchIdFailed, 804, ((std::optional<std::string>, peer_node))((std::string, detail)))            \
  X(D, TransferFailedForBlock, 805, ((std::optional<std::string>, peer_node))((std::uint64_t, task_id)))    \
  X(D, CreateEngineFailed, 806, ((std::string, detail)))                                                    \
  X(D, RegisterLocalSegmentFailed, 807, ((std::string, detail)))                                            \
  X(D, UnregisterLocalSegmentFailed, 808, ((std::string, detail)))                                          \
  X(D, BackendRestarting, 809, ((std::string, detail)))                                                     \
  X(D, BackendStopped, 810, ((std::string, detail)))                                                        \
  X(D, BackendFatal, 811, ((std::string, detail)))                                                          \
  X(D, RequiredDirectFastPathNotReady, 812, )

// Peer-to-peer reads and writes of bytes between clients: code 1000 + index. Written, never read
// back: a receiver gets the RpcDecodeError fallback.
#define VARNOK_KV_P2P_TRANSFER_ERRORS(X, D)                                            \
  X(D, InvalidArg, 1000, ((std::string, detail)))                                      \
  X(D, MissingPayload, 1001, ((std::string, detail)))                                  \
  X(D, PayloadLenMismatch, 1002, ((std::uint64_t, expected))((std::uint64_t, actual))) \
  X(D, RemoteReadFailed, 1003, ((std::string, peer))((std::string, detail)))          \
  X(D, RemoteWriteFailed, 1004, ((std::string, peer))((std::string, detail)))

VARNOK_KV_ERROR_FAMILY(ConfigError, config_error, VARNOK_KV_CONFIG_ERRORS, _D)
VARNOK_KV_ERROR_FAMILY(ApiError, api_error, VARNOK_KV_API_ERRORS, _D)
VARNOK_KV_ERROR_FAMILY(SharedMemError, shared_mem_error, VARNOK_KV_SHARED_MEM_ERRORS, )
VARNOK_KV_ERROR_FAMILY(UnreachableError, unreachable_error, VARNOK_KV_UNREACHABLE_ERRORS, )
VARNOK_KV_ERROR_FAMILY(ClusterManagerExtError, cluster_manager_ext_error, VARNOK_KV_CLUSTER_MANAGER_EXT_ERRORS, )
VARNOK_KV_ERROR_FAMILY(MetricError, metric_error, VARNOK_KV_METRIC_ERRORS, )
VARNOK_KV_ERROR_FAMILY(LeaseMgrError, lease_mgr_error, VARNOK_KV_LEASE_MGR_ERRORS, _D)
VARNOK_KV_ERROR_FAMILY(TransferEngineError, transfer_engine_error, VARNOK_KV_TRANSFER_ENGINE_ERRORS, )
VARNOK_KV_ERROR_FAMILY(P2pTransferError, p2p_transfer_error, VARNOK_KV_P2P_TRANSFER_ERRORS, )

}  // namespace varnok_kv

template <>
struct fmt::formatter<varnok_kv::TransportKind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(varnok_kv::TransportKind, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format("grpc", ctx);
  }
};
template <>
struct fmt::formatter<varnok_kv::TransportUser> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(varnok_kv::TransportUser, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format("etcd", ctx);
  }
};
