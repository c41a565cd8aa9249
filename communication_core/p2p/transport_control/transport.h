// The seam between the node core, transport control and the two peer transports: the peer
// identity a connection is planned for, the send-side endpoint each transport node offers, and
// the node-wide `TransportHandle` through which every outgoing frame leaves. A send first tries
// the shared-memory endpoint without blocking; a send that would block goes to the fallback queue,
// which the thread "p2p_transport_send" drains (transport_send_loop.h).
#pragma once

#include "communication_core/p2p/core/core_error.h"
#include "communication_core/p2p/core/wire.h"
#include "communication_core/p2p/tier_snapshot/tier_records.h"
#include "varnok_framework/channel.h"
#include "varnok_framework/runtime.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace communication_core::p2p {

using varnok_framework::Task;

// One wanted peer: a member id, its addresses in record order, its peer port (0 for a portless
// identity built for local IPC) and its start time (with the id, one process generation).
struct NodeIdentifier {
  std::string id;
  std::vector<std::string> addresses;
  uint16_t port = 0;
  uint64_t node_start_time = 0;

  // A missing port is NodePortNotReady unless `allow_portless` (local IPC), which gives port 0.
  static std::expected<NodeIdentifier, P2pError> from_member(std::string id,
                                                             std::vector<std::string> addresses,
                                                             std::optional<uint16_t> port,
                                                             uint64_t node_start_time,
                                                             bool allow_portless = false);
  PeerGen peer_gen() const;
  bool operator==(const NodeIdentifier&) const = default;
};

// One wanted connection. Plans are sorted by id (bytewise), lane, start time, port, addresses.
struct DesiredConnTarget {
  NodeIdentifier node;
  P2pLane lane = P2pLane::IntraMachine;

  bool operator==(const DesiredConnTarget&) const = default;
  std::strong_ordering operator<=>(const DesiredConnTarget& o) const;
};

enum class TransportSendKind : uint8_t { Control = 0, Data = 1 };
std::string_view to_string(TransportSendKind kind);

// The endpoint did not take the buffer; it comes back so that the caller may send it otherwise.
struct SendNotTaken {
  SendBuf buf;
};
using NonblockingSendOutcome = std::variant<std::expected<void, P2pError>, SendNotTaken>;

// The send side of one transport node, as the send path holds it. Used from any thread at once.
class TransportSendEndpoint {
 public:
  virtual ~TransportSendEndpoint() = default;
  virtual Task<std::expected<void, P2pError>> send_buf_async(std::string dest, uint64_t task_id,
                                                             uint32_t msg_id, SendBuf buf) = 0;
  virtual bool supports_nonblocking_send() const = 0;
  virtual NonblockingSendOutcome try_send_buf_nonblocking(std::string_view dest, uint64_t task_id,
                                                          uint32_t msg_id, SendBuf buf) = 0;
  // After a send to `dest` that would block: returns once `dest` may have room again, or after
  // `limit`. An endpoint that cannot tell lets the time pass.
  virtual void wait_for_send_room(std::string_view dest, std::chrono::nanoseconds limit);
};

struct TransportSendReq {
  SendBuf buf;
  std::string dest;
  uint64_t task_id = 0;
  uint32_t msg_id = 0;
  TransportSendKind kind = TransportSendKind::Data;
  P2pLane lane = P2pLane::Direct;
};

struct TransportSendLoopShutdown {};
using TransportSendLoopMsg = std::variant<TransportSendReq, TransportSendLoopShutdown>;
inline constexpr size_t kTransportSendQueueCapacity = 4096;

// The shared-memory transport's error text for a receiver that cannot take the message now.
inline constexpr std::string_view kShmWouldBlockPrefix = "shm direct send would block";

// True exactly for an IntraMachine send that failed with the shared-memory "would block" text.
bool should_enqueue_transport_fallback(P2pLane lane, const P2pError& err);

// One per node, shared by everyone who sends. Read-only after creation.
class TransportHandle {
 public:
  // The explicit shutdown of the transports, supplied by transport control.
  using ShutdownOp = std::function<std::expected<void, P2pError>()>;

  TransportHandle(std::shared_ptr<TransportSendEndpoint> intra,
                  std::shared_ptr<TransportSendEndpoint> direct,
                  varnok_framework::Sender<TransportSendLoopMsg> fallback,
                  ShutdownOp shutdown = {});

  Task<std::expected<void, P2pError>> send_data_buf(SendBuf buf, std::string dest,
                                                    uint64_t task_id, uint32_t msg_id,
                                                    P2pLane lane);
  Task<std::expected<void, P2pError>> send_control_buf(SendBuf buf, std::string dest,
                                                       uint64_t task_id, uint32_t msg_id,
                                                       P2pLane lane);
  // Sends one request: a non-blocking shared-memory attempt first; a "would block" result is
  // queued for the send thread and reported as success.
  Task<std::expected<void, P2pError>> send_async(TransportSendReq req);
  Task<std::expected<void, P2pError>> send_async(std::string dest, SendBuf buf, uint32_t msg_id,
                                                 uint64_t task_id, TransportSendKind kind,
                                                 P2pLane lane);
  // Nothing when no inline attempt was possible or the endpoint did not take the buffer.
  std::optional<std::expected<void, P2pError>> try_send_inline_nonblocking(
      const TransportSendReq& req) const;
  // Sends without waiting through an endpoint that supports it, on any thread: what send_async
  // does, except that a "would block" request finding the fallback queue full fails instead of
  // waiting for room.
  std::expected<void, P2pError> try_send_now(TransportSendReq req);
  // Posts Shutdown into the fallback queue, then runs the explicit shutdown once. Later calls
  // return success without doing anything.
  Task<std::expected<void, P2pError>> shutdown();

  const std::shared_ptr<TransportSendEndpoint>& intra() const { return intra_; }
  const std::shared_ptr<TransportSendEndpoint>& direct() const { return direct_; }
  const std::shared_ptr<TransportSendEndpoint>& endpoint(P2pLane lane) const {
    return lane == P2pLane::IntraMachine ? intra_ : direct_;
  }

 private:
  std::shared_ptr<TransportSendEndpoint> intra_;
  std::shared_ptr<TransportSendEndpoint> direct_;
  varnok_framework::Sender<TransportSendLoopMsg> fallback_;
  ShutdownOp shutdown_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace communication_core::p2p

template <>
struct fmt::formatter<communication_core::p2p::TransportSendKind>
    : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(communication_core::p2p::TransportSendKind kind, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(communication_core::p2p::to_string(kind), ctx);
  }
};
