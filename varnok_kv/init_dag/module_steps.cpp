#include "varnok_kv/init_dag/module_steps.h"

#include "varnok_kv/client_transfer_engine/client_transfer_engine.h"
#include "varnok_kv/init_dag/runner.h"

namespace varnok_kv::framework_init_generated {

void log_step(std::string_view step) {
  if (step == "Framework.step.0.attach_views") {
    VARNOK_INFO(kInitDagLog, "init-dag: attach views");
  } else {
    VARNOK_INFO(kInitDagLog, "init-dag: {}", step);
  }
}

Task<InitResult> construct_cluster_manager(Framework fw, varnok_davad_contract::ClusterManagerNewArg arg) {
  auto cm = co_await framework::ClusterManager::construct(std::move(arg));
  if (!cm) co_return std::unexpected(step_error(cm.error()));
  fw.init_set_cluster_manager(std::move(*cm));
  co_return InitResult{};
}

Task<InitResult> cluster_manager_init2(Framework fw) {
  auto cm = fw.init_get_cluster_manager();
  auto joined = co_await cm->init2_for_init_dag();
  if (!joined) co_return std::unexpected(step_error(joined.error()));
  co_return InitResult{};
}

Task<InitResult> construct_p2p_module(Framework fw, varnok_davad_contract::p2p::surface::P2pModuleNewArg arg) {
  fw.init_set_p2p_module(framework::P2pModule::create(std::move(arg)));
  co_return InitResult{};
}

Task<InitResult> p2p_module_init2(Framework fw) {
  auto p2p = fw.init_get_p2p_module();
  auto started = co_await p2p->init2_for_init_dag();
  if (!started) co_return std::unexpected(step_error(started.error()));
  co_return InitResult{};
}

Task<InitResult> p2p_module_init3(Framework fw) {
  auto p2p = fw.init_get_p2p_module();
  auto started = co_await p2p->init3_for_init_dag();
  if (!started) co_return std::unexpected(step_error(started.error()));
  co_return InitResult{};
}

Task<InitResult> construct_client_transfer_engine(Framework fw,
                                                 varnok_davad_contract::closed_runtime::ClientTransferEngineNewArg arg) {
  auto engine = co_await framework::ClientTransferEngine::construct(std::move(arg));
  if (!engine) co_return std::unexpected(step_error(engine.error()));
  fw.init_set_client_transfer_engine(std::move(*engine));
  co_return InitResult{};
}

Task<InitResult> client_transfer_engine_init2(Framework fw) {
  auto engine = fw.init_get_client_transfer_engine();
  auto started = co_await engine->init2_for_init_dag();
  if (!started) co_return std::unexpected(step_error(started.error()));
  co_return InitResult{};
}

Task<InitResult> construct_client_seg_pool(Framework fw, client_seg_pool::ClientSegPoolNewArg arg) {
  auto pool = co_await framework::ClientSegPool::construct(std::move(arg));
  if (!pool) co_return std::unexpected(step_error(pool.error()));
  fw.init_set_client_seg_pool(std::move(*pool));
  co_return InitResult{};
}

Task<InitResult> client_seg_pool_init2(Framework fw) {
  auto pool = fw.init_get_client_seg_pool();
  auto started = co_await pool->init2_for_init_dag();
  if (!started) co_return std::unexpected(step_error(started.error()));
  co_return InitResult{};
}

Task<InitResult> client_seg_pool_init3(Framework fw) {
  auto pool = fw.init_get_client_seg_pool();
  auto registered = co_await pool->init3_for_init_dag();
  if (!registered) co_return std::unexpected(step_error(registered.error()));
  co_return InitResult{};
}

Task<InitResult> cluster_member_watch_ready(Framework fw) {
  auto published = co_await fw.publish_cluster_member_watch_ready();
  if (!published) co_return published;
  auto waited = co_await fw.wait_cluster_member_watch_ready();
  co_return waited;
}

Task<InitResult> unreachable_resource(std::string_view variant, ResourceId id) {
  co_return std::unexpected(InitError(fmt::format("internal error: entered unreachable code: resource {} is not active in variant {}",
                                                  resource_name(id), variant)));
}

}  // namespace varnok_kv::framework_init_generated
