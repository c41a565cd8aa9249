#include "communication_core/p2p/user_rpc/user_rpc_dispatch.h"

#include <atomic>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "communication_core/p2p/user_rpc/msg_responder.h"
#include "communication_core/p2p/user_rpc/user_rpc_registry.h"
#include "communication_core/p2p/user_rpc/user_rpc_sync_pool.h"
#include "varnok_util/log/log.h"
#include "varnok_util/run_async_from_sync.h"

namespace communication_core {

// Lives as long as its module; the dispatcher holds it too, so it never points back to the module.
struct UserRpcModuleState {
  UserRpcHandlerRegistry handlers;
  std::once_flag installed;
  std::weak_ptr<P2pModuleViewTrait> view;  // set by the installation
  std::once_flag pool_created;
  std::optional<UserRpcSyncHandlerPoolHandle> pool;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
};

namespace {

namespace rpc = varnok_davad_contract::p2p::rpc;
using UserRpcReqPack = rpc::MsgPack<varnok_davad_contract::p2p::surface::UserRpcReq>;

constexpr std::string_view kLogTarget = "communication_core::p2p::rpc";

int64_t now_ts_us() { return rpc::current_cross_process_monotonic_us(); }

std::shared_ptr<UserRpcModuleState> state_of(P2pModule& module) {
  auto& cell = module.user_rpc_state_cell();
  if (auto* state = cell.get()) return *state;
  // Concurrent first callers race to set the cell; every one of them gets the winner.
  cell.set(std::make_shared<UserRpcModuleState>());
  return *cell.get();
}

// Sends one answer; a failure is logged and the request forgotten.
Task<void> send_user_rpc_answer(Responser resp, UserRpcResponsePack pack) {
  auto op = resp.send_resp(std::move(pack));
  auto sent = co_await std::move(op);
  if (!sent)
    VARNOK_WARN(kLogTarget, "User RPC response send failed: peer={}, task_id={}, err={}",
                resp.reply_target, resp.task_id, sent.error().debug());
}

// Hands the answer to a send task on the runtime, so a pool worker never waits for the send.
std::function<void(UserRpcResponsePack)> answer_through_task(std::weak_ptr<P2pModuleViewTrait> view,
                                                             Responser resp) {
  return [view = std::move(view), resp = std::move(resp)](UserRpcResponsePack pack) {
    auto v = view.lock();
    if (!v) return;  // the framework is gone; the requester times out
    v->spawn(fmt::format("p2p_user_rpc_resp_send:{}:{}", msg_id::UserRpcResp, resp.task_id),
             send_user_rpc_answer(resp, std::move(pack)));
  };
}

const UserRpcSyncHandlerPoolHandle& sync_pool(UserRpcModuleState& state, P2pModuleViewTrait& view,
                                              uint16_t workers) {
  std::call_once(state.pool_created, [&] {
    auto running = state.running;
    view.spawn("user_rpc_sync_shutdown_watch",
               [](Task<void> shutdown, std::shared_ptr<std::atomic<bool>> running) -> Task<void> {
                 co_await std::move(shutdown);
                 running->store(false, std::memory_order_relaxed);
               }(view.wait_shutdown(), running));
    state.pool.emplace(UserRpcSyncHandlerPoolHandle::create(
        workers, [running] { return running->load(std::memory_order_relaxed); }));
  });
  return *state.pool;
}

// Runs the handler of the task route and records its timing.
Task<UserRpcBytesResult> run_user_rpc_handler(const UserRpcHandlerRegistry& handlers,
                                              const std::string& path, const std::string& source,
                                              const std::optional<Bytes>& payload,
                                              UserRpcHandleTiming& timing) {
  if (!payload) co_return std::unexpected(user_rpc_missing_payload_error(path));
  auto entry = handlers.find(path);
  if (!entry) co_return std::unexpected(user_rpc_handler_not_found_error(path));

  if (auto* sync = std::get_if<std::shared_ptr<UserRpcBytesHandler>>(entry.get())) {
    const int64_t queued = now_ts_us();
    auto job = varnok_util::spawn_blocking_allow_sync_async_bridge(
        [handler = *sync, source, payload = *payload, path, queued] {
          return execute_user_rpc_sync_handler(*handler, source, payload.span(), path, queued,
                                               now_ts_us());
        });
    auto joined = co_await std::move(job);
    if (!joined)
      co_return std::unexpected(user_rpc_handler_panic_error(path, fmt::format("{}", joined.error())));
    timing.handler_us = joined->handler_us;
    timing.sync_queue_wait_us = joined->queue_wait_us;
    timing.sync_queued_ts_us = joined->queued_ts_us;
    timing.sync_started_ts_us = joined->started_ts_us;
    timing.values = joined->values;
    co_return std::move(joined->result);
  }

  // A throw of an async handler ends the task without an answer; the requester times out.
  const auto& handler = std::get<std::shared_ptr<UserRpcBytesAsyncHandler>>(*entry);
  const auto start = std::chrono::steady_clock::now();
  auto call = handler->handle(source, *payload);
  auto result = co_await std::move(call);
  timing.handler_us = elapsed_us(start);
  co_return result;
}

Task<void> handle_user_rpc_request(std::shared_ptr<UserRpcModuleState> state, std::string path,
                                   Responser resp, std::string source,
                                   UserRpcDispatchStamps stamps, std::optional<Bytes> payload,
                                   std::optional<Bytes> owner_trace) {
  UserRpcHandleTiming timing;
  timing.handle_start = std::chrono::steady_clock::now();
  timing.dispatch_to_handle_us = elapsed_us(stamps.dispatch_entry);
  timing.handle_start_ts_us = now_ts_us();
  auto run = run_user_rpc_handler(state->handlers, path, source, payload, timing);
  auto result = co_await std::move(run);
  const auto trace = fill_user_rpc_observe_trace(stamps, timing);
  auto send = send_user_rpc_answer(
      std::move(resp), build_user_rpc_response_pack(std::move(result), trace, std::move(owner_trace)));
  co_await std::move(send);
}

std::expected<void, P2pError> dispatch_user_rpc_request(
    const std::shared_ptr<UserRpcModuleState>& state, const std::string& from, P2pModule& module,
    const MsgPackHeadMeta& head, const Bytes& body, const InboundLocalObserve& observe) {
  const auto entry_instant = std::chrono::steady_clock::now();
  auto pack = UserRpcReqPack::decode_from_body(head, body);
  if (!pack) return std::unexpected(std::move(pack.error()));
  auto view = state->view.lock();
  if (!view)
    return std::unexpected(P2pError::other(fmt::format(
        "user rpc request dropped: P2pModule view released: task_id={}", head.task_id)));

  Responser resp{head.relay.logical_source_peer_id, from, observe, entry_instant,
                 module.weak_from_this(), head.task_id};
  auto& raw = pack->raw_bytes;
  std::optional<Bytes> payload, owner_trace;
  if (!raw.empty()) payload = std::move(raw[0]);
  if (raw.size() >= 2) owner_trace = std::move(raw[1]);
  std::string& path = pack->serialize_part.path;

  UserRpcDispatchStamps stamps;
  stamps.dispatch_entry = entry_instant;
  const auto words = observe.words();
  std::copy_n(words.begin(), stamps.local_observe.size(), stamps.local_observe.begin());

  auto entry = state->handlers.find(path);
  auto* sync = entry ? std::get_if<std::shared_ptr<UserRpcBytesHandler>>(entry.get()) : nullptr;
  // A configured count of 0 would leave the pool without workers; it counts as absent.
  const auto workers = module.user_rpc_sync_handler_thread_count();
  const bool pool_route = sync && workers && *workers > 0 && payload;

  // Created on first use, before the dispatch stamp so that its start-up does not count.
  const UserRpcSyncHandlerPoolHandle* pool =
      pool_route ? &sync_pool(*state, *view, *workers) : nullptr;
  stamps.dispatch_ts_us = now_ts_us();
  auto done_cell = std::make_shared<std::atomic<int64_t>>(stamps.dispatch_ts_us);
  stamps.dispatch_done_ts_us = done_cell;

  if (pool) {
    UserRpcSyncHandlerJob job{*sync,  path,           std::move(*payload), std::move(owner_trace),
                              head.relay.logical_source_peer_id, head.task_id, std::move(stamps),
                              answer_through_task(view, std::move(resp))};
    if (auto sent = pool->send(std::move(job)); !sent) {
      VARNOK_WARN(kLogTarget, "user_rpc_sync handler pool refused a request: path={} worker={} task_id={}",
                  path, sent.error().worker, head.task_id);
      auto& refused = sent.error();
      refused.job.answer(build_user_rpc_response_pack(
          std::unexpected(user_rpc_handler_overloaded_error(path, refused.worker, pool->queue_capacity())),
          {}, std::nullopt));
    }
  } else {
    view->spawn(fmt::format("p2p_user_rpc:{}:{}", msg_id::UserRpcReq, head.task_id),
                handle_user_rpc_request(state, std::move(path), std::move(resp),
                                        head.relay.logical_source_peer_id, std::move(stamps),
                                        std::move(payload), std::move(owner_trace)));
  }
  done_cell->store(now_ts_us(), std::memory_order_relaxed);
  return {};
}

void register_handler(P2pModule& module, std::string path, RegisteredUserRpcBytesHandler handler) {
  install_user_rpc_handlers(module);
  state_of(module)->handlers.insert(std::move(path), std::move(handler));
}

}  // namespace

void install_user_rpc_handlers(P2pModule& module) {
  auto state = state_of(module);
  std::call_once(state->installed, [&] {
    state->view = module.view();
    module.regist_dispatch_raw(
        msg_id::UserRpcReq,
        [state](const std::string& from, P2pModule& m, const MsgPackHeadMeta& head,
                const Bytes& body, RpcTransportPolicy, InboundLocalObserve observe) {
          return dispatch_user_rpc_request(state, from, m, head, body, observe);
        });
  });
}

void register_user_rpc_bytes_handler(P2pModule& module, std::string path,
                                     std::shared_ptr<UserRpcBytesHandler> handler) {
  register_handler(module, std::move(path), RegisteredUserRpcBytesHandler(std::move(handler)));
}

void register_user_rpc_bytes_handler_async(P2pModule& module, std::string path,
                                           std::shared_ptr<UserRpcBytesAsyncHandler> handler) {
  register_handler(module, std::move(path), RegisteredUserRpcBytesHandler(std::move(handler)));
}

}  // namespace communication_core
