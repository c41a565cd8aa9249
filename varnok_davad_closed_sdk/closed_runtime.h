// Closed-runtime records: the requests, responses and errors that travel through
// varnok_davad_closed_runtime_call_async as single values of the compact binary encoding, shared by
// the communication library and its host. Field and variant order is the contract; every record
// has one debug form (the codec's printer), which the host embeds in its error texts:
//   ClosedRuntimeHandle { kind: P2pModule, raw: 7 }, P2p { response: Unit }, BoolValue(true).
// Enums with fields are std::variant over one struct per variant, each in a namespace named after
// its enum (request::P2p, response::P2p, error::P2p, ...).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "varnok_davad_contract/codec.h"
#include "varnok_davad_contract/membership/cluster_member.h"
#include "varnok_davad_contract/membership/member_metadata.h"
#include "varnok_davad_contract/surface.h"
#include "varnok_davad_contract/tier_snapshot.h"
#include "varnok_davad_contract/transfer_engine.h"
#include "varnok_davad_contract/transfer_link.h"
#include "varnok_davad_contract/wire.h"

// A variant with one unnamed payload: encoded as the payload, printed as Name(payload).
#define VARNOK_CLOSED_NEWTYPE(Name, Type)                                 \
  struct Name {                                                           \
    using value_type = Type;                                              \
    static constexpr std::string_view kNewtypeName = #Name;               \
    Type value{};                                                         \
    bool operator==(const Name&) const = default;                         \
  };

namespace varnok_davad_contract::codec {
template <class T>
concept Newtype = requires {
  { T::kNewtypeName } -> std::convertible_to<std::string_view>;
  typename T::value_type;
};

template <Newtype T>
  requires Encodable<typename T::value_type>
struct Codec<T> {
  using V = typename T::value_type;
  static constexpr bool supported = true;
  static constexpr std::size_t min_size = Codec<V>::min_size;
  static std::size_t size(const T& v) { return Codec<V>::size(v.value); }
  static void encode(Writer& w, const T& v) { Codec<V>::encode(w, v.value); }
  static bool decode(Reader& r, T& v) { return Codec<V>::decode(r, v.value); }
  static void print(std::string& out, const T& v) {
    out += T::kNewtypeName;
    out += '(';
    Codec<V>::print(out, v.value);
    out += ')';
  }
};
}  // namespace varnok_davad_contract::codec

namespace varnok_davad_contract::closed_runtime {

// Byte lists render as decimal numbers in the debug form, so they are u8 sequences.
using ByteList = std::vector<std::uint8_t>;
using varnok_davad_contract::ClusterEvent;
using varnok_davad_contract::ClusterManagerNewArg;
using varnok_davad_contract::ClusterMember;
using varnok_davad_contract::NodeRole;
using varnok_davad_contract::member_metadata::MemberRdmaResolvedConfig;
using varnok_davad_contract::member_metadata::MemberRdmaTransferEngineState;
using varnok_davad_contract::p2p::surface::P2pModuleNewArg;
using varnok_davad_contract::p2p::surface::RpcTransportPolicy;
using varnok_davad_contract::p2p::surface::ShareGroupOwnerRef;
using varnok_davad_contract::p2p::wire::MsgPackHeadMeta;
using varnok_davad_contract::p2p::wire::WireTransportLocalObserve;

// ---- handles and shared records -------------------------------------------------------------

enum class ClosedRuntimeHandleKind : std::uint32_t {
  ClusterManager = 0,
  P2pModule = 1,
  ClientTransferEngineCore = 2,
  ClusterEventStream = 3,
  ClusterRdmaResolvedConfigStream = 4,
};
BOOST_DESCRIBE_ENUM(ClosedRuntimeHandleKind, ClusterManager, P2pModule, ClientTransferEngineCore,
                    ClusterEventStream, ClusterRdmaResolvedConfigStream)
std::string_view handle_kind_name(ClosedRuntimeHandleKind kind) noexcept;

struct ClosedRuntimeHandle {
  ClosedRuntimeHandleKind kind = ClosedRuntimeHandleKind::ClusterManager;
  std::uint64_t raw = 0;
  bool operator==(const ClosedRuntimeHandle&) const = default;
};
VARNOK_RECORD(ClosedRuntimeHandle, (kind, raw))

struct ClosedRuntimePeerGen {
  std::string peer_id;
  std::int64_t node_start_time = 0;
  auto operator<=>(const ClosedRuntimePeerGen&) const = default;
};
VARNOK_RECORD(ClosedRuntimePeerGen, (peer_id, node_start_time))

// The host's opaque handle of one registered handler; the library hands it back unchanged.
using ClosedRuntimeHostCallbackHandle = std::uint64_t;

struct ClosedRuntimeWireMessageBodyOwned {
  ByteList serialize_part;
  std::vector<ByteList> raw_parts;
  bool operator==(const ClosedRuntimeWireMessageBodyOwned&) const = default;
};
VARNOK_RECORD(ClosedRuntimeWireMessageBodyOwned, (serialize_part, raw_parts))

enum class ClosedRuntimeP2pLocalIpcDirection : std::uint32_t { Tx = 0, Rx = 1 };
BOOST_DESCRIBE_ENUM(ClosedRuntimeP2pLocalIpcDirection, Tx, Rx)

// ---- transfer-link and readiness records (contract form) ------------------------------------

using varnok_davad_contract::transfer_link::P2pTransportKind;
using varnok_davad_contract::transfer_link::TransferLinkP2pState;

// The contract's four transfer-engine link states (the library widens them to its own codes).
enum class TransferLinkTeState : std::uint32_t { None = 0, Closed = 1, P2pMode = 2, ClosedWithFallback = 3 };
BOOST_DESCRIBE_ENUM(TransferLinkTeState, None, Closed, P2pMode, ClosedWithFallback)

struct TransferLinkRecord {
  TransferLinkP2pState p2p = TransferLinkP2pState::Unknown;
  std::optional<P2pTransportKind> transport;
  TransferLinkTeState te = TransferLinkTeState::None;
  bool operator==(const TransferLinkRecord&) const = default;
};
VARNOK_RECORD(TransferLinkRecord, (p2p, transport, te))

struct TransferReadyInfo {
  std::int64_t node_start_time = 0;
  std::uint64_t backend_epoch = 0;
  std::int64_t ready_ts_micros = 0;
  bool operator==(const TransferReadyInfo&) const = default;
};
VARNOK_RECORD(TransferReadyInfo, (node_start_time, backend_epoch, ready_ts_micros))

// ---- transfer engine surface ----------------------------------------------------------------

using transfer_engine::surface::ProtocolType;
using transfer_engine::surface::TransferEngineType;
enum class RdmaControlMode : std::uint32_t {
  RdmaControl = 0,
  TcpTestBypassRdmaControl = 1,
  TestForceEnableBypassRdmaControl = 2,
};
BOOST_DESCRIBE_ENUM(RdmaControlMode, RdmaControl, TcpTestBypassRdmaControl, TestForceEnableBypassRdmaControl)

struct ClientTransferEngineRuntimeConfig {
  TransferEngineType transfer_engine = TransferEngineType::Closed;
  bool enable_transfer_rpc_fast_path = false;
  ProtocolType protocol_type = ProtocolType::Tcp;
  std::optional<std::string> rdma_device_names;
  bool operator==(const ClientTransferEngineRuntimeConfig&) const = default;
};
VARNOK_RECORD(ClientTransferEngineRuntimeConfig,
              (transfer_engine, enable_transfer_rpc_fast_path, protocol_type, rdma_device_names))

struct ClientTransferEngineNewArg {
  std::string metadata_uri;
  std::string instance_name;
  TransferEngineType transfer_engine = TransferEngineType::Closed;
  bool enable_transfer_rpc_fast_path = false;
  std::uint64_t engine_number = 0;
  ProtocolType protocol_type = ProtocolType::Tcp;
  std::optional<std::string> rdma_device_names;
  RdmaControlMode rdma_control_mode = RdmaControlMode::RdmaControl;
  bool operator==(const ClientTransferEngineNewArg&) const = default;
};
VARNOK_RECORD(ClientTransferEngineNewArg,
              (metadata_uri, instance_name, transfer_engine, enable_transfer_rpc_fast_path,
               engine_number, protocol_type, rdma_device_names, rdma_control_mode))

struct TransferBreakdown {
  bool used_fast_path = false;
  bool local_noop = false;
  bool remote_transfer = false;
  std::int64_t submit_blocking_us = 0;
  std::int64_t create_xfer_req_us = 0;
  std::int64_t post_xfer_req_us = 0;
  std::int64_t poll_wait_us = 0;
  std::int64_t poll_iters = 0;
  bool operator==(const TransferBreakdown&) const = default;
};
VARNOK_RECORD(TransferBreakdown, (used_fast_path, local_noop, remote_transfer, submit_blocking_us,
                                  create_xfer_req_us, post_xfer_req_us, poll_wait_us, poll_iters))

struct TransferRpcFastPathInbound {
  std::string peer;
  ByteList wire_bytes;
  WireTransportLocalObserve local_observe;
  bool operator==(const TransferRpcFastPathInbound&) const = default;
};
VARNOK_RECORD(TransferRpcFastPathInbound, (peer, wire_bytes, local_observe))

struct ClosedRuntimeDesiredTransferPeer {
  ClosedRuntimePeerGen peer_gen;
  std::uint64_t peer_transfer_backend_epoch = 0;
  bool enable_transfer_rpc = false;
  bool enable_transfer_segment = false;
  bool operator==(const ClosedRuntimeDesiredTransferPeer&) const = default;
};
VARNOK_RECORD(ClosedRuntimeDesiredTransferPeer,
              (peer_gen, peer_transfer_backend_epoch, enable_transfer_rpc, enable_transfer_segment))

namespace local_memory_kind {
struct Host {
  bool operator==(const Host&) const = default;
};
VARNOK_RECORD(Host, ())
struct Cuda {
  std::uint32_t device_id = 0;
  bool operator==(const Cuda&) const = default;
};
VARNOK_RECORD(Cuda, (device_id))
}  // namespace local_memory_kind
using ClosedRuntimeLocalMemoryKind = std::variant<local_memory_kind::Host, local_memory_kind::Cuda>;

// ---- nested calls -----------------------------------------------------------------------------

// A fieldless variant named `Name` in the current namespace.
#define VARNOK_CLOSED_UNIT(Name)                  \
  struct Name {                                   \
    bool operator==(const Name&) const = default; \
  };                                              \
  VARNOK_RECORD(Name, ())

// A variant whose one named field is a peer id.
#define VARNOK_CLOSED_PEER_ID(Name)               \
  struct Name {                                   \
    std::string peer_id;                          \
    bool operator==(const Name&) const = default; \
  };                                              \
  VARNOK_RECORD(Name, (peer_id))

namespace p2p_call {
VARNOK_CLOSED_UNIT(Init2ForInitDag)
VARNOK_CLOSED_UNIT(Init3ForInitDag)
struct AttachTransferEngine {
  ClosedRuntimeHandle transfer_engine;
  bool operator==(const AttachTransferEngine&) const = default;
};
VARNOK_RECORD(AttachTransferEngine, (transfer_engine))
struct TryRecordLocalIpcBytesForOwnerTopology {
  std::string peer_id;
  ClosedRuntimeP2pLocalIpcDirection direction = ClosedRuntimeP2pLocalIpcDirection::Tx;
  std::uint64_t bytes = 0;
  bool operator==(const TryRecordLocalIpcBytesForOwnerTopology&) const = default;
};
VARNOK_RECORD(TryRecordLocalIpcBytesForOwnerTopology, (peer_id, direction, bytes))
VARNOK_CLOSED_UNIT(GetTierSnapshot)
VARNOK_CLOSED_PEER_ID(PeekP2pLinkState)
VARNOK_CLOSED_PEER_ID(PeekP2pTransportKind)
VARNOK_CLOSED_PEER_ID(VerifyPeerId)
VARNOK_CLOSED_PEER_ID(NotifyPeerConnectedIncomingIce)
VARNOK_CLOSED_PEER_ID(NotifyPeerDisconnectedAll)
VARNOK_CLOSED_PEER_ID(NotifyPeerDisconnectedIce)
VARNOK_CLOSED_UNIT(EmitTierEventPlain)
VARNOK_CLOSED_PEER_ID(EmitTierEventForPeer)
struct EmitTierEventForPeerGen {
  ClosedRuntimePeerGen peer_gen;
  std::uint64_t value = 0;
  bool operator==(const EmitTierEventForPeerGen&) const = default;
};
VARNOK_RECORD(EmitTierEventForPeerGen, (peer_gen, value))
struct RegisterUserRpcBytesHandler {
  std::string path;
  ClosedRuntimeHostCallbackHandle host_handler = 0;
  bool is_async = false;
  bool operator==(const RegisterUserRpcBytesHandler&) const = default;
};
VARNOK_RECORD(RegisterUserRpcBytesHandler, (path, host_handler, is_async))
struct RegistDispatchRaw {
  std::uint32_t msg_id = 0;
  ClosedRuntimeHostCallbackHandle host_handler = 0;
  bool operator==(const RegistDispatchRaw&) const = default;
};
VARNOK_RECORD(RegistDispatchRaw, (msg_id, host_handler))
struct RegisterRpcResponseMsgId {
  std::uint32_t msg_id = 0;
  bool operator==(const RegisterRpcResponseMsgId&) const = default;
};
VARNOK_RECORD(RegisterRpcResponseMsgId, (msg_id))
struct CallRawObserved {
  std::string target_peer_id;
  std::uint32_t msg_id = 0;
  ClosedRuntimeWireMessageBodyOwned body;
  std::optional<std::uint64_t> timeout_ms;
  RpcTransportPolicy transport_policy = RpcTransportPolicy::AllowTransferRpcFastPath;
  bool operator==(const CallRawObserved&) const = default;
};
VARNOK_RECORD(CallRawObserved, (target_peer_id, msg_id, body, timeout_ms, transport_policy))
struct SendRespRaw {
  std::string logical_target_peer_id;
  std::string reply_next_hop;
  std::uint64_t task_id = 0;
  std::uint32_t msg_id = 0;
  ClosedRuntimeWireMessageBodyOwned body;
  RpcTransportPolicy transport_policy = RpcTransportPolicy::AllowTransferRpcFastPath;
  WireTransportLocalObserve request_observe;
  bool operator==(const SendRespRaw&) const = default;
};
VARNOK_RECORD(SendRespRaw, (logical_target_peer_id, reply_next_hop, task_id, msg_id, body,
                            transport_policy, request_observe))
VARNOK_CLOSED_PEER_ID(CheckPeerReachable)
}  // namespace p2p_call
using ClosedRuntimeP2pCall = std::variant<
    p2p_call::Init2ForInitDag, p2p_call::Init3ForInitDag, p2p_call::AttachTransferEngine,
    p2p_call::TryRecordLocalIpcBytesForOwnerTopology, p2p_call::GetTierSnapshot,
    p2p_call::PeekP2pLinkState, p2p_call::PeekP2pTransportKind, p2p_call::VerifyPeerId,
    p2p_call::NotifyPeerConnectedIncomingIce, p2p_call::NotifyPeerDisconnectedAll,
    p2p_call::NotifyPeerDisconnectedIce, p2p_call::EmitTierEventPlain, p2p_call::EmitTierEventForPeer,
    p2p_call::EmitTierEventForPeerGen, p2p_call::RegisterUserRpcBytesHandler,
    p2p_call::RegistDispatchRaw, p2p_call::RegisterRpcResponseMsgId, p2p_call::CallRawObserved,
    p2p_call::SendRespRaw, p2p_call::CheckPeerReachable>;

namespace cluster_manager_call {
#define VARNOK_CLOSED_MEMBER_ID(Name)             \
  struct Name {                                   \
    std::string member_id;                        \
    bool operator==(const Name&) const = default; \
  };                                              \
  VARNOK_RECORD(Name, (member_id))
#define VARNOK_CLOSED_BACKEND_EPOCH(Name)         \
  struct Name {                                   \
    std::uint64_t backend_epoch = 0;              \
    bool operator==(const Name&) const = default; \
  };                                              \
  VARNOK_RECORD(Name, (backend_epoch))
#define VARNOK_CLOSED_LINK_REPORT(Name)           \
  struct Name {                                   \
    std::string from_node_id;                     \
    std::string to_node_id;                       \
    TransferLinkRecord record;                    \
    bool operator==(const Name&) const = default; \
  };                                              \
  VARNOK_RECORD(Name, (from_node_id, to_node_id, record))

VARNOK_CLOSED_UNIT(Init2ForInitDag)
VARNOK_CLOSED_UNIT(JoinCluster)
VARNOK_CLOSED_UNIT(GetMemberId)
VARNOK_CLOSED_UNIT(GetClusterName)
VARNOK_CLOSED_UNIT(GetEtcdEndpoints)
VARNOK_CLOSED_MEMBER_ID(GetMemberInfoCached)
VARNOK_CLOSED_UNIT(LeaveCluster)
VARNOK_CLOSED_UNIT(OpenClusterEventStream)
VARNOK_CLOSED_UNIT(IsWatching)
struct WaitMemberCount {
  std::vector<NodeRole> roles;
  bool operator==(const WaitMemberCount&) const = default;
};
VARNOK_RECORD(WaitMemberCount, (roles))
VARNOK_CLOSED_UNIT(StartWatching)
VARNOK_CLOSED_UNIT(StopWatching)
VARNOK_CLOSED_UNIT(GetMembers)
VARNOK_CLOSED_MEMBER_ID(GetPrevMemberInfo)
VARNOK_CLOSED_UNIT(GetClientMembers)
VARNOK_CLOSED_UNIT(GetSelfInfo)
VARNOK_CLOSED_UNIT(GetMasterMember)
VARNOK_CLOSED_UNIT(GetSelfRdmaResolvedConfig)
VARNOK_CLOSED_UNIT(OpenRdmaResolvedConfigStream)
// The member's transfer engine runtime record: its state (0..4) and its consecutive start
// failures; a state above 4 fails the decode of the whole request.
struct SetSelfRdmaTransferEngineRuntime {
  MemberRdmaTransferEngineState engine_kind = MemberRdmaTransferEngineState::Disabled;
  std::uint64_t runtime_id = 0;
  bool operator==(const SetSelfRdmaTransferEngineRuntime&) const = default;
};
VARNOK_RECORD(SetSelfRdmaTransferEngineRuntime, (engine_kind, runtime_id))
struct SetListeningPort {
  std::uint16_t port = 0;
  bool operator==(const SetListeningPort&) const = default;
};
VARNOK_RECORD(SetListeningPort, (port))
struct SetPeerAccessibleIpWithStartTime {
  std::string peer_id;
  std::int64_t peer_start_time = 0;
  std::string ip;
  bool operator==(const SetPeerAccessibleIpWithStartTime&) const = default;
};
VARNOK_RECORD(SetPeerAccessibleIpWithStartTime, (peer_id, peer_start_time, ip))
VARNOK_CLOSED_UNIT(WaitAccessibleSelfIpForCurrentStartTime)
VARNOK_CLOSED_MEMBER_ID(FetchTransferReadyForMember)
VARNOK_CLOSED_BACKEND_EPOCH(PublishSelfTransferReady)
VARNOK_CLOSED_BACKEND_EPOCH(SetSelfTransferBackendEpoch)
VARNOK_CLOSED_UNIT(ClearSelfTransferBackendEpoch)
struct SetSelfShareGroupBinding {
  ShareGroupOwnerRef owner;
  bool operator==(const SetSelfShareGroupBinding&) const = default;
};
VARNOK_RECORD(SetSelfShareGroupBinding, (owner))
struct SetSelfSubCluster {
  std::optional<std::string> sub_cluster;
  bool operator==(const SetSelfSubCluster&) const = default;
};
VARNOK_RECORD(SetSelfSubCluster, (sub_cluster))
VARNOK_CLOSED_LINK_REPORT(ReportTransferEngineRoute)
VARNOK_CLOSED_LINK_REPORT(ReportTransferLinkP2p)
VARNOK_CLOSED_LINK_REPORT(ReportTransferLinkTe)
#undef VARNOK_CLOSED_MEMBER_ID
#undef VARNOK_CLOSED_BACKEND_EPOCH
#undef VARNOK_CLOSED_LINK_REPORT
}  // namespace cluster_manager_call
namespace cmc = cluster_manager_call;
using ClosedRuntimeClusterManagerCall = std::variant<
    cmc::Init2ForInitDag, cmc::JoinCluster, cmc::GetMemberId, cmc::GetClusterName,
    cmc::GetEtcdEndpoints, cmc::GetMemberInfoCached, cmc::LeaveCluster, cmc::OpenClusterEventStream,
    cmc::IsWatching, cmc::WaitMemberCount, cmc::StartWatching, cmc::StopWatching, cmc::GetMembers,
    cmc::GetPrevMemberInfo, cmc::GetClientMembers, cmc::GetSelfInfo, cmc::GetMasterMember,
    cmc::GetSelfRdmaResolvedConfig, cmc::OpenRdmaResolvedConfigStream,
    cmc::SetSelfRdmaTransferEngineRuntime, cmc::SetListeningPort,
    cmc::SetPeerAccessibleIpWithStartTime, cmc::WaitAccessibleSelfIpForCurrentStartTime,
    cmc::FetchTransferReadyForMember, cmc::PublishSelfTransferReady,
    cmc::SetSelfTransferBackendEpoch, cmc::ClearSelfTransferBackendEpoch,
    cmc::SetSelfShareGroupBinding, cmc::SetSelfSubCluster, cmc::ReportTransferEngineRoute,
    cmc::ReportTransferLinkP2p, cmc::ReportTransferLinkTe>;

namespace transfer_engine_call {
struct Init2ForInitDag {
  ClosedRuntimeHostCallbackHandle open_runtime_callback = 0;
  bool supports_local_segment_transfer = false;
  bool operator==(const Init2ForInitDag&) const = default;
};
VARNOK_RECORD(Init2ForInitDag, (open_runtime_callback, supports_local_segment_transfer))
VARNOK_CLOSED_UNIT(EnsureStartedIfNeeded)
VARNOK_CLOSED_UNIT(RuntimeConfig)
struct UpdateRuntimeConfig {
  ClientTransferEngineRuntimeConfig config;
  bool operator==(const UpdateRuntimeConfig&) const = default;
};
VARNOK_RECORD(UpdateRuntimeConfig, (config))
struct UpdateEnabledRdmaDevices {
  std::vector<std::string> devices;
  bool operator==(const UpdateEnabledRdmaDevices&) const = default;
};
VARNOK_RECORD(UpdateEnabledRdmaDevices, (devices))
struct SyncDesiredPeers {
  std::vector<ClosedRuntimeDesiredTransferPeer> peers;
  bool operator==(const SyncDesiredPeers&) const = default;
};
VARNOK_RECORD(SyncDesiredPeers, (peers))
struct RegisterLocalSegment {
  std::uint64_t addr = 0;
  std::uint64_t size = 0;
  ClosedRuntimeLocalMemoryKind kind;
  bool operator==(const RegisterLocalSegment&) const = default;
};
VARNOK_RECORD(RegisterLocalSegment, (addr, size, kind))
struct UnregisterLocalSegment {
  std::uint64_t addr = 0;
  std::uint64_t size = 0;
  ClosedRuntimeLocalMemoryKind kind;
  bool operator==(const UnregisterLocalSegment&) const = default;
};
VARNOK_RECORD(UnregisterLocalSegment, (addr, size, kind))
struct TransferData {
  std::optional<std::string> peer;
  bool peer_src_or_target = false;
  std::uint64_t src_addr = 0;
  std::uint64_t target_addr = 0;
  std::uint64_t len = 0;
  std::optional<std::uint64_t> lease_handle;
  bool require_fast_path = false;
  bool operator==(const TransferData&) const = default;
};
VARNOK_RECORD(TransferData, (peer, peer_src_or_target, src_addr, target_addr, len, lease_handle,
                             require_fast_path))
struct TrySendWireDirect {
  ClosedRuntimePeerGen peer_gen;
  std::uint64_t peer_transfer_backend_epoch = 0;
  ByteList body;
  bool operator==(const TrySendWireDirect&) const = default;
};
VARNOK_RECORD(TrySendWireDirect, (peer_gen, peer_transfer_backend_epoch, body))
VARNOK_CLOSED_UNIT(DrainInboundFastPathMessages)
}  // namespace transfer_engine_call
namespace tec = transfer_engine_call;
using ClosedRuntimeTransferEngineCall =
    std::variant<tec::Init2ForInitDag, tec::EnsureStartedIfNeeded, tec::RuntimeConfig,
                 tec::UpdateRuntimeConfig, tec::UpdateEnabledRdmaDevices, tec::SyncDesiredPeers,
                 tec::RegisterLocalSegment, tec::UnregisterLocalSegment, tec::TransferData,
                 tec::TrySendWireDirect, tec::DrainInboundFastPathMessages>;

// ---- requests -----------------------------------------------------------------------------------

namespace request {
struct ConstructClusterManager {
  ClusterManagerNewArg arg;
};
VARNOK_RECORD(ConstructClusterManager, (arg))
struct ConstructP2pModule {
  ClosedRuntimeHandle cluster_manager;
  P2pModuleNewArg arg;
};
VARNOK_RECORD(ConstructP2pModule, (cluster_manager, arg))
struct ConstructClientTransferEngineCore {
  ClosedRuntimeHandle cluster_manager;
  ClosedRuntimeHandle p2p_module;
  ClientTransferEngineNewArg arg;
};
VARNOK_RECORD(ConstructClientTransferEngineCore, (cluster_manager, p2p_module, arg))
struct ClusterManager {
  ClosedRuntimeHandle handle;
  ClosedRuntimeClusterManagerCall call;
};
VARNOK_RECORD(ClusterManager, (handle, call))
struct P2p {
  ClosedRuntimeHandle handle;
  ClosedRuntimeP2pCall call;
};
VARNOK_RECORD(P2p, (handle, call))
struct TransferEngine {
  ClosedRuntimeHandle handle;
  ClosedRuntimeTransferEngineCall call;
};
VARNOK_RECORD(TransferEngine, (handle, call))
struct NextClusterEventStreamItem {
  ClosedRuntimeHandle stream;
};
VARNOK_RECORD(NextClusterEventStreamItem, (stream))
struct NextClusterRdmaResolvedConfigStreamItem {
  ClosedRuntimeHandle stream;
};
VARNOK_RECORD(NextClusterRdmaResolvedConfigStreamItem, (stream))
struct Drop {
  ClosedRuntimeHandle handle;
};
VARNOK_RECORD(Drop, (handle))
}  // namespace request
using ClosedRuntimeRequest =
    std::variant<request::ConstructClusterManager, request::ConstructP2pModule,
                 request::ConstructClientTransferEngineCore, request::ClusterManager, request::P2p,
                 request::TransferEngine, request::NextClusterEventStreamItem,
                 request::NextClusterRdmaResolvedConfigStreamItem, request::Drop>;

// ---- nested responses ---------------------------------------------------------------------------

// The routing snapshot crosses the interface as the contract's own record (the same fields in the
// same order), so neither side converts it.
using ClosedRuntimeTierPeerView = varnok_davad_contract::p2p::surface::TierPeerView;
using ClosedRuntimeRelayCapsSnapshot = varnok_davad_contract::p2p::surface::RelayCapsSnapshot;
using ClosedRuntimeTierSnapshot = varnok_davad_contract::p2p::surface::TierSnapshot;

struct ClosedRuntimeWireIncomingMessageOwned {
  std::string from_node;
  MsgPackHeadMeta head;
  ByteList body;
  WireTransportLocalObserve local_observe;
  bool operator==(const ClosedRuntimeWireIncomingMessageOwned&) const = default;
};
VARNOK_RECORD(ClosedRuntimeWireIncomingMessageOwned, (from_node, head, body, local_observe))

using varnok_davad_contract::p2p::surface::RpcCallRequestPathKind;

struct ClosedRuntimeRpcCallTransportObserveTrace {
  std::int64_t caller_submit_us = 0;
  std::int64_t caller_submit_ts_us = 0;
  RpcCallRequestPathKind request_path_kind = RpcCallRequestPathKind::Unknown;
  bool operator==(const ClosedRuntimeRpcCallTransportObserveTrace&) const = default;
};
VARNOK_RECORD(ClosedRuntimeRpcCallTransportObserveTrace,
              (caller_submit_us, caller_submit_ts_us, request_path_kind))

struct ClosedRuntimeCallRawObservedOutput {
  ClosedRuntimeWireIncomingMessageOwned message;
  ClosedRuntimeRpcCallTransportObserveTrace observe;
  bool operator==(const ClosedRuntimeCallRawObservedOutput&) const = default;
};
VARNOK_RECORD(ClosedRuntimeCallRawObservedOutput, (message, observe))

namespace p2p_response {
VARNOK_CLOSED_UNIT(Unit)
VARNOK_CLOSED_NEWTYPE(BoolValue, bool)
VARNOK_CLOSED_NEWTYPE(TierSnapshotValue, ClosedRuntimeTierSnapshot)
VARNOK_CLOSED_NEWTYPE(TransferLinkP2pStateValue, TransferLinkP2pState)
VARNOK_CLOSED_NEWTYPE(OptionalP2pTransportKindValue, std::optional<P2pTransportKind>)
VARNOK_CLOSED_NEWTYPE(CallRawObservedValue, ClosedRuntimeCallRawObservedOutput)
}  // namespace p2p_response
using ClosedRuntimeP2pResponse =
    std::variant<p2p_response::Unit, p2p_response::BoolValue, p2p_response::TierSnapshotValue,
                 p2p_response::TransferLinkP2pStateValue,
                 p2p_response::OptionalP2pTransportKindValue, p2p_response::CallRawObservedValue>;

namespace cluster_manager_response {
VARNOK_CLOSED_UNIT(Unit)
VARNOK_CLOSED_NEWTYPE(BoolValue, bool)
VARNOK_CLOSED_NEWTYPE(UsizeValue, std::uint64_t)
VARNOK_CLOSED_NEWTYPE(StringValue, std::string)
VARNOK_CLOSED_NEWTYPE(StringListValue, std::vector<std::string>)
VARNOK_CLOSED_NEWTYPE(ClusterMemberValue, ClusterMember)
VARNOK_CLOSED_NEWTYPE(OptionalClusterMemberValue, std::optional<ClusterMember>)
VARNOK_CLOSED_NEWTYPE(ClusterMembersValue, std::vector<ClusterMember>)
VARNOK_CLOSED_NEWTYPE(MemberRdmaResolvedConfigValue, MemberRdmaResolvedConfig)
VARNOK_CLOSED_NEWTYPE(OptionalTransferReadyInfoValue, std::optional<TransferReadyInfo>)
VARNOK_CLOSED_NEWTYPE(TransferReadyInfoValue, TransferReadyInfo)
}  // namespace cluster_manager_response
namespace cmr = cluster_manager_response;
using ClosedRuntimeClusterManagerResponse =
    std::variant<cmr::Unit, cmr::BoolValue, cmr::UsizeValue, cmr::StringValue, cmr::StringListValue,
                 cmr::ClusterMemberValue, cmr::OptionalClusterMemberValue, cmr::ClusterMembersValue,
                 cmr::MemberRdmaResolvedConfigValue, cmr::OptionalTransferReadyInfoValue,
                 cmr::TransferReadyInfoValue>;

namespace transfer_engine_response {
VARNOK_CLOSED_UNIT(Unit)
VARNOK_CLOSED_NEWTYPE(BoolValue, bool)
VARNOK_CLOSED_NEWTYPE(RuntimeConfigValue, ClientTransferEngineRuntimeConfig)
VARNOK_CLOSED_NEWTYPE(TransferBreakdownValue, TransferBreakdown)
VARNOK_CLOSED_NEWTYPE(InboundFastPathMessagesValue, std::vector<TransferRpcFastPathInbound>)
}  // namespace transfer_engine_response
namespace ter = transfer_engine_response;
using ClosedRuntimeTransferEngineResponse =
    std::variant<ter::Unit, ter::BoolValue, ter::RuntimeConfigValue, ter::TransferBreakdownValue,
                 ter::InboundFastPathMessagesValue>;

// What the library's transfer engine asks of the module's local segment memory through the
// open-runtime host callback, and the module's answer.
namespace open_runtime_request {
VARNOK_CLOSED_UNIT(SupportsLocalSegmentTransfer)
VARNOK_CLOSED_UNIT(RegisterP2pTransferRpc)
struct EnsureLocalSegmentGuard {
  std::uint64_t local_addr = 0;
  std::optional<std::uint64_t> previous_lease_handle;
  bool operator==(const EnsureLocalSegmentGuard&) const = default;
};
VARNOK_RECORD(EnsureLocalSegmentGuard, (local_addr, previous_lease_handle))
struct DropLocalSegmentGuard {
  std::uint64_t lease_handle = 0;
  bool operator==(const DropLocalSegmentGuard&) const = default;
};
VARNOK_RECORD(DropLocalSegmentGuard, (lease_handle))
// src_addr is where bytes are read from (remote for a read, local for a write), target_addr where
// they land; sending lease_handle hands the lease back to the module.
struct P2pReadToLocal {
  std::string peer;
  std::uint64_t src_addr = 0;
  std::uint64_t target_addr = 0;
  std::uint64_t len = 0;
  std::uint64_t lease_handle = 0;
  bool operator==(const P2pReadToLocal&) const = default;
};
VARNOK_RECORD(P2pReadToLocal, (peer, src_addr, target_addr, len, lease_handle))
struct P2pWriteFromLocal {
  std::string peer;
  std::uint64_t src_addr = 0;
  std::uint64_t target_addr = 0;
  std::uint64_t len = 0;
  std::uint64_t lease_handle = 0;
  bool operator==(const P2pWriteFromLocal&) const = default;
};
VARNOK_RECORD(P2pWriteFromLocal, (peer, src_addr, target_addr, len, lease_handle))
struct Reserved {
  std::string text;
  bool flag = false;
  std::uint64_t value = 0;
  bool operator==(const Reserved&) const = default;
};
VARNOK_RECORD(Reserved, (text, flag, value))
}  // namespace open_runtime_request
namespace orq = open_runtime_request;
using ClosedRuntimeTransferEngineOpenRuntimeRequest =
    std::variant<orq::SupportsLocalSegmentTransfer, orq::RegisterP2pTransferRpc, orq::EnsureLocalSegmentGuard,
                 orq::DropLocalSegmentGuard, orq::P2pReadToLocal, orq::P2pWriteFromLocal, orq::Reserved>;

namespace open_runtime_response {
VARNOK_CLOSED_UNIT(Unit)
VARNOK_CLOSED_NEWTYPE(BoolValue, bool)
VARNOK_CLOSED_NEWTYPE(GuardHandleValue, std::uint64_t)
}  // namespace open_runtime_response
namespace orp = open_runtime_response;
using ClosedRuntimeTransferEngineOpenRuntimeResponse =
    std::variant<orp::Unit, orp::BoolValue, orp::GuardHandleValue>;

namespace cluster_event_item {
VARNOK_CLOSED_NEWTYPE(Event, ClusterEvent)
struct Lagged {
  std::uint64_t skipped = 0;
  bool operator==(const Lagged&) const = default;
};
VARNOK_RECORD(Lagged, (skipped))
VARNOK_CLOSED_UNIT(Closed)
}  // namespace cluster_event_item
using ClosedRuntimeClusterEventStreamItem =
    std::variant<cluster_event_item::Event, cluster_event_item::Lagged, cluster_event_item::Closed>;

namespace rdma_config_item {
VARNOK_CLOSED_NEWTYPE(Config, MemberRdmaResolvedConfig)
VARNOK_CLOSED_UNIT(Closed)
}  // namespace rdma_config_item
using ClosedRuntimeClusterRdmaResolvedConfigStreamItem =
    std::variant<rdma_config_item::Config, rdma_config_item::Closed>;

// ---- responses ----------------------------------------------------------------------------------

namespace response {
struct Constructed {
  ClosedRuntimeHandle handle;
  bool operator==(const Constructed&) const = default;
};
VARNOK_RECORD(Constructed, (handle))
struct ClusterManager {
  ClosedRuntimeClusterManagerResponse response;
  bool operator==(const ClusterManager&) const = default;
};
VARNOK_RECORD(ClusterManager, (response))
struct P2p {
  ClosedRuntimeP2pResponse response;
  bool operator==(const P2p&) const = default;
};
VARNOK_RECORD(P2p, (response))
struct TransferEngine {
  ClosedRuntimeTransferEngineResponse response;
  bool operator==(const TransferEngine&) const = default;
};
VARNOK_RECORD(TransferEngine, (response))
struct ClusterEventStreamItem {
  ClosedRuntimeClusterEventStreamItem item;
  bool operator==(const ClusterEventStreamItem&) const = default;
};
VARNOK_RECORD(ClusterEventStreamItem, (item))
struct ClusterRdmaResolvedConfigStreamItem {
  ClosedRuntimeClusterRdmaResolvedConfigStreamItem item;
  bool operator==(const ClusterRdmaResolvedConfigStreamItem&) const = default;
};
VARNOK_RECORD(ClusterRdmaResolvedConfigStreamItem, (item))
VARNOK_CLOSED_UNIT(Dropped)
}  // namespace response
using ClosedRuntimeResponse =
    std::variant<response::Constructed, response::ClusterManager, response::P2p,
                 response::TransferEngine, response::ClusterEventStreamItem,
                 response::ClusterRdmaResolvedConfigStreamItem, response::Dropped>;

// ---- errors -------------------------------------------------------------------------------------

namespace error {
#define VARNOK_CLOSED_DETAIL(Name)                \
  struct Name {                                   \
    std::string detail;                           \
    bool operator==(const Name&) const = default; \
  };                                              \
  VARNOK_RECORD(Name, (detail))
VARNOK_CLOSED_DETAIL(Cluster)
VARNOK_CLOSED_DETAIL(P2p)
VARNOK_CLOSED_DETAIL(TransferEngine)
struct InvalidHandle {
  ClosedRuntimeHandleKind kind = ClosedRuntimeHandleKind::ClusterManager;
  std::uint64_t raw = 0;
  bool operator==(const InvalidHandle&) const = default;
};
VARNOK_RECORD(InvalidHandle, (kind, raw))
struct HandleKindMismatch {
  ClosedRuntimeHandleKind expected = ClosedRuntimeHandleKind::ClusterManager;
  ClosedRuntimeHandleKind actual = ClosedRuntimeHandleKind::ClusterManager;
  std::uint64_t raw = 0;
  bool operator==(const HandleKindMismatch&) const = default;
};
VARNOK_RECORD(HandleKindMismatch, (expected, actual, raw))
VARNOK_CLOSED_DETAIL(RuntimeUnavailable)
VARNOK_CLOSED_DETAIL(DecodeRequest)
VARNOK_CLOSED_DETAIL(InvalidResponse)
VARNOK_CLOSED_DETAIL(Internal)
#undef VARNOK_CLOSED_DETAIL
}  // namespace error
using ClosedRuntimeError =
    std::variant<error::Cluster, error::P2p, error::TransferEngine, error::InvalidHandle,
                 error::HandleKindMismatch, error::RuntimeUnavailable, error::DecodeRequest,
                 error::InvalidResponse, error::Internal>;

// How the host reports the end of one dispatch.
namespace dispatch_response {
VARNOK_CLOSED_UNIT(Handled)
struct HandlerError {
  std::uint32_t error_code = 0;  // 600 + the peer error's variant index
  std::string error_json;
  bool operator==(const HandlerError&) const = default;
};
VARNOK_RECORD(HandlerError, (error_code, error_json))
}  // namespace dispatch_response
using ClosedRuntimeDispatchResponse =
    std::variant<dispatch_response::Handled, dispatch_response::HandlerError>;

#undef VARNOK_CLOSED_UNIT
#undef VARNOK_CLOSED_PEER_ID

// The debug form used in error texts (the codec's printer).
template <codec::Encodable T>
std::string display(const T& value) {
  return codec::debug_string(value);
}

// Two refusals the interface carries as text only, since its errors have no variant for them: the
// library builds them with the functions below and the host reads them back with refusal_of, so
// each text is written and recognised in this one place.
enum class ClosedRuntimeRefusal : std::uint8_t {
  None,
  LiveDependents,          // Internal: a drop of a handle that still has dependants
  DirectFastPathNotReady,  // TransferEngine: a transfer that must take the direct fast path cannot yet
};
// Internal "<kind> handle <raw> still has live <dependants> dependents".
ClosedRuntimeError live_dependents_refusal(ClosedRuntimeHandleKind kind, std::uint64_t raw,
                                           std::string_view dependants);
ClosedRuntimeRefusal refusal_of(const ClosedRuntimeError& error);

// A raw call's response with the call's transport observation: what the P2P module returns and
// what the host reads back from the raw call's output view (the body shared, never copied).
struct CallRawObservedOutput {
  std::string from_node;
  p2p::wire::MsgPackHeadMeta head;
  varnok_framework::Bytes body;  // serialize part followed by the raw parts
  p2p::wire::WireTransportLocalObserve local_observe;
  std::int64_t caller_submit_us = 0;
  std::int64_t caller_submit_ts_us = 0;
  RpcCallRequestPathKind request_path_kind = RpcCallRequestPathKind::Unknown;
};

}  // namespace varnok_davad_contract::closed_runtime

template <>
struct fmt::formatter<varnok_davad_contract::closed_runtime::ClosedRuntimeError> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const varnok_davad_contract::closed_runtime::ClosedRuntimeError& e, Ctx& ctx) const {
    const std::string text = varnok_davad_contract::codec::debug_string(e);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
