#include "communication_core/p2p/user_rpc/user_rpc_registry.h"

#include <mutex>

namespace communication_core {

void UserRpcHandlerRegistry::insert(std::string path, RegisteredUserRpcBytesHandler handler) {
  auto entry = std::make_shared<const RegisteredUserRpcBytesHandler>(std::move(handler));
  Shard& shard = shard_for(path);
  std::unique_lock lock(shard.mu);
  shard.map[std::move(path)].swap(entry);
  lock.unlock();
  // `entry` holds the replaced handler, released outside the lock.
}

UserRpcHandlerRegistry::Entry UserRpcHandlerRegistry::find(std::string_view path) const {
  const Shard& shard = shard_for(path);
  std::shared_lock lock(shard.mu);
  auto it = shard.map.find(path);
  return it == shard.map.end() ? nullptr : it->second;
}

}  // namespace communication_core
