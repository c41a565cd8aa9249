// The pieces the core's own request handling is built from: the `Responser` that answers one
// request with a typed `UserRpcResp` package, and `regist_rpc_send`, which installs the response
// dispatcher that hands arriving answers of a response id to the module's pending calls.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "communication_core/p2p/core/p2p_module.h"
#include "communication_core/p2p/user_rpc/user_rpc_handler.h"

namespace communication_core {

// Answer context of one request.
struct Responser {
  std::string reply_target;    // the request's logical source: where the answer must arrive
  std::string reply_next_hop;  // the node that delivered the request
  InboundLocalObserve local_observe;
  SteadyTime dispatch_entry;
  std::weak_ptr<P2pModule> module;
  uint64_t task_id = 0;

  // Sends the package as message 7002 with the transfer-RPC fast path allowed, whatever policy
  // the request came with. Fails when the module is gone or with the send error, unchanged.
  Task<std::expected<void, P2pError>> send_resp(UserRpcResponsePack pack) const;
};

// Marks `resp_msg_id` as a response id of the module and installs the dispatcher that completes
// the pending call of each arriving response (replacing an earlier handler of that id).
void regist_rpc_send(P2pModule& module, uint32_t resp_msg_id);

}  // namespace communication_core
