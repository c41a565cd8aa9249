#include "communication_core/transfer_engine/backend_build.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "communication_core/transfer_engine/engine_log.h"
#include "varnok_framework/text.h"

namespace communication_core::transfer_engine {

using namespace boost::asio::experimental::awaitable_operators;

void LocalSegmentBindingCell::set(std::optional<LocalSegmentBinding> binding) {
  binding_ = binding;
  std::lock_guard lock(current_mu_);
  current_ = std::move(binding);
}

std::optional<LocalSegmentBinding> LocalSegmentBindingCell::current() const {
  std::lock_guard lock(current_mu_);
  return current_;
}

std::vector<std::string> parse_metadata_endpoints(std::string_view metadata_uri) {
  std::vector<std::string> out;
  while (!metadata_uri.empty()) {
    const auto comma = metadata_uri.find(',');
    const std::string_view endpoint = varnok_framework::trim(metadata_uri.substr(0, comma));
    if (!endpoint.empty()) out.emplace_back(endpoint);
    if (comma == std::string_view::npos) break;
    metadata_uri.remove_prefix(comma + 1);
  }
  return out;
}

Task<EngineResult<>> wait_accessible_self_ip(const BackendBuildContext& ctx) {
  const auto waiter = ctx.poller.waiter();
  auto waited = co_await (ctx.runtime->cluster().wait_accessible_self_ip_for_current_start_time() || waiter.wait());
  if (waited.index() == 1) {
    co_return std::unexpected(TransferEngineError::create_engine_failed(
        "wait_accessible_self_ip_for_current_start_time interrupted by shutdown"));
  }
  const auto& ip = std::get<0>(waited);
  if (!ip) {
    co_return std::unexpected(TransferEngineError::create_engine_failed(
        fmt::format("wait_accessible_self_ip_for_current_start_time failed: {}", ip.error())));
  }
  co_return EngineResult<>{};
}

namespace {

Task<EngineResult<std::shared_ptr<TransferBackendInner>>> init_xelt_engine(const BackendBuildContext& ctx,
                                                                           const ClientInitParams& params,
                                                                           std::uint64_t epoch) {
  if (params.instance_name.empty()) {
    co_return std::unexpected(TransferEngineError::create_engine_failed("Xelt init requires non-empty instance_name"));
  }
  if (params.protocol != ProtocolType::Rdma) {
    co_return std::unexpected(TransferEngineError::create_engine_failed(
        fmt::format("Xelt backend only supports RDMA protocol, got {}", debug_name(params.protocol))));
  }
  auto endpoints = parse_metadata_endpoints(params.metadata_uri);
  if (endpoints.empty()) {
    co_return std::unexpected(TransferEngineError::create_engine_failed(
        fmt::format("Xelt init requires non-empty metadata_uri: '{}'", params.metadata_uri)));
  }
  if (!ctx.factory) {
    co_return std::unexpected(TransferEngineError::create_engine_failed("Xelt backend is not available in this build"));
  }
  XeltBackendArgs args{params.instance_name, std::move(endpoints), params.rdma_device_names,
                       ctx.runtime->cluster().member_ext_prefix(), ctx.lifecycle, epoch};
  auto created = co_await ctx.factory->create_xelt(std::move(args));
  if (created) VARNOK_INFO(kLogTarget, "ClientTransferEngine created successfully (xelt)");
  co_return created;
}

}  // namespace

Task<EngineResult<std::shared_ptr<TransferBackendInner>>> build_backend(const BackendBuildContext& ctx,
                                                                        std::optional<LocalSegmentBinding> binding,
                                                                        ClientInitParams params, std::uint64_t epoch) {
  std::shared_ptr<TransferBackendInner> backend;
  if (params.kind != TransferEngineType::P2p) {
    switch (params.kind) {
      case TransferEngineType::Classic:
        co_return std::unexpected(TransferEngineError::create_engine_failed("Classic backend is disabled at compile time"));
      case TransferEngineType::Nixl:
        co_return std::unexpected(TransferEngineError::create_engine_failed("Nixl backend is disabled at compile time"));
      case TransferEngineType::Xelt:
      case TransferEngineType::P2p: break;
    }
    auto created = co_await init_xelt_engine(ctx, params, epoch);
    if (!created) co_return std::unexpected(std::move(created.error()));
    backend = std::move(*created);
    if (auto dispatch = ctx.fast_path->inbound_dispatch()) {
      auto installed = ctx.fast_path->install_inbound_dispatch_on_backend(*backend, std::move(dispatch));
      if (!installed) co_return std::unexpected(std::move(installed.error()));
    }
    if (binding) {
      std::string member_id = ctx.runtime->cluster().get_self_info().id;
      auto registered = co_await backend->register_local_segment(*binding, std::move(member_id));
      if (!registered) co_return std::unexpected(std::move(registered.error()));
    }
    auto published = co_await backend->publish_local_metadata();
    if (!published) co_return std::unexpected(std::move(published.error()));
    if (binding) {
      auto visible = co_await backend->wait_local_metadata_visible();
      if (!visible) co_return std::unexpected(std::move(visible.error()));
    }
    VARNOK_EVENT(Level::Info, kLogTarget, VARNOK_FIELDS(kv("kind", debug_name(backend->kind()))),
                 "transfer backend local metadata published");
  }
  if (binding) {
    auto ready = co_await ctx.runtime->cluster().publish_self_transfer_ready(epoch);
    if (!ready) {
      co_return std::unexpected(
          TransferEngineError::register_local_segment_failed(fmt::format("publish transfer_ready failed: {}", ready.error())));
    }
  }
  co_return backend;
}

}  // namespace communication_core::transfer_engine
