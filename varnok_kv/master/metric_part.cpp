#include "varnok_kv/master/metric_part.h"

#include <fmt/format.h>

#include "varnok_davad/rpc_handler.h"
#include "varnok_kv/error/kv_error.h"

namespace varnok_kv::metrics {

namespace {

namespace rpc = varnok_davad::p2p::rpc;
namespace msg = master_kv_router::msg_pack;

// An answer that cannot be sent is dropped: the asking client gives up on its own.
varnok_framework::Task<void> answer(master_kv_router::MasterKvRouterView view, msg::GetMasterOnlyMetricPartReq req,
                                    rpc::RPCResponsor<msg::GetMasterOnlyMetricPartReq> responder) {
  rpc::MsgPack<msg::GetMasterOnlyMetricPartResp> pack{master_only_metric_part(view, req), {}};
  auto sent = co_await responder.send_resp(std::move(pack));
  (void)sent;
}

}  // namespace

msg::GetMasterOnlyMetricPartResp master_only_metric_part(const master_kv_router::MasterKvRouterView& view,
                                                         const msg::GetMasterOnlyMetricPartReq& req) {
  if (req.part != "segment_bytes") {
    return from_error<msg::GetMasterOnlyMetricPartResp>(
        KvError(ApiError::Unknown{fmt::format("unsupported metric part: {}", req.part)}));
  }
  msg::GetMasterOnlyMetricPartResp resp;
  for (const auto& [node, segment] : view.master_seg_manager()->get_all_segments_allocator()) {
    resp.segments.push_back(msg::MasterSegmentBytes{fmt::format("{}:{}", node, segment->device_id),
                                                    segment->allocator.get_total_size(),
                                                    segment->allocator.get_allocated_size()});
  }
  return resp;
}

varnok_framework::Task<void> register_master_only_metric_handler(master_kv_router::MasterKvRouterView view) {
  auto p2p = view.p2p_module();
  auto on_request = [view](rpc::RPCResponsor<msg::GetMasterOnlyMetricPartReq> responder,
                           rpc::MsgPack<msg::GetMasterOnlyMetricPartReq> pack) {
    view.spawn("rpc_get_master_only_metric_part", answer(view, std::move(pack.serialize_part), std::move(responder)));
  };
  auto registered = co_await rpc::regist_rpc_recv<msg::GetMasterOnlyMetricPartReq>(*p2p, std::move(on_request));
  (void)registered;
}

}  // namespace varnok_kv::metrics
