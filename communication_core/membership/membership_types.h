// What the cluster manager and its rooms share: the contract records they use, the framework view,
// named background tasks, the peer-assisted keepalive's interface and the member lease's TTL.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "communication_core/membership/metadata_enrichment.h"
#include "varnok_davad_contract/membership/member_metadata.h"
#include "varnok_framework/etcd/client.h"
#include "varnok_framework/logical_module.h"

namespace communication_core::membership {

using varnok_davad_contract::ClusterError;
using varnok_davad_contract::ClusterEvent;
using varnok_davad_contract::ClusterManagerNewArg;
using varnok_davad_contract::ClusterMember;
using varnok_davad_contract::NetworkConfig;
using varnok_davad_contract::NodeRole;
using varnok_davad_contract::member_metadata::MemberRdmaTransferEngineRuntime;
using varnok_davad_contract::member_metadata::MemberRdmaTransferEngineState;
using varnok_davad_contract::member_metadata::ShareGroupOwnerRef;
using varnok_davad_contract::member_metadata::TransferReadyInfo;
using varnok_framework::Task;
namespace etcd = varnok_framework::etcd;

class ClusterManager;

// The TTL of the lease a member key is bound to; the keepalive renews it well within.
inline constexpr std::chrono::seconds kMemberLeaseTtl{90};

// What the cluster manager needs of the framework it lives in.
class ClusterManagerViewTrait : public varnok_framework::FrameworkServices {
 public:
  virtual std::shared_ptr<ClusterManager> cluster_manager() const = 0;
};
using ClusterManagerView = varnok_framework::ModuleView<ClusterManagerViewTrait>;

// A named background task of the manager; abort() cancels it, dropping it lets it run on.
struct SpawnedTask {
  std::string name;
  varnok_framework::JoinHandle<void> handle;
  void abort() { handle.abort(); }
};

// ---- peer-assisted keepalive ---------------------------------------------------------------------

struct PeerKeepaliveAttempt {
  enum class Kind : uint8_t { Disabled, NoReachablePeer, Succeeded, Failed };
  Kind kind = Kind::Disabled;
  std::optional<std::string> peer_id;  // Succeeded: the helper; Failed: the peer asked
  std::string error;                   // Failed only
};

// Asks another member to renew this node's lease.
class LeaseKeepalivePeerHelper {
 public:
  virtual ~LeaseKeepalivePeerHelper() = default;
  virtual Task<PeerKeepaliveAttempt> try_keepalive_via_peer(int64_t lease_id, std::chrono::nanoseconds timeout) = 0;
};

// A sub-cluster name is non-empty and has no surrounding whitespace.
std::expected<void, ClusterError> validate_sub_cluster(const std::string& sub_cluster);

struct ClusterManagerDeps {
  MachineFactSources machine_facts{};
};

}  // namespace communication_core::membership
