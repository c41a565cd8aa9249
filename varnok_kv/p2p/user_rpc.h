// The KV layer's side of user RPC registration: the handler interfaces KV-side services implement
// (a payload in, a payload or a KvError out) and the adapters that turn them into the peer RPC
// module's raw-bytes handlers. A handler's KvError travels back to the caller as its code and JSON
// detail, from which the caller rebuilds the same error.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "varnok_davad/p2p_module.h"
#include "varnok_framework/bytes.h"
#include "varnok_kv/error/kv_error.h"

namespace varnok_kv::p2p::p2p_module {

using varnok_davad_closed_sdk_consumer::UserRpcBytesError;
using varnok_davad_closed_sdk_consumer::UserRpcBytesOutput;
using varnok_davad_closed_sdk_consumer::UserRpcBytesResult;
using varnok_framework::Bytes;
using varnok_framework::Task;

// May be called from several handler threads at once.
class UserRpcHandler {
 public:
  virtual ~UserRpcHandler() = default;
  virtual std::expected<Bytes, KvError> handle(std::string from_node, std::span<const std::byte> payload) = 0;
  // Default: `handle`'s payload with no observation of this leg.
  virtual std::expected<UserRpcBytesOutput, KvError> handle_observed(std::string from_node,
                                                                     std::span<const std::byte> payload);
};

class UserRpcAsyncHandler {
 public:
  virtual ~UserRpcAsyncHandler() = default;
  virtual Task<std::expected<Bytes, KvError>> handle(std::string from_node, Bytes payload) = 0;
};

// The raw-bytes error of a KvError: its code and JSON detail.
UserRpcBytesError to_user_rpc_error(const KvError& error);

class KvUserRpcBytesHandlerAdapter final : public varnok_davad_closed_sdk_consumer::UserRpcBytesHandler {
 public:
  explicit KvUserRpcBytesHandlerAdapter(std::shared_ptr<UserRpcHandler> handler) : handler_(std::move(handler)) {}
  UserRpcBytesResult handle(std::string_view from_node, std::span<const std::byte> payload) override;

 private:
  std::shared_ptr<UserRpcHandler> handler_;
};

class KvUserRpcBytesAsyncHandlerAdapter final : public varnok_davad_closed_sdk_consumer::UserRpcBytesAsyncHandler {
 public:
  explicit KvUserRpcBytesAsyncHandlerAdapter(std::shared_ptr<UserRpcAsyncHandler> handler)
      : handler_(std::move(handler)) {}
  Task<UserRpcBytesResult> handle(std::string from_node, Bytes payload) override;

 private:
  std::shared_ptr<UserRpcAsyncHandler> handler_;
};

// Serves `path` with the handler; the outcome of the registration (a failure is also logged).
Task<varnok_davad::p2p::P2pResult<>> user_rpc_register_handler(varnok_davad::p2p::P2pModule& module, std::string path,
                                                              std::shared_ptr<UserRpcHandler> handler);
Task<varnok_davad::p2p::P2pResult<>> user_rpc_register_handler_async(varnok_davad::p2p::P2pModule& module,
                                                                    std::string path,
                                                                    std::shared_ptr<UserRpcAsyncHandler> handler);

}  // namespace varnok_kv::p2p::p2p_module
