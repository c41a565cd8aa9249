// A TCP transport node owned by a peer RPC module: the node's view of its environment served by the
// module (its member cache, tier events, runtime and shutdown) and by the membership's writes to
// this node's record. The environment holds the module weakly, so a module may own its node.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "communication_core/p2p/core/seams.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_node.h"

namespace communication_core {
class P2pModule;
}

namespace communication_core::p2p::tcp {

// The writes to the member records that the connect and accept paths make.
class TcpMemberRecords {
 public:
  virtual ~TcpMemberRecords() = default;
  // Records the address through which the peer generation was reached.
  virtual Task<std::expected<void, std::string>> set_peer_accessible_ip(std::string peer_id, std::string addr,
                                                                        int64_t start_time) = 0;
  // Publishes this node's listening port in its own record.
  virtual Task<std::expected<void, std::string>> publish_listening_port(uint16_t port) = 0;
};

struct ModuleTcpNodeArgs {
  std::shared_ptr<P2pModule> module;  // attached to its view
  std::shared_ptr<TcpMemberRecords> records;
  std::string commit_id;  // the build's commit id, or "unknown"
  std::shared_ptr<TcpThreadMetrics> metrics;  // may be null
};

// Starts the module's TCP node: reactors, close loop, and inbound dispatch into the module.
std::expected<std::shared_ptr<P2pTcpThreadNode>, std::string> create_module_tcp_node(ModuleTcpNodeArgs args);

}  // namespace communication_core::p2p::tcp
