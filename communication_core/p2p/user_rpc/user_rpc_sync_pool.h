// The sync user-RPC handler pool: dedicated OS threads "user_rpc_sync_<idx>" that run blocking
// handlers off the async runtime. A request goes to worker task_id % workers through that
// worker's bounded queue; a full queue (or an ended worker) refuses the job at once so the
// dispatcher can answer with the overload error instead of queueing without limit. Workers hand
// each answer to the job's `answer` callback, which sends it from the async runtime.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "communication_core/p2p/user_rpc/user_rpc_handler.h"

namespace communication_core {

struct UserRpcSyncHandlerJob {
  std::shared_ptr<UserRpcBytesHandler> handler;
  std::string path;
  Bytes payload;
  std::optional<Bytes> owner_trace;
  std::string source;
  uint64_t task_id = 0;
  UserRpcDispatchStamps stamps;
  // Takes the finished answer; must not block (it spawns the send on the runtime).
  std::function<void(UserRpcResponsePack)> answer;
};

class UserRpcSyncHandlerPoolHandle {
 public:
  static constexpr size_t kDefaultQueueCapacity = 1024;

  enum class Refusal { Full, Closed };
  struct Refused {
    Refusal why;
    size_t worker;
    UserRpcSyncHandlerJob job;  // given back
  };

  // Starts `workers` (at least 1) threads. `is_running` is the shutdown poller: a worker stops
  // within about 50 ms of it turning false, or once the last handle is gone and its queue drained.
  // A thread that cannot be started is a fatal error.
  static UserRpcSyncHandlerPoolHandle create(size_t workers, std::function<bool()> is_running,
                                             size_t queue_capacity = kDefaultQueueCapacity);

  // Never waits.
  std::expected<void, Refused> send(UserRpcSyncHandlerJob job) const;
  size_t queue_capacity() const;

  class WorkerQueue;

 private:
  struct Shared;
  explicit UserRpcSyncHandlerPoolHandle(std::shared_ptr<Shared> shared)
      : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace communication_core
