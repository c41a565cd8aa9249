// Surface records shared by both sides of the communication library's C interface and the peer
// wire: the per-call transport policy, the user RPC typed parts and a user-RPC handler's answer,
// and the construction arguments of the library's P2P module with its TCP transport tuning. Field
// order is the contract.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "varnok_davad_contract/codec.h"
#include "varnok_davad_contract/msg_ids.h"

namespace varnok_davad_contract::p2p::surface {

enum class RpcTransportPolicy : std::uint32_t {
  AllowTransferRpcFastPath = 0,  // the core may use the transfer-RPC fast path when it is ready
  ForceTransport = 1,            // always a transport lane (intra, direct or relay)
};
BOOST_DESCRIBE_ENUM(RpcTransportPolicy, AllowTransferRpcFastPath, ForceTransport)

// Which path a raw call's request took: none yet (a call to this node itself), the transfer-RPC
// fast path, or a transport lane.
enum class RpcCallRequestPathKind : std::uint32_t { Unknown = 0, Fast = 1, Slow = 2 };
BOOST_DESCRIBE_ENUM(RpcCallRequestPathKind, Unknown, Fast, Slow)

struct UserRpcResp;

// Typed part of a user RPC request (7001). Raw part 0 is the payload and is required.
struct UserRpcReq {
  std::string path;
  static constexpr std::uint32_t kMsgId = msg_id::UserRpcReq;
  using Response = UserRpcResp;
  bool operator==(const UserRpcReq&) const = default;
};
VARNOK_RECORD(UserRpcReq, (path))

// Typed part of a user RPC response (7002). On success (code 0): raw part 0 the payload, part 1
// (optional) the UserRpcObserveTrace, part 2 (optional) the UserRpcOwner1ObserveTrace. On failure
// the error's code and JSON, and no raw parts.
struct UserRpcResp {
  std::uint32_t code = 0;
  std::string error_json;
  static constexpr std::uint32_t kMsgId = msg_id::UserRpcResp;
  bool operator==(const UserRpcResp&) const = default;
};
VARNOK_RECORD(UserRpcResp, (code, error_json))

// A user-RPC handler's answer: the payload and the nine observation values that follow it (trace
// positions 4 to 12), or the failure the caller receives as a UserRpcResp.
struct UserRpcBytesOutput {
  varnok_framework::Bytes payload;
  std::array<std::uint64_t, 9> values{};
};
struct UserRpcBytesError {
  std::int32_t error_code = 0;  // 600 + the peer error's variant index, or the handler's own code
  std::string error_json;       // the error's JSON form
  bool operator==(const UserRpcBytesError&) const = default;
};
using UserRpcBytesResult = std::expected<UserRpcBytesOutput, UserRpcBytesError>;

enum class P2pTcpThreadReactorWaitMode : std::uint32_t {
  BusyPoll = 0,     // "busy_poll" in the KV configuration
  EventDriven = 1,  // "event_driven"
};
BOOST_DESCRIBE_ENUM(P2pTcpThreadReactorWaitMode, BusyPoll, EventDriven)

// Absent fields leave the transport's defaults.
struct P2pTcpThreadTransportTuning {
  std::optional<std::uint8_t> reactor_shard_count;  // 1..16 when present
  std::optional<P2pTcpThreadReactorWaitMode> reactor_wait_mode;
  std::optional<std::uint8_t> bulk_lane_count;     // 1..8 when present
  std::optional<std::uint8_t> control_lane_count;  // 1..8 when present
  bool operator==(const P2pTcpThreadTransportTuning&) const = default;
};
VARNOK_RECORD(P2pTcpThreadTransportTuning,
              (reactor_shard_count, reactor_wait_mode, bulk_lane_count, control_lane_count))

struct P2pModuleNewArg {
  std::optional<std::uint16_t> p2p_listen_port;  // absent: the core picks a free port
  P2pTcpThreadTransportTuning tcp_thread_tuning;
  bool disable_crossowner_ipc = false;
  bool shm_external_busy_poll = false;
  bool shm_owner_client_busy_poll = false;
  std::optional<std::uint16_t> user_rpc_sync_handler_thread_count;
  bool operator==(const P2pModuleNewArg&) const = default;
};
VARNOK_RECORD(P2pModuleNewArg, (p2p_listen_port, tcp_thread_tuning, disable_crossowner_ipc,
                                shm_external_busy_poll, shm_owner_client_busy_poll,
                                user_rpc_sync_handler_thread_count))

}  // namespace varnok_davad_contract::p2p::surface
