#include "varnok_davad_closed_sdk/dispatch.h"

#include <atomic>

#include <fmt/format.h>

#include "varnok_davad_closed_sdk/boundary.h"

namespace varnok_davad_closed_sdk {

namespace {
namespace request = cr::request;
using Response = cr::ClosedRuntimeResponse;
using Result = CallResult<Response>;

std::shared_ptr<CoreObjectFactory>& factory_slot() {
  static std::shared_ptr<CoreObjectFactory> slot;
  return slot;
}

std::optional<cr::ClosedRuntimeError> kind_mismatch(const ClosedRuntimeHandle& handle, ClosedRuntimeHandleKind expected) {
  if (handle.kind == expected) return std::nullopt;
  return cr::error::HandleKindMismatch{expected, handle.kind, handle.raw};
}

// What every request handler works with.
struct Context {
  RuntimeHandleRegistry& registry;
  CoreObjectFactory* factory;
};

cr::ClosedRuntimeError unavailable(std::string_view what) {
  return cr::error::RuntimeUnavailable{fmt::format("{} is not available in this build of the library", what)};
}

// ---- one handler per request; handle_runtime_request visits the request onto them ----

Task<Result> handle(Context ctx, request::ConstructClusterManager req) {
  auto& [registry, factory] = ctx;
  if (factory == nullptr) co_return std::unexpected(unavailable("the cluster manager"));
  auto built = co_await factory->construct_cluster_manager(std::move(req.arg));
  if (!built) co_return std::unexpected(std::move(built.error()));
  co_return cr::response::Constructed{registry.insert_cluster_manager(std::move(*built))};
}

Task<Result> handle(Context ctx, request::ConstructP2pModule req) {
  auto& [registry, factory] = ctx;
  if (auto e = kind_mismatch(req.cluster_manager, ClosedRuntimeHandleKind::ClusterManager)) co_return std::unexpected(*e);
  auto manager = registry.get_cluster_manager(req.cluster_manager.raw);
  if (!manager) co_return std::unexpected(std::move(manager.error()));
  if (factory == nullptr) co_return std::unexpected(unavailable("the P2P module"));
  auto built = co_await factory->construct_p2p_module(std::move(*manager), std::move(req.arg));
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto handle = registry.insert_p2p_module(std::move(*built), req.cluster_manager.raw);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  co_return cr::response::Constructed{*handle};
}

Task<Result> handle(Context ctx, request::ConstructClientTransferEngineCore req) {
  auto& [registry, factory] = ctx;
  if (auto e = kind_mismatch(req.cluster_manager, ClosedRuntimeHandleKind::ClusterManager)) co_return std::unexpected(*e);
  if (auto e = kind_mismatch(req.p2p_module, ClosedRuntimeHandleKind::P2pModule)) co_return std::unexpected(*e);
  auto bound = registry.get_p2p_module_cluster_manager(req.p2p_module.raw);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  if (*bound != req.cluster_manager.raw) {
    co_return std::unexpected(cr::error::Internal{fmt::format(
        "P2pModule handle {} is bound to ClusterManager handle {}, not {}", req.p2p_module.raw, *bound,
        req.cluster_manager.raw)});
  }
  auto manager = registry.get_cluster_manager(req.cluster_manager.raw);
  if (!manager) co_return std::unexpected(std::move(manager.error()));
  auto module = registry.get_p2p_module(req.p2p_module.raw);
  if (!module) co_return std::unexpected(std::move(module.error()));
  if (factory == nullptr) co_return std::unexpected(unavailable("the transfer engine"));
  auto built = co_await factory->construct_transfer_engine(std::move(*manager), std::move(*module), std::move(req.arg));
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto handle = registry.insert_transfer_engine(std::move(*built), req.cluster_manager.raw, req.p2p_module.raw);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  co_return cr::response::Constructed{*handle};
}

Task<Result> handle(Context ctx, request::ClusterManager req) {
  auto& registry = ctx.registry;
  if (auto e = kind_mismatch(req.handle, ClosedRuntimeHandleKind::ClusterManager)) co_return std::unexpected(*e);
  auto manager = registry.get_cluster_manager(req.handle.raw);
  if (!manager) co_return std::unexpected(std::move(manager.error()));
  if (std::holds_alternative<cr::cmc::OpenClusterEventStream>(req.call)) {
    auto stream = (*manager)->open_event_stream();
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    co_return cr::response::Constructed{registry.insert_cluster_event_stream(std::move(*stream))};
  }
  if (std::holds_alternative<cr::cmc::OpenRdmaResolvedConfigStream>(req.call)) {
    auto stream = (*manager)->open_rdma_resolved_config_stream();
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    co_return cr::response::Constructed{registry.insert_rdma_resolved_config_stream(std::move(*stream))};
  }
  auto out = co_await (*manager)->call(std::move(req.call));
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return cr::response::ClusterManager{std::move(*out)};
}

Task<Result> handle(Context ctx, request::P2p req) {
  auto& registry = ctx.registry;
  if (auto e = kind_mismatch(req.handle, ClosedRuntimeHandleKind::P2pModule)) co_return std::unexpected(*e);
  auto module = registry.get_p2p_module(req.handle.raw);
  if (!module) co_return std::unexpected(std::move(module.error()));
  auto out = co_await (*module)->call(std::move(req.call));
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return cr::response::P2p{std::move(*out)};
}

Task<Result> handle(Context ctx, request::TransferEngine req) {
  auto& registry = ctx.registry;
  if (auto e = kind_mismatch(req.handle, ClosedRuntimeHandleKind::ClientTransferEngineCore)) co_return std::unexpected(*e);
  auto engine = registry.get_transfer_engine(req.handle.raw);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  TransferEngineCallContext context{req.handle.raw, std::nullopt};
  if (auto stored = registry.get_transfer_engine_open_runtime_callback(req.handle.raw)) context.open_runtime_callback = *stored;
  // The callback of the first start step is kept; it passes to the library only when that step
  // succeeds, so a failed one takes it out again and leaves it to the host.
  bool stored_here = false;
  if (const auto* init = std::get_if<cr::tec::Init2ForInitDag>(&req.call)) {
    stored_here = !context.open_runtime_callback;
    if (stored_here) registry.set_transfer_engine_open_runtime_callback(req.handle.raw, init->open_runtime_callback);
    context.open_runtime_callback = init->open_runtime_callback;
  }
  auto out = co_await (*engine)->call(std::move(req.call), context);
  if (!out) {
    if (stored_here) registry.remove_transfer_engine_open_runtime_callback(req.handle.raw);
    co_return std::unexpected(std::move(out.error()));
  }
  co_return cr::response::TransferEngine{std::move(*out)};
}

template <class Entry, class Item>
Task<Result> next_item(CallResult<std::shared_ptr<Entry>> entry, Item wrap) {
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  // Pulls on one stream are served one at a time, in lock order.
  auto guard = co_await (*entry)->lock->lock();
  auto item = co_await (*entry)->stream->next();
  if (!item) co_return std::unexpected(std::move(item.error()));
  co_return wrap(std::move(*item));
}

// Releases the host's open-runtime callback when the table is installed; otherwise the handle is
// dropped without telling the host.
void release_host_callback_handle(std::uint64_t callback) {
  if (auto table = installed_host_callbacks()) (*table)->release_host_callback(callback);
}

Task<Result> handle(Context ctx, request::NextClusterEventStreamItem req) {
  if (auto e = kind_mismatch(req.stream, ClosedRuntimeHandleKind::ClusterEventStream)) co_return std::unexpected(*e);
  co_return co_await next_item(ctx.registry.get_cluster_event_stream(req.stream.raw),
                               [](cr::ClosedRuntimeClusterEventStreamItem item) -> Response {
                                 return cr::response::ClusterEventStreamItem{std::move(item)};
                               });
}

Task<Result> handle(Context ctx, request::NextClusterRdmaResolvedConfigStreamItem req) {
  if (auto e = kind_mismatch(req.stream, ClosedRuntimeHandleKind::ClusterRdmaResolvedConfigStream)) {
    co_return std::unexpected(*e);
  }
  co_return co_await next_item(ctx.registry.get_rdma_resolved_config_stream(req.stream.raw),
                               [](cr::ClosedRuntimeClusterRdmaResolvedConfigStreamItem item) -> Response {
                                 return cr::response::ClusterRdmaResolvedConfigStreamItem{std::move(item)};
                               });
}

Task<Result> handle(Context ctx, request::Drop req) {
  auto& registry = ctx.registry;
  const std::uint64_t raw = req.handle.raw;
  switch (req.handle.kind) {
    case ClosedRuntimeHandleKind::ClusterManager: {
      auto manager = registry.take_cluster_manager(raw);
      if (!manager) co_return std::unexpected(std::move(manager.error()));
      co_await (*manager)->shutdown();
      co_return cr::response::Dropped{};
    }
    case ClosedRuntimeHandleKind::P2pModule: {
      auto module = registry.take_p2p_module(raw);
      if (!module) co_return std::unexpected(std::move(module.error()));
      auto stopped = co_await (*module)->shutdown();
      if (!stopped) co_return std::unexpected(p2p_error(std::move(stopped.error())));
      co_return cr::response::Dropped{};
    }
    case ClosedRuntimeHandleKind::ClientTransferEngineCore: {
      auto taken = registry.take_transfer_engine(raw);
      if (!taken) co_return std::unexpected(std::move(taken.error()));
      co_await taken->engine->close();
      if (taken->open_runtime_callback) release_host_callback_handle(*taken->open_runtime_callback);
      co_return cr::response::Dropped{};
    }
    case ClosedRuntimeHandleKind::ClusterEventStream: {
      auto removed = registry.remove_cluster_event_stream(raw);
      if (!removed) co_return std::unexpected(std::move(removed.error()));
      co_return cr::response::Dropped{};
    }
    case ClosedRuntimeHandleKind::ClusterRdmaResolvedConfigStream: {
      auto removed = registry.remove_rdma_resolved_config_stream(raw);
      if (!removed) co_return std::unexpected(std::move(removed.error()));
      co_return cr::response::Dropped{};
    }
  }
  co_return std::unexpected(cr::error::InvalidHandle{req.handle.kind, raw});
}
}  // namespace

void set_core_object_factory(std::shared_ptr<CoreObjectFactory> factory) {
  std::atomic_store(&factory_slot(), std::move(factory));
}

std::shared_ptr<CoreObjectFactory> core_object_factory() { return std::atomic_load(&factory_slot()); }

Task<CallResult<cr::ClosedRuntimeResponse>> handle_runtime_request(RuntimeHandleRegistry& registry,
                                                                   CoreObjectFactory* factory,
                                                                   cr::ClosedRuntimeRequest request) {
  const Context ctx{registry, factory};
  auto handled = std::visit([&](auto& req) { return handle(ctx, std::move(req)); }, request);
  co_return co_await std::move(handled);
}

}  // namespace varnok_davad_closed_sdk
