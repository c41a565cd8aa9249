#include "varnok_kv/error/kv_error.h"

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "varnok_davad_contract/membership/cluster_member.h"
#include "varnok_davad_contract/transfer_engine.h"
#include "varnok_util/vallocator/alloc_error.h"

namespace varnok_kv {
namespace {

using Api = ApiError;
using Cfg = ConfigError;
using Shm = SharedMemError;
using Te = TransferEngineError;

struct Row {
  KvError error;
  std::int32_t code;
  std::string_view json;
  std::string_view display;  // the family's own display, where it has one
};

// Every variant of every family, in declaration order within each family.
const std::vector<Row>& rows() {
  static const std::vector<Row> rows{
      // ConfigError
      {Cfg::InvalidLogLevel{"loud"}, 300, R"({"type":"InvalidLogLevel","data":{"level":"loud"}})", "Invalid log level: loud"},
      {Cfg::InvalidProtocolType{"udp"}, 301, R"({"type":"InvalidProtocolType","data":{"typ":"udp"}})", "Invalid protocol type: udp"},
      {Cfg::InvalidInstanceKey{" "}, 303, R"({"type":"InvalidInstanceKey","data":{"key":" "}})", "Invalid instance key:  "},
      {Cfg::InvalidDramSize{7}, 304, R"({"type":"InvalidDramSize","data":{"size":7}})", "Invalid dram size: 7"},
      {Cfg::InvalidVramSize{"0", 9}, 305, R"({"type":"InvalidVramSize","data":{"gpu":"0","size":9}})", "Invalid vram size: gpu=0, size=9"},
      {Cfg::InvalidEtcdAddress{"x"}, 306, R"({"type":"InvalidEtcdAddress","data":{"addr":"x"}})", "Invalid etcd address: x"},
      {Cfg::InvalidClusterName{"a/b"}, 307, R"({"type":"InvalidClusterName","data":{"name":"a/b"}})", "Invalid cluster name: a/b"},
      {Cfg::InvalidPort{0}, 308, R"({"type":"InvalidPort","data":{"port":0}})", "Invalid port: 0"},
      {Cfg::EmptyEtcdEndpoints{}, 309, R"({"type":"EmptyEtcdEndpoints","data":{}})", "Empty etcd endpoints"},
      {Cfg::EmptyEtcdAddresses{}, 310, R"({"type":"EmptyEtcdAddresses","data":{}})", "Empty etcd addresses"},
      {Cfg::InvalidClusterPoolSize{4294967295u}, 311, R"({"type":"InvalidClusterPoolSize","data":{"size":4294967295}})", "Invalid cluster pool size: 4294967295"},
      {Cfg::InvalidLocalBufferSize{1}, 312, R"({"type":"InvalidLocalBufferSize","data":{"size":1}})", "Invalid local buffer size: 1"},
      {Cfg::ClassicSpecRequired{}, 313, R"({"type":"ClassicSpecRequired","data":{}})", "Classic spec required"},
      {Cfg::FileReadError{"nope"}, 314, R"({"type":"FileReadError","data":{"detail":"nope"}})", "Failed to read config file: nope"},
      {Cfg::YamlParseError{"bad\n"}, 315, R"({"type":"YamlParseError","data":{"detail":"bad\n"}})", "Failed to parse YAML config: bad\n"},
      {Cfg::InvalidPromRemoteWriteUrl{"empty list"}, 316, R"({"type":"InvalidPromRemoteWriteUrl","data":{"detail":"empty list"}})", "Invalid Prometheus remote write url: empty list"},
      {Cfg::InvalidLogDir{""}, 317, R"({"type":"InvalidLogDir","data":{"dir":""}})", "Invalid log directory: "},
      {Cfg::InvalidTransferEngineType{"e"}, 318, R"({"type":"InvalidTransferEngineType","data":{"engine":"e"}})", "Invalid transfer engine type: e"},
      {Cfg::InvalidPrometheusBaseUrl{"u"}, 319, R"({"type":"InvalidPrometheusBaseUrl","data":{"detail":"u"}})", "Invalid Prometheus base url: u"},
      {Cfg::MissingMonitoringConfig{}, 321, R"({"type":"MissingMonitoringConfig","data":{}})", "Missing monitoring config"},
      {Cfg::InvalidSubnetWhitelistCidr{"c", "d"}, 325, R"({"type":"InvalidSubnetWhitelistCidr","data":{"cidr":"c","detail":"d"}})", "Invalid master.network.subnet_whitelist CIDR: cidr=c, detail=d"},
      {Cfg::InvalidPprofDurationSeconds{0}, 326, R"({"type":"InvalidPprofDurationSeconds","data":{"seconds":0}})", "Invalid pprof_duration_seconds: must be > 0, got: 0"},
      {Cfg::InvalidP2pRelayConfig{"r"}, 327, R"({"type":"InvalidP2pRelayConfig","data":{"detail":"r"}})", "Invalid p2p relay config: r"},
      {Cfg::InvalidRedisCompatListenAddr{"h:1"}, 328, R"({"type":"InvalidRedisCompatListenAddr","data":{"addr":"h:1"}})", "Invalid redis_compat.listen_addr: h:1"},
      {Cfg::InvalidPrimaryIpToExtendedIpsPrimaryIp{"ip", "d"}, 329, R"({"type":"InvalidPrimaryIpToExtendedIpsPrimaryIp","data":{"ip":"ip","detail":"d"}})", "Invalid master.network.primary_ip_to_extended_ips primary ip: ip=ip, detail=d"},
      {Cfg::InvalidPrimaryIpToExtendedIpsExtendedIp{"p", "i", "d"}, 330, R"({"type":"InvalidPrimaryIpToExtendedIpsExtendedIp","data":{"primary_ip":"p","ip":"i","detail":"d"}})", "Invalid master.network.primary_ip_to_extended_ips extended ip: primary_ip=p, ip=i, detail=d"},
      {Cfg::InvalidClientConfig{"m"}, 331, R"({"type":"InvalidClientConfig","data":{"detail":"m"}})", "Invalid client config: m"},
      {Cfg::InvalidGreptimeOtlpLogConfig{"m"}, 332, R"({"type":"InvalidGreptimeOtlpLogConfig","data":{"detail":"m"}})", "Invalid otlp_log_api config: m"},
      {Cfg::InvalidTestConfig{"m"}, 333, R"({"type":"InvalidTestConfig","data":{"detail":"m"}})", "Invalid test config: m"},
      // ApiError
      {Api::NotImplemented{}, 100, R"({"type":"NotImplemented","data":{}})", "Not implemented yet"},
      {Api::NoSpace{"n", "s", 10, 2}, 101, R"({"type":"NoSpace","data":{"node":"n","segment":"s","total_capacity":10,"free_capacity":2}})", "No space left: node=n, segment=s, total=10, free=2"},
      {Api::Allocator{"a"}, 102, R"({"type":"Allocator","data":{"detail":"a"}})", "Allocator error: a"},
      {Api::Unknown{"u"}, 103, R"({"type":"Unknown","data":{"detail":"u"}})", "Unknown error: u"},
      {Api::KeyNotFound{"k"}, 105, R"({"type":"KeyNotFound","data":{"key":"k"}})", "Key not found (k)"},
      {Api::RegisterSegmentFailed{"r"}, 106, R"({"type":"RegisterSegmentFailed","data":{"detail":"r"}})", "Register segment failed: r"},
      {Api::SegmentNotFound{"s"}, 107, R"({"type":"SegmentNotFound","data":{"desc":"s"}})", "Segment not found (s)"},
      {Api::NodeNotFound{"n"}, 108, R"({"type":"NodeNotFound","data":{"desc":"n"}})", "Node not found: n"},
      {Api::InvalidPutMasterState{"i"}, 109, R"({"type":"InvalidPutMasterState","data":{"detail":"i"}})", "Invalid put master state: i"},
      {Api::Transfer{4096, 8192, 16, "e"}, 110, R"({"type":"Transfer","data":{"from_addr":4096,"to_addr":8192,"len":16,"error":"e"}})", "Transfer error: from_addr: 4096, to_addr: 8192, len: 16, error: e"},
      {Api::SharedMemory{"m"}, 111, R"({"type":"SharedMemory","data":{"detail":"m"}})", "Shared memory error: m"},
      {Api::SystemShutdown{"s"}, 112, R"({"type":"SystemShutdown","data":{"detail":"s"}})", "System shutdown: s"},
      {Api::SegmentBaseaddr{"b"}, 113, R"({"type":"SegmentBaseaddr","data":{"detail":"b"}})", "Segment base address not available: b"},
      {Api::MountClientSegmentFailed{"m"}, 114, R"({"type":"MountClientSegmentFailed","data":{"detail":"m"}})", "Mount client segment failed: m"},
      {Api::SegmentNotMounted{"m"}, 115, R"({"type":"SegmentNotMounted","data":{"detail":"m"}})", "Segment not mounted: m"},
      {Api::GetTimeout{5, "d"}, 116, R"({"type":"GetTimeout","data":{"timeout_ms":5,"detail":"d"}})", "Get operation timeout: timeout_ms=5, detail=d"},
      {Api::OwnerStartTimeMismatch{-1, 2}, 117, R"({"type":"OwnerStartTimeMismatch","data":{"expected":-1,"got":2}})", "Owner start_time mismatch: expected=-1, got=2"},
      {Api::InvalidArgument{"a"}, 118, R"({"type":"InvalidArgument","data":{"detail":"a"}})", "Invalid argument: a"},
      {Api::FileWriteError{"/p", 3, "d"}, 119, R"({"type":"FileWriteError","data":{"path":"/p","offset":3,"detail":"d"}})", "File write error: path=/p, offset=3, detail=d"},
      {Api::UserRpcMissingPayload{"p"}, 120, R"({"type":"UserRpcMissingPayload","data":{"path":"p"}})", "UserRpcResp missing payload raw_bytes[0] (path=p)"},
      {Api::TransportError{TransportKind::Grpc, TransportUser::Etcd, "d"}, 121, R"({"type":"TransportError","data":{"transport":"grpc","transport_user":"etcd","detail":"d"}})", "Transport error: transport=grpc, transport_user=etcd, detail=d"},
      {Api::KeyBeingWritten{"k"}, 122, R"({"type":"KeyBeingWritten","data":{"key":"k"}})", "Key is currently being written: key=k"},
      {Api::KeyAlreadyExists{"k"}, 123, R"({"type":"KeyAlreadyExists","data":{"key":"k"}})", "Key already exists: key=k"},
      // P2pError (its own Part; one row shows it travels inside KvError)
      {P2pError(P2pError::Timeout{"t"}), 608, R"({"type":"Timeout","data":{"detail":"t"}})", ""},
      // SharedMemError
      {Shm::InstanceNotFound{"i"}, 200, R"({"type":"InstanceNotFound","data":{"instance":"i"}})", ""},
      {Shm::InvalidMemHolder{}, 201, R"({"type":"InvalidMemHolder","data":{"key":null,"holder_id":null,"external_client_id":null,"detail":null}})", ""},
      {Shm::MemoryAccessViolation{1, 2, 3, "d"}, 202, R"({"type":"MemoryAccessViolation","data":{"offset":1,"len":2,"total_len":3,"detail":"d"}})", ""},
      {Shm::ReferenceCountError{-5, std::nullopt, std::nullopt}, 203, R"({"type":"ReferenceCountError","data":{"current":-5,"expected":null,"detail":null}})", ""},
      {Shm::RegistrationFailed{"l", 1, 2, std::nullopt}, 204, R"({"type":"RegistrationFailed","data":{"location":"l","addr":1,"length":2,"detail":null}})", ""},
      {Shm::ExternalClientError{"put", "k", std::nullopt}, 205, R"({"type":"ExternalClientError","data":{"operation":"put","key":"k","detail":null}})", ""},
      {Shm::NotConfigured{}, 206, R"({"type":"NotConfigured","data":{"node_id":null,"detail":null}})", ""},
      {Shm::InvalidAddress{7, "d"}, 207, R"({"type":"InvalidAddress","data":{"address":7,"detail":"d"}})", ""},
      {Shm::SizeMismatch{4096, 0}, 208, R"({"type":"SizeMismatch","data":{"expected":4096,"actual":0}})", ""},
      {Shm::MappingFailed{"/m", 1, "d"}, 209, R"({"type":"MappingFailed","data":{"path":"/m","len":1,"detail":"d"}})", ""},
      {Shm::StorageInstanceUnavailable{"n", "d"}, 210, R"({"type":"StorageInstanceUnavailable","data":{"node_id":"n","detail":"d"}})", ""},
      {Shm::MemHolderAlreadyReleased{"k", 9, std::nullopt}, 211, R"({"type":"MemHolderAlreadyReleased","data":{"key":"k","holder_id":9,"detail":null}})", ""},
      {Shm::MetaDataLoadError{"/s", "d"}, 212, R"({"type":"MetaDataLoadError","data":{"path":"/s","detail":"d"}})", ""},
      // UnreachableError
      {UnreachableError::OwnerNoSeg{"x"}, 400, R"({"type":"OwnerNoSeg","data":{"detail":"x"}})", ""},
      {UnreachableError::RpcDecodeError{"r"}, 401, R"({"type":"RpcDecodeError","data":{"rpc_input_json":"r"}})", ""},
      {UnreachableError::DuplicateSegId{"d", "n"}, 402, R"({"type":"DuplicateSegId","data":{"device_id":"d","node_id":"n"}})", ""},
      // ClusterManagerExtError
      {ClusterManagerExtError::MasterNotFound{}, 500, R"({"type":"MasterNotFound","data":{}})", ""},
      {ClusterManagerExtError::MultipleMasters{{"a", "b"}}, 501, R"({"type":"MultipleMasters","data":{"nodes":["a","b"]}})", ""},
      // MetricError
      {MetricError::ReportFailedErr{"u", 1}, 700, R"({"type":"ReportFailedErr","data":{"remote_write_url":"u","timeout_ms":1}})", ""},
      {MetricError::WaitMasterMetricConfig{2}, 701, R"({"type":"WaitMasterMetricConfig","data":{"timeout_ms":2}})", ""},
      {MetricError::WaitMasterReady{3}, 702, R"({"type":"WaitMasterReady","data":{"timeout_ms":3}})", ""},
      // LeaseMgrError
      {LeaseMgrError::InvalidTTL{0, "m"}, 900, R"({"type":"InvalidTTL","data":{"ttl":0,"message":"m"}})", "Invalid TTL: m, ttl=0"},
      {LeaseMgrError::LeaseNotFound{5, "m"}, 901, R"({"type":"LeaseNotFound","data":{"lease_id":5,"message":"m"}})", "Lease not found: m, lease_id=5"},
      {LeaseMgrError::LeaseExpired{7, "x"}, 906, R"({"type":"LeaseExpired","data":{"lease_id":7,"message":"x"}})", "Lease expired: x, lease_id=7"},
      // TransferEngineError
      {Te::OpenPeerSegmentFailed{"p", "d"}, 800, R"({"type":"OpenPeerSegmentFailed","data":{"peer_node":"p","detail":"d"}})", ""},
      {Te::AllocateBatchIdFailed{std::nullopt, "d"}, 801, R"({"type":"AllocateBatchIdFailed","data":{"peer_node":null,"detail":"d"}})", ""},
      {Te::SubmitTransferFailed{"p", "d"}, 802, R"({"type":"SubmitTransferFailed","data":{"peer_node":"p","detail":"d"}})", ""},
      {Te::GetTransferStatusFailed{"p", 4, "d"}, 803, R"({"type":"GetTransferStatusFailed","data":{"peer_node":"p","task_id":4,"detail":"d"}})", ""},
      {Te::FreeBatchIdFailed{"p", "d"}, 804, R"({"type":"FreeBatchIdFailed","data":{"peer_node":"p","detail":"d"}})", ""},
      {Te::TransferFailedForBlock{std::nullopt, 7}, 805, R"({"type":"TransferFailedForBlock","data":{"peer_node":null,"task_id":7}})", ""},
      {Te::CreateEngineFailed{"d"}, 806, R"({"type":"CreateEngineFailed","data":{"detail":"d"}})", ""},
      {Te::RegisterLocalSegmentFailed{"d"}, 807, R"({"type":"RegisterLocalSegmentFailed","data":{"detail":"d"}})", ""},
      {Te::UnregisterLocalSegmentFailed{"d"}, 808, R"({"type":"UnregisterLocalSegmentFailed","data":{"detail":"d"}})", ""},
      {Te::BackendRestarting{"d"}, 809, R"({"type":"BackendRestarting","data":{"detail":"d"}})", ""},
      {Te::BackendStopped{"d"}, 810, R"({"type":"BackendStopped","data":{"detail":"d"}})", ""},
      {Te::BackendFatal{"d"}, 811, R"({"type":"BackendFatal","data":{"detail":"d"}})", ""},
      {Te::RequiredDirectFastPathNotReady{}, 812, R"({"type":"RequiredDirectFastPathNotReady","data":{}})", ""},
      // P2pTransferError
      {P2pTransferError::InvalidArg{"d"}, 1000, R"({"type":"InvalidArg","data":{"detail":"d"}})", ""},
      {P2pTransferError::MissingPayload{"d"}, 1001, R"({"type":"MissingPayload","data":{"detail":"d"}})", ""},
      {P2pTransferError::PayloadLenMismatch{3, 4}, 1002, R"({"type":"PayloadLenMismatch","data":{"expected":3,"actual":4}})", ""},
      {P2pTransferError::RemoteReadFailed{"p", "d"}, 1003, R"({"type":"RemoteReadFailed","data":{"peer":"p","detail":"d"}})", ""},
      {P2pTransferError::RemoteWriteFailed{"p", "d"}, 1004, R"({"type":"RemoteWriteFailed","data":{"peer":"p","detail":"d"}})", ""},
  };
  return rows;
}

std::string family_display(const KvError& e) {
  if (const auto* f = e.get_if<ConfigError>()) return f->display();
  if (const auto* f = e.get_if<ApiError>()) return f->display();
  if (const auto* f = e.get_if<LeaseMgrError>()) return f->display();
  return "";
}

KvError fallback(std::int32_t code, std::string_view json) {
  return UnreachableError::RpcDecodeError{fmt::format("code={}, json={}", code, json)};
}

TEST(KvError, EveryVariantHasItsCodeJsonAndDisplayAndRoundTrips) {
  constexpr std::size_t total = ConfigError::kVariantCount + ApiError::kVariantCount + SharedMemError::kVariantCount +
                                UnreachableError::kVariantCount + ClusterManagerExtError::kVariantCount +
                                MetricError::kVariantCount + LeaseMgrError::kVariantCount +
                                TransferEngineError::kVariantCount + P2pTransferError::kVariantCount;
  EXPECT_EQ(rows().size(), total + 1);  // plus the P2p row

  std::set<std::int32_t> codes;
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.json);
    const KvError& e = row.error;
    EXPECT_EQ(e.code(), row.code);
    EXPECT_TRUE(codes.insert(row.code).second) << "code used twice";
    EXPECT_EQ(e.to_json(), row.json);
    EXPECT_EQ(e.display(), fmt::format("{}(code={}): {}", e.display_tag(), row.code, row.json));
    EXPECT_EQ(fmt::format("{}", e), e.display());
    EXPECT_EQ(family_display(e), row.display);
    const KvError back = KvError::from_json(row.code, row.json);
    if (row.code >= 1000) {
      EXPECT_EQ(back, fallback(row.code, row.json));  // P2pTransfer is never rebuilt
    } else {
      EXPECT_EQ(back, e);
    }
    // Under any other code of its hundred the detail is refused.
    const std::int32_t other = row.code / 100 * 100 + (row.code % 100 + 1) % 100;
    if (row.code < 1000 && other != 117) {
      EXPECT_EQ(KvError::from_json(other, row.json), fallback(other, row.json));
    }
  }
}

TEST(KvError, TagsNamesAndDebugForms) {
  const KvError config = ConfigError::InvalidPort{0};
  EXPECT_EQ(config.variant_name(), "Config");
  EXPECT_EQ(config.display_tag(), "CONFIG");
  EXPECT_EQ(config.debug(), "Config(InvalidPort { port: 0 })");
  EXPECT_EQ(KvError(ClusterManagerExtError::MasterNotFound{}).debug(), "ClusterManagerExt(MasterNotFound)");
  EXPECT_EQ(KvError(Shm::NotConfigured{"n", std::nullopt}).debug(),
            "SharedMem(NotConfigured { node_id: Some(\"n\"), detail: None })");
  EXPECT_EQ(KvError(Api::TransportError{TransportKind::Grpc, TransportUser::Etcd, "d"}).debug(),
            "Api(TransportError { transport: Grpc, transport_user: Etcd, detail: \"d\" })");
  EXPECT_EQ(KvError(P2pError(P2pError::SystemShutdown{})).debug(), "P2p(SystemShutdown)");
  EXPECT_EQ(KvError(Te::RequiredDirectFastPathNotReady{}).display(),
            R"(TRANSFER_ENGINE(code=812): {"type":"RequiredDirectFastPathNotReady","data":{}})");
  EXPECT_EQ(KvError(P2pTransferError::InvalidArg{"x"}).variant_name(), "P2pTransfer");
}

TEST(KvError, ReaderRulesAndFallbacks) {
  struct Case {
    std::string_view what;
    std::int32_t code;
    std::string_view json;
    std::optional<KvError> expected;  // nullopt: the fallback
  };
  const std::vector<Case> cases{
      {"data before type, extra members", 105, R"({"data":{"key":"k","x":1},"type":"KeyNotFound","extra":[1]})", Api::KeyNotFound{"k"}},
      {"wrong variant for the code", 101, R"({"type":"KeyNotFound","data":{"key":"k"}})", std::nullopt},
      {"free code 104", 104, R"({"type":"KeyNotFound","data":{"key":"k"}})", std::nullopt},
      {"code below 100", 99, R"({"type":"NotImplemented","data":{}})", std::nullopt},
      {"code 0", 0, R"({"type":"NotImplemented","data":{}})", std::nullopt},
      {"negative code", -1, "x", std::nullopt},
      {"missing data", 100, R"({"type":"NotImplemented"})", std::nullopt},
      {"empty data", 100, R"({"type":"NotImplemented","data":{}})", Api::NotImplemented{}},
      {"letter case", 100, R"({"type":"notImplemented","data":{}})", std::nullopt},
      {"negative unsigned", 116, R"({"type":"GetTimeout","data":{"timeout_ms":-1,"detail":"d"}})", std::nullopt},
      {"missing field", 116, R"({"type":"GetTimeout","data":{"timeout_ms":1}})", std::nullopt},
      {"repeated field", 105, R"({"type":"KeyNotFound","data":{"key":"a","key":"b"}})", std::nullopt},
      {"repeated type", 105, R"({"type":"KeyNotFound","type":"KeyNotFound","data":{"key":"a"}})", std::nullopt},
      {"trailing text", 105, R"({"type":"KeyNotFound","data":{"key":"a"}} x)", std::nullopt},
      {"trailing white space", 105, "{\"type\":\"KeyNotFound\",\"data\":{\"key\":\"a\"}} \n", Api::KeyNotFound{"a"}},
      {"unreadable 117 keeps its kind", 117, "", Api::OwnerStartTimeMismatch{0, 0}},
      {"unreadable 116", 116, "", std::nullopt},
      {"transport kind exact", 121, R"({"type":"TransportError","data":{"transport":"GRPC","transport_user":"etcd","detail":"d"}})", std::nullopt},
      {"optional fields missing", 201, R"({"type":"InvalidMemHolder","data":{}})", Shm::InvalidMemHolder{}},
      {"optional detail missing", 202, R"({"type":"MemoryAccessViolation","data":{"offset":1,"len":2,"total_len":3}})", Shm::MemoryAccessViolation{1, 2, 3, std::nullopt}},
      {"required field missing", 202, R"({"type":"MemoryAccessViolation","data":{"offset":1,"total_len":3}})", std::nullopt},
      {"required text null", 209, R"({"type":"MappingFailed","data":{"path":"p","len":1,"detail":null}})", std::nullopt},
      {"fraction", 208, R"({"type":"SizeMismatch","data":{"expected":1,"actual":1.5}})", std::nullopt},
      {"exponent", 208, R"({"type":"SizeMismatch","data":{"expected":1,"actual":1e2}})", std::nullopt},
      {"shared mem gap", 213, R"({"type":"InstanceNotFound","data":{"instance":"i"}})", std::nullopt},
      {"port range", 308, R"({"type":"InvalidPort","data":{"port":65536}})", std::nullopt},
      {"port max", 308, R"({"type":"InvalidPort","data":{"port":65535}})", Cfg::InvalidPort{65535}},
      {"u32 range", 311, R"({"type":"InvalidClusterPoolSize","data":{"size":4294967296}})", std::nullopt},
      {"fields in another order", 305, R"({"type":"InvalidVramSize","data":{"size":1,"gpu":"g"}})", Cfg::InvalidVramSize{"g", 1}},
      {"config gap", 302, R"({"type":"InvalidPort","data":{"port":1}})", std::nullopt},
      {"peer node missing", 803, R"({"type":"GetTransferStatusFailed","data":{"task_id":1,"detail":"d"}})", Te::GetTransferStatusFailed{std::nullopt, 1, "d"}},
      {"other transfer variant", 803, R"({"type":"OpenPeerSegmentFailed","data":{"peer_node":"p","detail":"d"}})", std::nullopt},
      {"master not found without data", 500, R"({"type":"MasterNotFound"})", std::nullopt},
      {"nodes not strings", 501, R"({"type":"MultipleMasters","data":{"nodes":[1]}})", std::nullopt},
      {"lease expired is 906", 902, R"({"type":"LeaseExpired","data":{"lease_id":7,"message":"x"}})", std::nullopt},
      {"lease tag case", 900, R"({"type":"InvalidTtl","data":{"ttl":0,"message":"x"}})", std::nullopt},
      {"p2p", 608, R"({"type":"Timeout","data":{"detail":"t"}})", P2pError(P2pError::Timeout{"t"})},
      {"above every family", 1005, R"({"type":"InvalidArg","data":{"detail":"d"}})", std::nullopt},
      {"not JSON", 300, "\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(KvError::from_json(c.code, c.json), c.expected.value_or(fallback(c.code, c.json)));
  }
  // The fallback keeps code and text verbatim.
  EXPECT_EQ(KvError::from_json(999, "x").display(),
            R"(UNREACHABLE(code=401): {"type":"RpcDecodeError","data":{"rpc_input_json":"code=999, json=x"}})");
}

TEST(KvError, TryFromCode) {
  EXPECT_TRUE(try_from_code(0, "not json at all").has_value());
  auto failed = try_from_code(105, R"({"type":"KeyNotFound","data":{"key":"k"}})");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), KvError(Api::KeyNotFound{"k"}));
}

struct SampleResp {
  std::int32_t code = 0;
  std::string error_json;
  std::vector<std::string> segments;
  std::optional<std::uint64_t> size;
  bool operator==(const SampleResp&) const = default;
};

TEST(KvError, ResponseConvention) {
  const KvError e = Api::KeyNotFound{"k"};
  const auto failed = from_error<SampleResp>(e);
  EXPECT_EQ(failed, (SampleResp{105, R"({"type":"KeyNotFound","data":{"key":"k"}})", {}, std::nullopt}));
  auto back = to_result(failed);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error(), e);

  const SampleResp ok{0, "ignored", {"s"}, 4};
  EXPECT_EQ(to_result(ok), ok);
}

TEST(KvError, Conversions) {
  using varnok_davad_contract::ClusterError;
  EXPECT_EQ(KvError::from_message("boom"), KvError(Api::Unknown{"boom"}));
  EXPECT_EQ(KvError::from_alloc_error({varnok_util::AllocErrorCode::OutOfMemory, "full"}),
            KvError(Api::Allocator{"AllocError(OutOfMemory): full"}));

  const auto transport = [](std::string d) {
    return KvError(Api::TransportError{TransportKind::Grpc, TransportUser::Etcd, std::move(d)});
  };
  struct Case {
    ClusterError in;
    KvError out;
  };
  const std::vector<Case> cases{
      {ClusterError::etcd_connection({"a", "b"}, "refused"),
       transport(R"(cluster_manager etcd connect failed: endpoints=["a", "b"], error=refused)")},
      {ClusterError::lease_creation({"a"}, "e"), transport(R"(cluster_manager etcd lease create failed: endpoints=["a"], error=e)")},
      {ClusterError::member_registration("m"), transport("cluster_manager etcd member registration failed: m")},
      {ClusterError::member_deletion("m"), transport("cluster_manager etcd member deletion failed: m")},
      {ClusterError::member_sync("m"), transport("cluster_manager etcd member sync failed: m")},
      {ClusterError::lease_revocation("m"), transport("cluster_manager etcd lease revoke failed: m")},
      {ClusterError::network("n"), KvError(Api::Unknown{"cluster_manager error: Network error: n"})},
      {ClusterError::of(ClusterError::Kind::EventCallbackNotSet, ""),
       KvError(Api::Unknown{"cluster_manager error: Event callback not set. Call set_event_callback() first"})},
  };
  for (const auto& c : cases) {
    const KvError got = KvError::from_cluster_error(c.in);
    EXPECT_EQ(got, c.out) << got.debug();
  }
  EXPECT_EQ(KvError::from_cluster_error(ClusterError::etcd_connection({"a"}, "e")).code(), 121);
}

TEST(KvError, TransferEngineErrorsConvertByName) {
  namespace from = varnok_davad_contract::transfer_engine::surface::transfer_engine_error;
  using From = varnok_davad_contract::transfer_engine::surface::TransferEngineError;
  namespace to = transfer_engine_error;
  struct Case {
    From in;
    KvError out;
  };
  const std::vector<Case> cases{
      {{from::OpenPeerSegmentFailed{"p", "d"}}, to::OpenPeerSegmentFailed{"p", "d"}},
      {{from::AllocateBatchIdFailed{"p", "d"}}, to::AllocateBatchIdFailed{"p", "d"}},
      {{from::SubmitTransferFailed{"p", "d"}}, to::SubmitTransferFailed{"p", "d"}},
      {{from::GetTransferStatusFailed{"p", 7, "d"}}, to::GetTransferStatusFailed{"p", 7, "d"}},
      {{from::FreeBatchIdFailed{"p", "d"}}, to::FreeBatchIdFailed{"p", "d"}},
      {{from::TransferFailedForBlock{"p", 9}}, to::TransferFailedForBlock{"p", 9}},
      {{from::RegisterLocalSegmentFailed{"d"}}, to::RegisterLocalSegmentFailed{"d"}},
      {{from::UnregisterLocalSegmentFailed{"d"}}, to::UnregisterLocalSegmentFailed{"d"}},
      {{from::RequiredDirectFastPathNotReady{}}, to::RequiredDirectFastPathNotReady{}},
      {{from::CreateEngineFailed{"closed sdk transfer-engine call failed: x \"y\""}},
       to::CreateEngineFailed{"closed sdk transfer-engine call failed: x \"y\""}},
      {{from::BackendRestarting{"d"}}, to::BackendRestarting{"d"}},
      {{from::BackendStopped{"d"}}, to::BackendStopped{"d"}},
      {{from::BackendFatal{"d"}}, to::BackendFatal{"d"}},
  };
  for (const auto& c : cases) {
    const KvError got = KvError::from_transfer_engine_error(c.in);
    EXPECT_EQ(got, c.out) << got.debug();
  }
  EXPECT_EQ(KvError::from_transfer_engine_error({from::CreateEngineFailed{"x"}}).code(), 806);
  EXPECT_EQ(KvError::from_transfer_engine_error({from::RequiredDirectFastPathNotReady{}}).code(), 812);
}

}  // namespace
}  // namespace varnok_kv
