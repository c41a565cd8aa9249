// The raw-bytes user-RPC handler interfaces, one definition for both sides of the C interface: the
// library runs its own handlers and the module's through them, and the module implements them for
// the handlers the library calls back.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "varnok_davad_contract/surface.h"
#include "varnok_framework/bytes.h"
#include "varnok_framework/task.h"

namespace varnok_davad_contract::p2p::surface {

// A synchronous handler; may block and may run on several threads at once. `source` is the
// requester's member id; source and payload are lent for the call.
class UserRpcBytesHandler {
 public:
  virtual ~UserRpcBytesHandler() = default;
  virtual UserRpcBytesResult handle(std::string_view source, std::span<const std::byte> payload) = 0;
};

// An asynchronous handler; it owns its arguments, since it runs only when awaited.
class UserRpcBytesAsyncHandler {
 public:
  virtual ~UserRpcBytesAsyncHandler() = default;
  virtual varnok_framework::Task<UserRpcBytesResult> handle(std::string source,
                                                            varnok_framework::Bytes payload) = 0;
};

}  // namespace varnok_davad_contract::p2p::surface
