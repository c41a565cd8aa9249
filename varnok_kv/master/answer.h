// Sending a master's answer through the responder of its request: a send that fails is logged at
// error level as "Failed to send <answer type>: <peer error>" and dropped; nothing is retried.
#pragma once

#include <string_view>
#include <utility>

#include "varnok_davad/rpc.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::master {

template <class Resp>
varnok_framework::Task<void> send_answer(const varnok_davad::p2p::rpc::Responser& responder, Resp resp,
                                         std::string_view answer_name, std::string_view log_target) {
  varnok_davad::p2p::rpc::MsgPack<Resp> pack{std::move(resp), {}};
  auto sent = co_await responder.send_resp(std::move(pack));
  if (!sent) VARNOK_ERROR(log_target, "Failed to send {}: {}", answer_name, sent.error().debug());
}

}  // namespace varnok_kv::master
