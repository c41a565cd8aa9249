// The per-module registry of user-RPC handlers: path (compared byte for byte) to a shared handle on
// the registered handler, sharded so that lookups on the dispatch path only take one shard's shared
// lock while the handle is cloned. Entries are added or replaced, never removed.
#pragma once

#include <array>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "communication_core/p2p/user_rpc/user_rpc_handler.h"

namespace communication_core {

class UserRpcHandlerRegistry {
 public:
  using Entry = std::shared_ptr<const RegisteredUserRpcBytesHandler>;

  // Replaces an earlier handler of the path; requests that already hold it finish with it.
  void insert(std::string path, RegisteredUserRpcBytesHandler handler);
  // Null when the path has no handler.
  Entry find(std::string_view path) const;

 private:
  static constexpr size_t kShards = 16;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> map;
  };
  const Shard& shard_for(std::string_view path) const { return shards_[Hash{}(path) % kShards]; }
  Shard& shard_for(std::string_view path) { return shards_[Hash{}(path) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace communication_core
