// Inbound wire dispatch: where a transport hands a whole received message (the node core's wire
// frame, taken out of its triplet). The head is decoded, the sender's generation is checked
// unless the transport has already established it, the receive time is stamped, and the message
// goes to the node core as a response to a pending call or as a request for its dispatcher.
#pragma once

#include "communication_core/p2p/core/wire.h"

#include <cstdint>
#include <memory>
#include <string>

namespace communication_core {
class P2pModule;
}

namespace communication_core::p2p {

// The receiving side of the transports; the node core in production, a recorder in tests.
class InboundWireSink {
 public:
  virtual ~InboundWireSink() = default;
  // `skip_verify`: the transport already knows who the sender is (TCP after the handshake);
  // otherwise `verify_start_time` must name the sender's current generation.
  virtual void dispatch_inbound_wire(std::string from_node, bool skip_verify,
                                     uint64_t verify_start_time, Bytes body, uint8_t dispatch_flag,
                                     InboundLocalObserve observe) = 0;
};

// Dispatch into one node core. Drops (with a warning) malformed heads, unverified senders unless
// the message answers a pending call, and responses that can no longer complete.
void dispatch_inbound_wire(P2pModule& module, std::string from_node, bool skip_verify,
                           uint64_t verify_start_time, Bytes body, uint8_t dispatch_flag,
                           InboundLocalObserve observe);

// The sink of a node core; messages that arrive after the module is gone are dropped.
class ModuleInboundSink final : public InboundWireSink {
 public:
  explicit ModuleInboundSink(std::weak_ptr<P2pModule> module) : module_(std::move(module)) {}
  void dispatch_inbound_wire(std::string from_node, bool skip_verify, uint64_t verify_start_time,
                             Bytes body, uint8_t dispatch_flag,
                             InboundLocalObserve observe) override;

 private:
  std::weak_ptr<P2pModule> module_;
};

}  // namespace communication_core::p2p
