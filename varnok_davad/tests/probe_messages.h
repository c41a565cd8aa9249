// A typed request of the tests, and the handler a node answers it with. The handler answers
// "<requester>|<hop it arrived through>|<text>" with the request's raw parts; a request whose text
// is "silent" is only counted, never answered, and "count" is answered with that count.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "varnok_davad/rpc.h"
#include "varnok_framework/runtime.h"

namespace varnok_davad_testing {

struct ProbeResp {
  std::string text;
  std::uint32_t code = 0;
  static constexpr std::uint32_t kMsgId = 3412;
  bool operator==(const ProbeResp&) const = default;
};
VARNOK_RECORD(ProbeResp, (text, code))

struct ProbeReq {
  std::string text;
  static constexpr std::uint32_t kMsgId = 3411;
  using Response = ProbeResp;
  bool operator==(const ProbeReq&) const = default;
};
VARNOK_RECORD(ProbeReq, (text))

class ProbeHandler {
 public:
  explicit ProbeHandler(std::shared_ptr<varnok_framework::Runtime> rt) : rt_(std::move(rt)) {}

  void operator()(varnok_davad::p2p::rpc::RPCResponsor<ProbeReq> responder,
                  varnok_davad::p2p::rpc::MsgPack<ProbeReq> request) const {
    if (request.serialize_part.text == "silent") {
      ++*silent_;
      return;
    }
    std::string text = request.serialize_part.text == "count"
                           ? std::to_string(silent_->load())
                           : fmt::format("{}|{}|{}", responder.node_id(), responder.responser().reply_next_hop(),
                                         request.serialize_part.text);
    rt_->spawn(answer(std::move(responder), {ProbeResp{std::move(text), 0}, std::move(request.raw_bytes)}));
  }

 private:
  static varnok_framework::Task<void> answer(varnok_davad::p2p::rpc::RPCResponsor<ProbeReq> responder,
                                             varnok_davad::p2p::rpc::MsgPack<ProbeResp> resp) {
    auto sent = co_await responder.send_resp(std::move(resp));
    if (!sent) fmt::print(stderr, "probe answer not sent: {}\n", sent.error());
  }

  std::shared_ptr<varnok_framework::Runtime> rt_;
  std::shared_ptr<std::atomic<int>> silent_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace varnok_davad_testing
