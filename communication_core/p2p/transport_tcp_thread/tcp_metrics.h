// The samples the TCP reactor records, as the node's metrics handle takes them. Recording never
// blocks and never fails; a reactor without a metrics handle records nothing.
#pragma once

#include <cstdint>
#include <string_view>

namespace communication_core::p2p::tcp {

class TcpThreadMetrics {
 public:
  virtual ~TcpThreadMetrics() = default;
  // metric "send_enqueued" or "socket_submitted"; lane label "control" or "bulk0".."bulk7".
  virtual void record_transport_sample(std::string_view metric, std::string_view lane_label,
                                       uint64_t bytes, uint64_t messages) = 0;
  // metric "send_queue_wait", "send_total" or "dispatch_exec"; values of 0 or less are ignored.
  virtual void record_latency_sample(std::string_view metric, std::string_view lane_label,
                                     int64_t micros) = 0;
};

}  // namespace communication_core::p2p::tcp
