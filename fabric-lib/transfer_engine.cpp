#include "fabric-lib/transfer_engine.h"

#include <pthread.h>

#include <deque>
#include <system_error>

#include "fabric-lib/utils/spin.h"
#include "varnok_framework/channel.h"
#include "varnok_framework/overloaded.h"
#include "varnok_framework/runtime.h"
#include "varnok_util/log/log.h"

namespace fabric_lib {

using varnok_framework::Overloaded;
using varnok_framework::Task;

namespace {
constexpr std::string_view kTarget = "fabric_lib::transfer_engine";
}  // namespace

struct TransferEngine::Callbacks {
  ShardedMap<TransferId, std::shared_ptr<RecvContext>> recv_callbacks;
  ShardedMap<TransferId, SendCallback> send_callbacks;
  ShardedMap<TransferId, TransferCallback> transfer_callbacks;
  ShardedMap<uint32_t, std::shared_ptr<ImmCountFn>> imm_count_callbacks;
  std::shared_mutex imm_mu;
  std::vector<ImmCallback> imm_callbacks;
  std::atomic<bool> stopped{false};
  std::string panic;  // what ended the callback thread abnormally, read after its join
};

namespace {

using Callbacks = TransferEngine::Callbacks;

void log_error_callback(const CallbackResult& r) {
  if (!r) VARNOK_ERROR(kTarget, "Failed to call error callback: {}", r.error());
}

void deliver_imm(Callbacks& cbs, uint32_t imm) {
  std::shared_lock lock(cbs.imm_mu);
  for (auto& cb : cbs.imm_callbacks) {
    if (auto r = cb(imm); !r) {
      VARNOK_EVENT(Level::Error, kTarget, VARNOK_FIELDS(kv("imm", imm), kv("e", r.error())), "Immediate callback failed");
    }
  }
}

// The callback thread's state besides the tables: receives to post again once the worker's
// command channel has room (the callback thread never blocks on a worker that may itself be
// waiting for this thread to drain its completions).
struct CallbackThread {
  FabricEngine& fabric;
  Callbacks& cbs;
  std::deque<FabricEngine::Routed> reposts;

  // A receive slot that cannot go on ends with `error`.
  void end_recv_slot(TransferId id, FabricLibError error) {
    if (auto ctx = cbs.recv_callbacks.remove(id)) log_error_callback((*ctx)->on_error(std::move(error)));
  }

  void flush_reposts() {
    while (!reposts.empty()) {
      auto& front = reposts.front();
      auto sent = fabric.try_hand_over(front);
      if (sent && !*sent) return;
      if (!sent) {
        const auto& recv = std::get<command::Recv>(*front.command);
        VARNOK_ERROR(kTarget, "Failed to re-register recv operation: {}", sent.error());
        end_recv_slot(recv.transfer_id, sent.error());
      }
      reposts.pop_front();
    }
  }

  void handle(TransferCompletionEntry e) {
    std::visit(
        Overloaded{
            [&](entry::Recv& r) {
              auto ctx = cbs.recv_callbacks.with_read(
                  r.transfer_id, [](const std::shared_ptr<RecvContext>* c) { return c ? *c : nullptr; });
              if (!ctx) {
                VARNOK_EVENT(Level::Warn, kTarget, VARNOK_FIELDS(kv("transfer_id", r.transfer_id), kv("data_len", r.data_len)),
                             "Recv callback not found");
                return;
              }
              if (auto res = ctx->on_recv(r.data_len); !res) {
                VARNOK_EVENT(Level::Error, kTarget, VARNOK_FIELDS(kv("transfer_id", r.transfer_id), kv("e", res.error())),
                             "Receive callback failed; the receive slot ends");
                end_recv_slot(r.transfer_id, FabricLibError::custom("Receive callback failed: " + res.error()));
                return;
              }
              reposts.push_back(fabric.route_recv(r.transfer_id, ctx->mr, ctx->addr, ctx->len));
              flush_reposts();
            },
            [&](entry::Send& s) {
              auto cb = cbs.send_callbacks.remove(s.transfer_id);
              if (!cb) {
                VARNOK_EVENT(Level::Warn, kTarget, VARNOK_FIELDS(kv("transfer_id", s.transfer_id)), "Send callback not found");
                return;
              }
              if (auto res = (*cb)(FabricResult<void>{}); !res) {
                VARNOK_EVENT(Level::Error, kTarget, VARNOK_FIELDS(kv("transfer_id", s.transfer_id), kv("e", res.error())),
                             "Send callback failed");
              }
            },
            [&](entry::Transfer& t) {
              auto cb = cbs.transfer_callbacks.remove(t.transfer_id);
              if (!cb) {
                VARNOK_EVENT(Level::Warn, kTarget, VARNOK_FIELDS(kv("transfer_id", t.transfer_id)),
                             "Transfer callback not found");
                return;
              }
              if (auto res = cb->on_done(); !res) {
                VARNOK_EVENT(Level::Error, kTarget, VARNOK_FIELDS(kv("transfer_id", t.transfer_id), kv("e", res.error())),
                             "Transfer callback failed");
              }
            },
            [&](entry::ImmData& i) { deliver_imm(cbs, i.imm); },
            [&](entry::ImmCount& i) { handle_imm_count(i.imm); },
            [&](entry::Error& err) {
              if (auto cb = cbs.transfer_callbacks.remove(err.transfer_id)) {
                log_error_callback(cb->on_error(std::move(err.error)));
              } else if (auto send = cbs.send_callbacks.remove(err.transfer_id)) {
                log_error_callback((*send)(std::unexpected(std::move(err.error))));
              } else if (auto recv = cbs.recv_callbacks.remove(err.transfer_id)) {
                log_error_callback((*recv)->on_error(std::move(err.error)));
              } else {
                VARNOK_EVENT(Level::Error, kTarget,
                             VARNOK_FIELDS(kv("transfer_id", err.transfer_id), kv("fabric_lib_error", err.error.to_string())),
                             "Unhandled transfer error");
              }
            },
        },
        e);
  }

  void handle_imm_count(uint32_t imm) {
    auto fn = cbs.imm_count_callbacks.with_read(imm, [](const std::shared_ptr<ImmCountFn>* f) { return f ? *f : nullptr; });
    if (!fn) {
      VARNOK_EVENT(Level::Warn, kTarget, VARNOK_FIELDS(kv("imm", imm)), "Imm count context not found");
      return;
    }
    if (auto* once = std::get_if<ImmCountOnce>(fn.get())) {
      if (cbs.imm_count_callbacks.remove(imm)) once->fn();
      return;
    }
    auto again = std::get<ImmCountRepeated>(*fn).fn();
    if (again && *again) return;
    cbs.imm_count_callbacks.remove(imm);
    if (auto left = fabric.imm_count_map()->remove(imm)) {
      for (uint64_t n = left->counter->load(); n > 0; --n) deliver_imm(cbs, imm);
    }
  }

  void run() {
    while (!fabric.stopped()) {
      cpu_relax();
      flush_reposts();
      for (bool took = true; took;) {
        took = false;
        for (auto& [key, worker] : fabric.workers()) {
          if (auto e = worker.completion_receiver.try_recv()) {
            handle(std::move(*e));
            took = true;
            break;
          }
        }
      }
    }
  }
};

void callback_worker_thread(std::shared_ptr<FabricEngine> fabric, std::shared_ptr<Callbacks> cbs) {
  try {
    CallbackThread{*fabric, *cbs, {}}.run();
  } catch (const varnok_framework::Panic& p) {
    VARNOK_EVENT(Level::Error, kTarget, VARNOK_FIELDS(kv("e", p.message())), "Transfer Engine callback thread error. Exiting.");
    cbs->panic = p.message();
    fabric->stop();
  }
}

// Hands a command over without blocking a runtime thread: while the worker's channel is full the
// wait moves to a blocking-pool thread.
Task<FabricResult<void>> hand_over_async(std::shared_ptr<FabricEngine> fabric, FabricEngine::Routed routed) {
  auto sent = fabric->try_hand_over(routed);
  if (!sent) co_return std::unexpected(std::move(sent).error());
  if (*sent) co_return FabricResult<void>{};
  auto* rt = varnok_framework::Runtime::current();
  if (rt == nullptr) co_return fabric->hand_over(std::move(routed));
  auto job = rt->spawn_blocking([fabric, r = std::move(routed)]() mutable { return fabric->hand_over(std::move(r)); });
  auto joined = co_await job.async_join();
  if (!joined) co_return std::unexpected(FabricLibError::custom(kWorkerDown));
  co_return std::move(*joined);
}

// Resolves every callback still registered once the callback thread has ended.
void fail_pending(Callbacks& cbs) {
  const auto stopped = [] { return FabricLibError::custom(kEngineStopped); };
  for (auto& [id, cb] : cbs.transfer_callbacks.drain()) log_error_callback(cb.on_error(stopped()));
  for (auto& [id, cb] : cbs.send_callbacks.drain()) log_error_callback(cb(std::unexpected(stopped())));
  for (auto& [id, ctx] : cbs.recv_callbacks.drain()) log_error_callback(ctx->on_error(stopped()));
  cbs.imm_count_callbacks.drain();
}

}  // namespace

TransferEngine::TransferEngine(std::shared_ptr<FabricEngine> fabric, std::shared_ptr<Callbacks> callbacks)
    : fabric_(std::move(fabric)), callbacks_(std::move(callbacks)) {}

FabricResult<std::shared_ptr<TransferEngine>> TransferEngine::create(std::vector<std::pair<uint8_t, Worker>> workers,
                                                                     std::shared_ptr<const KnownPeers> known_peers) {
  auto fabric = FabricEngine::create(std::move(workers), std::move(known_peers));
  if (!fabric) return std::unexpected(std::move(fabric).error());
  auto callbacks = std::make_shared<Callbacks>();
  std::shared_ptr<TransferEngine> engine(new TransferEngine(*fabric, callbacks));
  try {
    engine->callback_thread_ = std::thread(callback_worker_thread, *fabric, callbacks);
  } catch (const std::system_error&) {
    (*fabric)->stop();
    return std::unexpected(FabricLibError::custom("failed to launch callback worker thread"));
  }
  ::pthread_setname_np(engine->callback_thread_.native_handle(), "tx_engine_callb");
  return engine;
}

TransferEngine::~TransferEngine() { stop(); }

void TransferEngine::stop() {
  callbacks_->stopped.exchange(true);
  fabric_->stop();
  std::lock_guard lock(callback_thread_mu_);
  if (!callback_thread_.joinable()) return;
  if (callback_thread_.get_id() == std::this_thread::get_id()) {
    // The last handle went inside a callback: the thread ends once it returns.
    callback_thread_.detach();
  } else {
    callback_thread_.join();
    if (!callbacks_->panic.empty()) {
      VARNOK_EVENT(Level::Error, kTarget, VARNOK_FIELDS(kv("error", callbacks_->panic)),
                   "Failed to join the Transfer Engine callback thread.");
    }
  }
  fail_pending(*callbacks_);
}

FabricResult<MemoryRegionHandle> TransferEngine::register_memory_local(uint64_t ptr, uint64_t len, Device device) {
  return fabric_->register_memory_local(ptr, len, device);
}

FabricResult<std::pair<MemoryRegionHandle, MemoryRegionDescriptor>> TransferEngine::register_memory_allow_remote(
    uint64_t ptr, uint64_t len, Device device) {
  return fabric_->register_memory_allow_remote(ptr, len, device);
}

FabricResult<void> TransferEngine::unregister_memory(MemoryRegionHandle handle) {
  return fabric_->unregister_memory(handle);
}

FabricResult<PeerGroupHandle> TransferEngine::add_peer_group(std::vector<PeerAddresses> peers) {
  return fabric_->add_peer_group(std::move(peers));
}

template <class Map>
FabricResult<void> TransferEngine::withdraw(Map& map, TransferId id, FabricLibError error) {
  if (map.remove(id)) return std::unexpected(std::move(error));
  return {};  // stop() resolved it meanwhile
}

FabricResult<void> TransferEngine::submit_transfer(TransferRequest request, TransferCallback callback) {
  auto& map = callbacks_->transfer_callbacks;
  const TransferId id = next_id();
  map.insert(id, std::move(callback));
  if (callbacks_->stopped.load()) return withdraw(map, id, FabricLibError::custom(kEngineStopped));
  if (auto r = fabric_->submit_transfer(id, std::move(request), std::nullopt); !r) {
    return withdraw(map, id, std::move(r).error());
  }
  return {};
}

FabricResult<void> TransferEngine::submit_send(const DomainAddress& dst, uint64_t addr, uint64_t len,
                                               MemoryRegionHandle mr, SendCallback callback) {
  auto& map = callbacks_->send_callbacks;
  const TransferId id = next_id();
  map.insert(id, std::move(callback));
  if (callbacks_->stopped.load()) return withdraw(map, id, FabricLibError::custom(kEngineStopped));
  if (auto r = fabric_->submit_send(id, dst, mr, addr, len); !r) return withdraw(map, id, std::move(r).error());
  return {};
}

FabricResult<void> TransferEngine::submit_recv(MemoryRegionHandle mr, uint64_t addr, uint64_t len,
                                               std::move_only_function<CallbackResult(uint64_t)> on_recv,
                                               std::move_only_function<CallbackResult(FabricLibError)> on_error) {
  auto& map = callbacks_->recv_callbacks;
  const TransferId id = next_id();
  map.insert(id, std::make_shared<RecvContext>(RecvContext{mr, addr, std::move(on_recv), std::move(on_error), len}));
  if (callbacks_->stopped.load()) return withdraw(map, id, FabricLibError::custom(kEngineStopped));
  if (auto r = fabric_->submit_recv(id, mr, addr, len); !r) return withdraw(map, id, std::move(r).error());
  return {};
}

FabricResult<void> TransferEngine::submit_bouncing_recvs(
    uint64_t len, uint64_t count, std::shared_ptr<std::function<CallbackResult(std::span<const std::byte>)>> on_recv,
    std::shared_ptr<std::function<CallbackResult(const FabricLibError&)>> on_error) {
  if (len != 0 && count > UINT64_MAX / len) return std::unexpected(FabricLibError::custom("Receive buffer too large"));
  auto buffer = std::shared_ptr<std::byte[]>(new std::byte[len * count]);
  const uint64_t base = reinterpret_cast<uint64_t>(buffer.get());
  auto mr = register_memory_local(base, len * count, HostDevice{});
  if (!mr) return std::unexpected(std::move(mr).error());
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t offset = i * len;
    auto r = submit_recv(
        *mr, base + offset, len,
        [buffer, on_recv, offset](uint64_t n) { return (*on_recv)(std::span<const std::byte>(buffer.get() + offset, n)); },
        [buffer, on_error](FabricLibError e) { return (*on_error)(e); });
    if (!r) return r;
  }
  return {};
}

Task<FabricResult<void>> TransferEngine::submit_transfer_async(TransferRequest request) {
  auto [tx, rx] = varnok_framework::oneshot<FabricResult<void>>();
  auto sender = std::make_shared<varnok_framework::OneshotSender<FabricResult<void>>>(std::move(tx));
  TransferCallback callback{
      [sender]() -> CallbackResult {
        if (!sender->send(FabricResult<void>{})) {
          return std::unexpected(std::string("Failed to send result through oneshot channel: receiver is gone"));
        }
        return {};
      },
      [sender](FabricLibError e) -> CallbackResult {
        if (!sender->send(std::unexpected(std::move(e)))) {
          return std::unexpected(std::string("Failed to send error through oneshot channel: receiver is gone"));
        }
        return {};
      }};
  sender.reset();
  auto& map = callbacks_->transfer_callbacks;
  const TransferId id = next_id();
  map.insert(id, std::move(callback));
  if (callbacks_->stopped.load()) {
    auto refused = withdraw(map, id, FabricLibError::custom(kEngineStopped));
    if (!refused) co_return refused;
  }
  auto routed = fabric_->route_transfer(id, std::move(request), std::nullopt);
  if (!routed) {
    auto refused = withdraw(map, id, std::move(routed).error());
    if (!refused) co_return refused;
  } else {
    auto handed = co_await hand_over_async(fabric_, std::move(*routed));
    if (!handed) {
      auto refused = withdraw(map, id, std::move(handed).error());
      if (!refused) co_return refused;
    }
  }
  auto got = co_await rx.recv();
  if (!got) co_return std::unexpected(FabricLibError::completion("Failed to receive result from oneshot channel"));
  co_return std::move(*got);
}

Task<FabricResult<void>> TransferEngine::submit_send_async(DomainAddress dst, uint64_t addr, uint64_t len,
                                                           MemoryRegionHandle mr) {
  auto [tx, rx] = varnok_framework::oneshot<FabricResult<void>>();
  SendCallback callback = [sender = std::move(tx)](FabricResult<void> r) mutable -> CallbackResult {
    if (!sender.send(std::move(r))) {
      return std::unexpected(std::string("Failed to send result through oneshot channel"));
    }
    return {};
  };
  auto& map = callbacks_->send_callbacks;
  const TransferId id = next_id();
  map.insert(id, std::move(callback));
  FabricResult<void> handed = {};
  if (callbacks_->stopped.load()) {
    handed = std::unexpected(FabricLibError::custom(kEngineStopped));
  } else {
    FabricEngine::Routed routed{&fabric_->workers().begin()->second,
                                std::make_unique<WorkerCommand>(command::Send{mr, addr, len, dst, id})};
    handed = co_await hand_over_async(fabric_, std::move(routed));
  }
  if (!handed) {
    auto refused = withdraw(map, id, std::move(handed).error());
    if (!refused) co_return refused;
  }
  auto got = co_await rx.recv();
  if (!got) co_return std::unexpected(FabricLibError::completion("Failed to receive result from oneshot channel: channel closed"));
  co_return std::move(*got);
}

void TransferEngine::register_imm_callback(ImmCallback callback) {
  std::unique_lock lock(callbacks_->imm_mu);
  callbacks_->imm_callbacks.push_back(std::move(callback));
}

void TransferEngine::register_imm_count(uint32_t imm, uint32_t expected, ImmCountFn fn) {
  callbacks_->imm_count_callbacks.insert(imm, std::make_shared<ImmCountFn>(std::move(fn)));
  // After stop nothing would ever call it: drop it at once.
  if (callbacks_->stopped.load()) {
    callbacks_->imm_count_callbacks.remove(imm);
    return;
  }
  fabric_->imm_count_map()->insert(imm, expected, false);
}

Task<FabricResult<void>> TransferEngine::wait_for_imm_count(uint32_t imm, uint32_t expected) {
  auto [tx, rx] = varnok_framework::oneshot<std::monostate>();
  auto sender = std::make_shared<varnok_framework::OneshotSender<std::monostate>>(std::move(tx));
  register_imm_count(imm, expected, ImmCountOnce{[sender] { sender->send(std::monostate{}); }});
  sender.reset();
  auto got = co_await rx.recv();
  if (!got) co_return std::unexpected(FabricLibError::custom(kEngineStopped));
  co_return FabricResult<void>{};
}

}  // namespace fabric_lib
