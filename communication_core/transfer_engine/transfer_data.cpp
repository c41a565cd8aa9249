// transfer_data: a local copy without a peer; with one, a single direct attempt through the
// running backend when the peer's segment is open for its current version, else the host's peer
// RPC fallback. Every fallback reason is logged, rate-limited per peer.
#include <cstring>

#include <fmt/format.h>

#include "communication_core/transfer_engine/engine_core.h"
#include "communication_core/transfer_engine/engine_log.h"
#include "varnok_util/limitrate.h"

namespace communication_core::transfer_engine {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFallbackLogInterval = std::chrono::seconds(30);
constexpr std::uint8_t kNoEngine = 4;
constexpr std::uint8_t kConfiguredP2p = static_cast<std::uint8_t>(TransferEngineType::P2p);

struct Extra {
  std::string_view name;
  std::string value;
};

// Warning when the per-peer key has not fired for 30 s, debug otherwise.
void log_fallback_to_p2p_rate_limited(const std::string& key, std::string_view message, const std::string& peer,
                                      std::vector<Extra> extras = {}) {
  const Level level = varnok_util::limitrate::allow(key, kFallbackLogInterval) ? Level::Warn : Level::Debug;
  if (!varnok_util::log::enabled(level)) return;
  std::vector<varnok_util::log::Field> fields{varnok_util::log::kv("message", message), varnok_util::log::kv("peer", peer)};
  for (auto& e : extras) fields.push_back(varnok_util::log::kv(e.name, e.value));
  varnok_util::log::log_event(level, kLogTarget, std::span<const varnok_util::log::Field>(fields), "{}", message);
}

TransferBreakdown remote_breakdown(bool fast) { return TransferBreakdown{.used_fast_path = fast, .remote_transfer = true}; }

}  // namespace

Task<EngineResult<TransferBreakdown>> ClientTransferEngineCore::transfer_data(std::shared_ptr<ClientTransferEngineRuntime> runtime,
                                                                              LocalSegmentGuardPtr guard,
                                                                              TransferDataRequest request) {
  VARNOK_EVENT(Level::Debug, kLogTarget,
               VARNOK_FIELDS(kv("peer", request.peer.value_or("")), kv("peer_src_or_target", request.peer_src_or_target),
                             kv("src_addr", fmt::format("{:#x}", request.src_addr)),
                             kv("target_addr", fmt::format("{:#x}", request.target_addr)), kv("len", request.len),
                             kv("copy_from", false), kv("require_fast_path", request.require_fast_path)),
               "transfer_data: start");
  if (!deps_.poller.is_running()) {
    co_return std::unexpected(TransferEngineError::submit_transfer_failed(
        request.peer, "ClientTransferEngine is shutting down; rejecting transfer"));
  }
  const std::uint64_t local_addr =
      !request.peer ? request.src_addr : (request.peer_src_or_target ? request.target_addr : request.src_addr);
  auto held = co_await runtime->ensure_local_segment_guard(std::move(guard), local_addr);
  if (!held) co_return std::unexpected(TransferEngineError::submit_transfer_failed(request.peer, std::move(held.error())));
  if (request.peer) co_return co_await transfer_with_peer(*runtime, std::move(*held), request);

  VARNOK_DEBUG(kLogTarget, "transfer_data: local path (no peer), performing memory copy");
  if (request.len != 0) {
    // Both ranges must lie in the registered segment, which the guard keeps mapped.
    const auto segment = binding_->current();
    if (!segment) {
      co_return std::unexpected(
          TransferEngineError::submit_transfer_failed(std::nullopt, "local copy needs a registered local segment"));
    }
    if (!segment->contains(request.src_addr, request.len) || !segment->contains(request.target_addr, request.len)) {
      co_return std::unexpected(TransferEngineError::submit_transfer_failed(
          std::nullopt,
          fmt::format("local copy range outside the registered local segment: src_addr={:#x}, target_addr={:#x}, "
                      "len={}, segment=[{:#x},{:#x})",
                      request.src_addr, request.target_addr, request.len, segment->addr, segment->addr + segment->size)));
    }
    if (request.src_addr != request.target_addr) {
      std::memmove(reinterpret_cast<void*>(request.target_addr), reinterpret_cast<const void*>(request.src_addr),
                   request.len);
    }
  }
  co_return TransferBreakdown{.local_noop = request.src_addr == request.target_addr};
}

Task<EngineResult<TransferBreakdown>> ClientTransferEngineCore::transfer_with_peer(ClientTransferEngineRuntime& runtime,
                                                                                   LocalSegmentGuardPtr guard,
                                                                                   const TransferDataRequest& request) {
  const std::string& peer = *request.peer;
  const auto params = co_await params_->snapshot();
  const bool configured_p2p = params.kind == TransferEngineType::P2p;
  const std::string key = fmt::format("client_transfer_engine:transfer_data:fallback_p2p:{}", peer);
  const auto version = transfer_peer_version_from_cluster_cache(runtime.cluster(), peer);
  std::uint8_t effective = configured_p2p ? kConfiguredP2p : kNoEngine;

  if (!configured_p2p) {
    auto backend = co_await backend_for_fast_path();
    if (!backend) {
      log_fallback_to_p2p_rate_limited(key, "transfer_data: backend unavailable; using P2P", peer,
                                       {{"err", backend.error().debug()}});
    } else if (!*backend) {
      log_fallback_to_p2p_rate_limited(key, "transfer_data: TransferEngine not initialized; using P2P", peer);
    } else {
      effective = static_cast<std::uint8_t>((*backend)->kind());
      std::optional<OpenedSegment> opened;
      if (version) opened = open_segments_->get_ready(peer, version->peer_start_time(), version->peer_backend_epoch);
      if (!version) {
        log_fallback_to_p2p_rate_limited(
            key, "transfer_data: peer transfer backend epoch missing from ClusterManager cache; using P2P", peer);
      } else if (!opened) {
        if (const auto* prepare = prepare_.get()) (*prepare)->request_prepare(*version);
        log_fallback_to_p2p_rate_limited(key, "transfer_data: peer segment not ready; using P2P", peer,
                                         {{"peer_start_time", std::to_string(version->peer_start_time())},
                                          {"peer_backend_epoch", std::to_string(version->peer_backend_epoch)}});
      } else {
        auto fast = co_await transfer_fast_once(runtime, *backend, request, *opened);
        if (fast) co_return fast;
        maybe_request_restart_for_error("transfer_data:transfer_fast_once", fast.error());
        if (!fast.error().requests_restart()) {
          auto invalidated = co_await (*backend)->invalidate_cached_peer(peer);
          if (!invalidated) {
            VARNOK_EVENT(Level::Debug, kLogTarget, VARNOK_FIELDS(kv("peer", peer), kv("err", invalidated.error().display())),
                         "transfer_data: failed to invalidate backend peer cache after fast-path error");
          }
          open_segments_->clear_peer(peer);
          if (const auto* prepare = prepare_.get()) (*prepare)->request_prepare(*version);
        }
        log_fallback_to_p2p_rate_limited(key, "transfer_data: engine fast path failed; using P2P", peer,
                                         {{"err", fast.error().debug()}});
      }
    }
  }

  if (request.require_fast_path) {
    co_return std::unexpected(TransferEngineError::submit_transfer_failed(
        peer, fmt::format("{}: peer={} direct RDMA transfer is not ready; P2P fallback is disabled",
                          kDirectFastPathNotReadyCode, peer)));
  }
  if (configured_p2p) {
    VARNOK_EVENT(Level::Debug, kLogTarget, VARNOK_FIELDS(kv("peer", peer)),
                 "transfer_data: engine is configured as P2P; using P2P");
  } else {
    log_fallback_to_p2p_rate_limited(key, "transfer_data: engine fast path not ok; using P2P fallback", peer);
  }
  co_return co_await transfer_path_slow_once(runtime, std::move(guard), request, effective);
}

Task<EngineResult<TransferBreakdown>> ClientTransferEngineCore::transfer_fast_once(
    ClientTransferEngineRuntime& runtime, std::shared_ptr<TransferBackendInner> backend, const TransferDataRequest& request,
    OpenedSegment opened) {
  const std::string& peer = *request.peer;
  const auto engine = static_cast<std::uint8_t>(backend->kind());
  const auto submit_start = Clock::now();
  SubmitTransferArgs args{peer, request.peer_src_or_target, request.src_addr, request.target_addr, request.len, opened};
  auto submitted = co_await backend->submit_transfer(std::move(args));
  if (!submitted) co_return std::unexpected(std::move(submitted.error()));
  TransferBreakdown breakdown = remote_breakdown(true);
  breakdown.submit_blocking_us = saturating_micros(Clock::now() - submit_start);
  const auto poll_start = Clock::now();
  auto outcome = co_await submitted->completion.recv();
  if (!outcome) {
    co_return std::unexpected(
        TransferEngineError::backend_fatal(fmt::format("engine fast-path poll canceled for peer {}", peer)));
  }
  switch (outcome->kind) {
    case PollOutcome::Kind::Failed:
      co_return std::unexpected(TransferEngineError::submit_transfer_failed(peer, std::move(outcome->text)));
    case PollOutcome::Kind::Fatal: co_return std::unexpected(TransferEngineError::backend_fatal(std::move(outcome->text)));
    case PollOutcome::Kind::Completed: break;
  }
  breakdown.poll_wait_us = saturating_micros(Clock::now() - poll_start);
  if (const auto& stats = submitted->stats) {
    breakdown.create_xfer_req_us = stats->create_xfer_req_us.load(std::memory_order_acquire);
    breakdown.post_xfer_req_us = stats->post_xfer_req_us.load(std::memory_order_acquire);
    breakdown.poll_iters = stats->poll_iters.load(std::memory_order_acquire);
  }
  maybe_report_transfer_link_to_peer(runtime.cluster(), peer, static_cast<std::uint8_t>(engine + 1));
  if (request.len != 0) {
    if (auto observe = runtime.cluster().observe_handle()) {
      const bool rx = request.peer_src_or_target;
      const auto direction = rx ? TrafficDirection::Received : TrafficDirection::Sent;
      if (!runtime.try_record_local_ipc_bytes_for_owner_topology(peer, direction, request.len)) {
        observe->try_record_peer_network_bytes(TrafficClass::TransferData, peer, direction, request.len);
      }
    }
  }
  co_return breakdown;
}

Task<EngineResult<TransferBreakdown>> ClientTransferEngineCore::transfer_path_slow_once(ClientTransferEngineRuntime& runtime,
                                                                                        LocalSegmentGuardPtr guard,
                                                                                        const TransferDataRequest& request,
                                                                                        std::uint8_t effective_engine) {
  const std::string& peer = *request.peer;
  std::expected<void, std::string> moved;
  if (request.peer_src_or_target) {
    moved = co_await runtime.p2p_read_to_local(std::move(guard), peer, request.src_addr, request.target_addr, request.len);
  } else {
    moved = co_await runtime.p2p_write_from_local(std::move(guard), peer, request.src_addr, request.target_addr, request.len);
  }
  if (!moved) co_return std::unexpected(TransferEngineError::submit_transfer_failed(peer, std::move(moved.error())));
  const std::uint8_t code = effective_engine == kConfiguredP2p ? 4
                            : effective_engine == kNoEngine    ? 0
                                                               : static_cast<std::uint8_t>(effective_engine + 5);
  maybe_report_transfer_link_to_peer(runtime.cluster(), peer, code);
  co_return remote_breakdown(false);
}

void ClientTransferEngineCore::maybe_report_transfer_link_to_peer(TransferEngineCluster& cluster, const std::string& peer,
                                                                  std::uint8_t code) {
  {
    std::lock_guard lock(links_mu_);
    auto [it, inserted] = reported_links_.try_emplace(peer, code);
    if (!inserted && it->second == code) return;
    it->second = code;
  }
  std::string from = cluster.get_self_info().id;
  auto queued = cluster.try_report_transfer_engine_link(from, peer, code);
  if (!queued) {
    const bool allowed = varnok_util::limitrate::allow(
        fmt::format("client_transfer_engine:transfer_engine_report:{}->{}", from, peer), kFallbackLogInterval);
    VARNOK_EVENT(allowed ? Level::Warn : Level::Debug, kLogTarget,
                 VARNOK_FIELDS(kv("from", from), kv("to", peer), kv("err", queued.error())),
                 "transfer_engine report enqueue failed");
  }
}

}  // namespace communication_core::transfer_engine
