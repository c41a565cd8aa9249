// The messages that carry changes into the tier manager (`TierEvent`) and its commands to the
// relay capability worker (`RelayCapsCmd`, inside `RelayCapsWorkerMsg` together with the answers
// the node core receives). One definition for every sender: node core, transport control, relay
// worker and transfer engine client.
#pragma once

#include "communication_core/p2p/tier_snapshot/member_records.h"
#include "communication_core/p2p/tier_snapshot/tier_records.h"
#include "varnok_framework/channel.h"

#include <fmt/format.h>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace communication_core {

// The transfer engine's control interface (held by the tier manager); defined by the engine side.
class TransferEngineControl;

// An error of the transfer engine; only its text travels.
struct TransferEngineError {
  std::string message;
};

using TransferLinkGraph = std::map<std::string, std::vector<std::string>, std::less<>>;

namespace tier_event {
struct MemberUpsert { ClusterMember member; };
struct MemberLeft { std::string peer_id; };
struct ConnReady { PeerGen peer; P2pLane lane = P2pLane::Direct; };
struct ConnLost { std::string reason; PeerGen peer; P2pLane lane = P2pLane::Direct; };
struct ConnFailed { std::string reason; PeerGen peer; P2pLane lane = P2pLane::Direct; };
struct RelayCapsUpdated { PeerGen hop; RelayCapsSnapshot caps; };
struct RelayCapsExpired { PeerGen hop; uint64_t as_of_ts_ms = 0; };
// The tier manager applies this node's RDMA devices to the engine and answers through `reply`.
struct TransferEngineAttached {
  std::shared_ptr<TransferEngineControl> engine;
  varnok_framework::OneshotSender<std::expected<void, TransferEngineError>> reply;
};
struct SelfRdmaConfigUpdated { MemberRdmaResolvedConfig config; };
struct TransferBackendReady {};
struct TransferBackendLost { std::string reason; };
struct TransferRpcPeerReady { PeerGen peer; uint64_t backend_epoch = 0; };
// The fast path toward this run failed, answered not ready while marked ready, or timed out;
// `backend_epoch` is the epoch the sender's snapshot knew.
struct TransferRpcPeerLost {
  PeerGen peer;
  std::optional<uint64_t> backend_epoch;
  std::string reason;
};
struct TransferLinkDirectGraph { TransferLinkGraph graph; };
struct Shutdown {};
}  // namespace tier_event

using TierEvent =
    std::variant<tier_event::MemberUpsert, tier_event::MemberLeft, tier_event::ConnReady,
                 tier_event::ConnLost, tier_event::ConnFailed, tier_event::RelayCapsUpdated,
                 tier_event::RelayCapsExpired, tier_event::TransferEngineAttached,
                 tier_event::SelfRdmaConfigUpdated, tier_event::TransferBackendReady,
                 tier_event::TransferBackendLost, tier_event::TransferRpcPeerReady,
                 tier_event::TransferRpcPeerLost, tier_event::TransferLinkDirectGraph,
                 tier_event::Shutdown>;

namespace relay_caps_cmd {
struct UpsertHop { PeerGen hop; };
struct RemoveHop { PeerGen hop; };
struct SetHopControlLane { PeerGen hop; std::optional<P2pLane> lane; };
struct ShutdownWorker {};
}  // namespace relay_caps_cmd
using RelayCapsCmd = std::variant<relay_caps_cmd::UpsertHop, relay_caps_cmd::RemoveHop,
                                  relay_caps_cmd::SetHopControlLane, relay_caps_cmd::ShutdownWorker>;

// The relay capability worker's input: the tier manager's commands and the answers to its queries
// (with the task id of the query they answer).
namespace relay_caps_msg {
struct Cmd { RelayCapsCmd cmd; };
struct QueryResp { RelayCapsQueryResp resp; uint64_t task_id = 0; };
}  // namespace relay_caps_msg
using RelayCapsWorkerMsg = std::variant<relay_caps_msg::Cmd, relay_caps_msg::QueryResp>;

}  // namespace communication_core

template <>
struct fmt::formatter<communication_core::TransferEngineError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const communication_core::TransferEngineError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
