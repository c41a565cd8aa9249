// User-RPC handlers of a P2P module: registration by path and the dispatcher of message 7001.
// The first registration installs the dispatcher. Each request goes either to the sync handler
// pool (sync handler, module setting `user_rpc_sync_handler_thread_count` present, payload
// present) or to a handling task "p2p_user_rpc:7001:<task_id>"; both answer with message 7002
// (payload, handler-side trace, the request's owner trace) or with the error's code and JSON:
// 607 missing payload, 610 unknown path, handler panic or overloaded pool.
#pragma once

#include <memory>
#include <string>

#include "communication_core/p2p/core/p2p_module.h"
#include "communication_core/p2p/user_rpc/user_rpc_handler.h"

namespace communication_core {

// Both replace an earlier handler of the path. Panic when the module's view is not attached.
void register_user_rpc_bytes_handler(P2pModule& module, std::string path,
                                     std::shared_ptr<UserRpcBytesHandler> handler);
void register_user_rpc_bytes_handler_async(P2pModule& module, std::string path,
                                           std::shared_ptr<UserRpcBytesAsyncHandler> handler);

// Registers the dispatcher of message 7001 once per module; later calls do nothing.
void install_user_rpc_handlers(P2pModule& module);

}  // namespace communication_core
