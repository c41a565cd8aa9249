// Typed, blocking user RPC for services inside a KV client process: requests and answers are
// flat dictionaries. `call` runs one user RPC to completion on the calling thread; `register_handler`
// serves a path on this node with an application handler. The path registry itself is the peer RPC
// layer's: paths match byte for byte, a path registered again gets the new handler, and a call to a
// path without handler fails with the peer error Other ("user rpc handler not found: path=...").
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "varnok_davad/p2p_module.h"
#include "varnok_framework/runtime.h"
#include "varnok_kv/error/kv_error.h"
#include "varnok_kv/flat_dict/flat_dict.h"
#include "varnok_kv/p2p/user_rpc.h"

namespace varnok_kv::user_api::rpc {

using flat_dict::FlatDict;

// An application handler: (the calling node's id, the request) to the answer. Called once per
// request, possibly on several threads at once.
using UserRpcAppHandler = std::function<std::expected<FlatDict, KvError>(std::string from_node, FlatDict request)>;

class UserRpcClient {
 public:
  virtual ~UserRpcClient() = default;
  // Blocks the calling thread (one the sync-to-async bridge accepts). No timeout means 10000 ms,
  // and a timeout below that is refused (ApiError::InvalidArgument) before anything is sent.
  virtual std::expected<FlatDict, KvError> call(std::string_view node_id, std::string_view path, FlatDict request,
                                                std::optional<std::uint64_t> timeout_ms) = 0;
};

class UserRpcServer {
 public:
  virtual ~UserRpcServer() = default;
  // Returns at once; the registration lands shortly after (until then the path is unknown here).
  virtual std::expected<void, KvError> register_handler(std::string_view path,
                                                        std::shared_ptr<const UserRpcAppHandler> handler) = 0;
};

// The peer RPC layer's handler for a registered path: decodes the payload, runs the application
// handler and encodes its answer; every failure is a KvError the caller receives.
class VarnokUserRpcHandler final : public p2p::p2p_module::UserRpcHandler {
 public:
  explicit VarnokUserRpcHandler(std::shared_ptr<const UserRpcAppHandler> handler) : handler_(std::move(handler)) {}
  std::expected<varnok_framework::Bytes, KvError> handle(std::string from_node,
                                                         std::span<const std::byte> payload) override;

 private:
  std::shared_ptr<const UserRpcAppHandler> handler_;
};

// Both faces over one runtime (where the framework's tasks run) and the framework's peer RPC view.
// Copies share both; nothing is stopped when one goes.
class VarnokUserRpcImpl final : public UserRpcClient, public UserRpcServer {
 public:
  VarnokUserRpcImpl(std::shared_ptr<varnok_framework::Runtime> runtime, varnok_davad::p2p::P2pModuleView p2p_view)
      : runtime_(std::move(runtime)), p2p_view_(std::move(p2p_view)) {}

  std::expected<FlatDict, KvError> call(std::string_view node_id, std::string_view path, FlatDict request,
                                        std::optional<std::uint64_t> timeout_ms) override;
  std::expected<void, KvError> register_handler(std::string_view path,
                                                std::shared_ptr<const UserRpcAppHandler> handler) override;

 private:
  std::shared_ptr<varnok_framework::Runtime> runtime_;
  varnok_davad::p2p::P2pModuleView p2p_view_;
};

}  // namespace varnok_kv::user_api::rpc
