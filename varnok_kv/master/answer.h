// Sending a master's answer through the responder of its request: a send that fails is logged at
// error level as "Failed to send <answer type>: <peer error>" and dropped; nothing is retried.
// The receivers stamp into every answer that has the field the microseconds from the receipt of
// its request to the end of its handler.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "varnok_davad/rpc.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::master {

// True when the answer went out.
template <class Resp>
varnok_framework::Task<bool> send_answer(const varnok_davad::p2p::rpc::Responser& responder, Resp resp,
                                         std::string_view answer_name, std::string_view log_target) {
  varnok_davad::p2p::rpc::MsgPack<Resp> pack{std::move(resp), {}};
  auto sent = co_await responder.send_resp(std::move(pack));
  if (!sent) VARNOK_ERROR(log_target, "Failed to send {}: {}", answer_name, sent.error().debug());
  co_return sent.has_value();
}

// Microseconds since the Unix epoch on the wall clock.
inline std::int64_t wall_clock_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sets `master_elapsed_us` to the time since `received_us` (never below 0).
template <class Resp>
void stamp_elapsed(Resp& resp, std::int64_t received_us) {
  const std::int64_t elapsed = std::max<std::int64_t>(0, wall_clock_us() - received_us);
  resp.master_elapsed_us = static_cast<decltype(resp.master_elapsed_us)>(elapsed);
}

}  // namespace varnok_kv::master
