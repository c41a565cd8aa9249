// The master-only metric parts: measurements only the master has, asked for by name with one
// request. The one part is "segment_bytes": per registered segment ("node:device"), its total and
// allocated bytes.
#pragma once

#include "varnok_kv/master/views.h"

namespace varnok_kv::metrics {

// The answer for a part name; any other name than "segment_bytes" is Unknown (code 103).
master_kv_router::msg_pack::GetMasterOnlyMetricPartResp master_only_metric_part(
    const master_kv_router::MasterKvRouterView& view, const master_kv_router::msg_pack::GetMasterOnlyMetricPartReq& req);

// Registers the receiver of the request on the master, each request a task of the router's view.
varnok_framework::Task<void> register_master_only_metric_handler(master_kv_router::MasterKvRouterView view);

}  // namespace varnok_kv::metrics
