#include "fabric-lib/worker.h"

#include <pthread.h>
#include <sched.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <system_error>
#include <unistd.h>

#include "fabric-lib/efa/efa_domain.h"
#include "fabric-lib/utils/spin.h"
#include "fabric-lib/verbs/verbs_domain.h"
#include "varnok_framework/overloaded.h"
#include "varnok_util/log/log.h"

namespace fabric_lib {

namespace {

using varnok_framework::Overloaded;

constexpr std::string_view kTarget = "fabric_lib::worker";

// The thread's resources, released at its end in this order: the stop flag, the command and
// call channels, the group (which closes the domains), the completion channel, the count map.
template <class D, size_t N>
struct WorkerState {
  // Members go in reverse order of declaration.
  ChannelSender<TransferCompletionEntry>& completions;
  DomainGroup<D, N> group;
  ChannelReceiver<WorkerCall> calls;
  ChannelReceiver<BoxedCommand> commands;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::vector<TransferCompletionEntry> failed_commands;

  // One pass of the loop; false when the worker must end.
  bool step() {
    TryRecv why = TryRecv::Empty;
    if (auto c = calls.try_recv(&why)) {
      if (!handle_call(*c)) return fail("a reply could not be delivered");
    } else if (why == TryRecv::Closed) {
      return fail("the call channel has no sender left");
    }
    if (auto c = commands.try_recv(&why)) {
      handle_command(**c);
      for (auto& e : failed_commands) {
        if (!completions.send(std::move(e))) return fail("the completion channel has no receiver left");
      }
      failed_commands.clear();
    } else if (why == TryRecv::Closed) {
      return fail("the command channel has no sender left");
    }
    for (size_t i = 0; i < N; ++i) group.domain(i).poll_progress();
    while (auto e = group.get_completion()) {
      if (!completions.send(std::move(*e))) return fail("the completion channel has no receiver left");
    }
    return true;
  }

  bool fail(std::string_view why) {
    // A worker released right after its stop flag was set finds its channels gone: a normal end.
    if (stop_flag->load()) return false;
    VARNOK_EVENT(Level::Error, kTarget, VARNOK_FIELDS(kv("reason", why)), "fabric-lib internal error: Worker step failed");
    return false;
  }

  bool handle_call(WorkerCall& c) {
    return std::visit(
        Overloaded{
            [&](call::RegisterMrLocal& r) {
              auto res = group.register_mr_local(r.region);
              if (r.region.dmabuf_fd) ::close(*r.region.dmabuf_fd);
              return r.reply.send(std::move(res));
            },
            [&](call::RegisterMrAllowRemote& r) {
              auto res = group.register_mr_allow_remote(r.region);
              if (r.region.dmabuf_fd) ::close(*r.region.dmabuf_fd);
              return r.reply.send(std::move(res));
            },
            [&](call::UnregisterMr& r) {
              group.unregister_mr(r.handle);
              return r.reply.send(std::monostate{});
            },
            [&](call::AddPeerGroup& r) { return r.reply.send(group.add_peer_group(std::move(r.peers))); },
        },
        c);
  }

  void handle_command(WorkerCommand& c) {
    std::visit(Overloaded{
                   [&](command::Transfer& t) {
                     auto r = group.submit_transfer_request(t.transfer_id, std::move(t.request), std::move(t.counter));
                     if (!r) queue_error(std::move(r).error(), t.transfer_id);
                   },
                   [&](command::Send& s) {
                     if (s.len > kMaxWritePiece) return queue_error(FabricLibError::custom(kMessageTooLarge), s.transfer_id);
                     auto desc = group.domain(0).get_mem_desc(s.mr);
                     if (!desc) return queue_error(std::move(desc).error(), s.transfer_id);
                     group.domain(0).submit_send(s.transfer_id, s.dst, LocalBuffer{s.addr, s.len, *desc});
                   },
                   [&](command::Recv& r) {
                     if (r.len > kMaxWritePiece) return queue_error(FabricLibError::custom(kMessageTooLarge), r.transfer_id);
                     auto desc = group.domain(0).get_mem_desc(r.mr);
                     if (!desc) return queue_error(std::move(desc).error(), r.transfer_id);
                     group.domain(0).submit_recv(r.transfer_id, LocalBuffer{r.addr, r.len, *desc});
                   },
               },
               c);
  }

  // A failed command is reported through the completion channel like any failed transfer.
  void queue_error(FabricLibError e, TransferId id) { failed_commands.push_back(entry::Error{std::move(e), id}); }

  static constexpr std::string_view kMessageTooLarge = "Messages of 4 GiB or more are not supported";
};

template <class D, size_t N>
void worker_thread(std::vector<typename D::Info> infos, std::optional<uint16_t> cpu,
                   std::shared_ptr<ImmCountMap> imm_counts, std::shared_ptr<const KnownPeers> known_peers,
                   OneshotTx<FabricResult<InitializedWorker>> init, ChannelSender<TransferCompletionEntry> completions) {
  if (cpu) {
    std::vector<std::string> names;
    for (const auto& i : infos) names.push_back(i.name());
    VARNOK_DEBUG(kTarget, "Pin Domain Worker CPU {} for {}", *cpu, names);
    if (int rc = pin_cpu(*cpu); rc != 0) {
      init.send(std::unexpected(FabricLibError::errno_value(rc)));
      return;
    }
  }
  std::array<std::unique_ptr<D>, N> domains;
  for (size_t i = 0; i < N; ++i) {
    auto d = D::open(std::move(infos[i]), imm_counts, known_peers);
    if (!d) {
      infos.clear();
      for (auto& opened : domains) opened.reset();
      init.send(std::unexpected(std::move(d).error()));
      return;
    }
    domains[i] = std::move(*d);
  }
  std::vector<DomainAddress> addresses;
  uint64_t link_speed = 0;
  for (const auto& d : domains) {
    addresses.push_back(d->address());
    link_speed += d->link_speed();
  }
  auto [call_tx, call_rx] = thread_channel<WorkerCall>(kWorkerChannelCapacity);
  auto [command_tx, command_rx] = thread_channel<BoxedCommand>(kWorkerChannelCapacity);
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  {
    WorkerState<D, N> state{completions, DomainGroup<D, N>(std::move(domains)), std::move(call_rx),
                            std::move(command_rx), stop_flag, {}};
    if (!init.send(InitializedWorker{stop_flag, std::move(addresses), std::move(call_tx), std::move(command_tx),
                                     link_speed})) {
      return;
    }
    try {
      while (!stop_flag->load(std::memory_order_relaxed)) {
        cpu_relax();
        if (!state.step()) break;
      }
    } catch (const varnok_framework::Panic& p) {
      VARNOK_EVENT(Level::Error, kTarget, VARNOK_FIELDS(kv("error", p.message())),
                   "fabric-lib internal error: Worker step failed");
    }
  }
}

template <class D, size_t... Ns>
FabricResult<std::thread> start(size_t n, std::vector<typename D::Info> infos, std::optional<uint16_t> cpu,
                                std::shared_ptr<ImmCountMap> imm, std::shared_ptr<const KnownPeers> known,
                                OneshotTx<FabricResult<InitializedWorker>> init,
                                ChannelSender<TransferCompletionEntry> completions) {
  std::optional<std::thread> t;
  try {
    ((n == Ns ? (t.emplace(worker_thread<D, Ns>, std::move(infos), cpu, std::move(imm), std::move(known),
                           std::move(init), std::move(completions)),
                 true)
              : false) ||
     ...);
  } catch (const std::system_error&) {
    return std::unexpected(FabricLibError::custom("Failed to spawn worker thread"));
  }
  ::pthread_setname_np(t->native_handle(), "tx_engine_domai");
  return std::move(*t);
}

template <class I>
std::vector<I> take_all(std::vector<DomainInfo>& domains) {
  std::vector<I> out;
  for (auto& d : domains) out.push_back(std::move(std::get<I>(d)));
  return out;
}

}  // namespace

std::string domain_info_name(const DomainInfo& info) {
  return std::visit([](const auto& i) { return std::string(i.name()); }, info);
}

uint64_t domain_info_link_speed(const DomainInfo& info) {
  return std::visit([](const auto& i) { return i.link_speed(); }, info);
}

int pin_cpu(uint16_t cpu) {
  if (cpu >= kMaxCpus) return EINVAL;
  cpu_set_t* set = CPU_ALLOC(kMaxCpus);
  const size_t size = CPU_ALLOC_SIZE(kMaxCpus);
  CPU_ZERO_S(size, set);
  CPU_SET_S(cpu, size, set);
  const int rc = ::pthread_setaffinity_np(::pthread_self(), size, set);
  CPU_FREE(set);
  return rc;
}

FabricResult<InitializingWorker> spawn_worker(Worker worker, std::shared_ptr<ImmCountMap> imm_counts,
                                              std::shared_ptr<const KnownPeers> known_peers) {
  size_t efa = 0, verbs = 0, loop = 0;
  for (const auto& d : worker.domains) {
    std::visit(Overloaded{[&](const efa::EfaDomainInfo&) { ++efa; }, [&](const verbs::VerbsDeviceInfo&) { ++verbs; },
                          [&](const loopback::LoopbackDomainInfo&) { ++loop; }},
               d);
  }
  const size_t n = worker.domains.size();
  if (worker.pin_worker_cpu && *worker.pin_worker_cpu >= kMaxCpus) {
    return std::unexpected(FabricLibError::custom("Worker CPU index is beyond the 1024-CPU affinity set"));
  }
  if ((efa != 0) + (verbs != 0) + (loop != 0) > 1) {
    if (loop == 0) return std::unexpected(FabricLibError::custom("Cannot mix EFA and Verbs domains"));
    return std::unexpected(FabricLibError::custom("Cannot mix loopback and device domains"));
  }
  auto [init_tx, init_rx] = thread_oneshot<FabricResult<InitializedWorker>>();
  auto [completion_tx, completion_rx] = thread_channel<TransferCompletionEntry>(kWorkerChannelCapacity);
  FabricResult<std::thread> thread = std::unexpected(FabricLibError::custom(""));
  if (verbs == n && n != 0) {
    if (n != 1 && n != 2 && n != 4 && n != 8) {
      return std::unexpected(FabricLibError::custom("Only support 1, 2, 4, or 8 domains per GPU for Verbs"));
    }
    thread = start<verbs::VerbsDomain, 1, 2, 4, 8>(n, take_all<verbs::VerbsDeviceInfo>(worker.domains),
                                                   worker.pin_worker_cpu, std::move(imm_counts), std::move(known_peers),
                                                   std::move(init_tx), std::move(completion_tx));
  } else if (loop == n && n != 0) {
    if (n != 1 && n != 2 && n != 4 && n != 8) {
      return std::unexpected(FabricLibError::custom("Only support 1, 2, 4, or 8 loopback domains per worker"));
    }
    thread = start<loopback::LoopbackDomain, 1, 2, 4, 8>(
        n, take_all<loopback::LoopbackDomainInfo>(worker.domains), worker.pin_worker_cpu, std::move(imm_counts),
        std::move(known_peers), std::move(init_tx), std::move(completion_tx));
  } else {
    if (n != 1 && n != 2 && n != 4) {
      return std::unexpected(FabricLibError::custom("Only support 1, 2, or 4 domains per GPU for EFA"));
    }
    thread = start<efa::EfaDomain, 1, 2, 4>(n, take_all<efa::EfaDomainInfo>(worker.domains), worker.pin_worker_cpu,
                                            std::move(imm_counts), std::move(known_peers), std::move(init_tx),
                                            std::move(completion_tx));
  }
  if (!thread) return std::unexpected(std::move(thread).error());
  return InitializingWorker(std::move(completion_rx), std::move(*thread), std::move(init_rx));
}

FabricResult<WorkerHandle> InitializingWorker::wait_init() && {
  auto init = init_receiver_.recv();
  if (!init) {
    join_handle_.detach();
    return std::unexpected(FabricLibError::custom("Failed to receive worker init"));
  }
  if (!*init) {
    join_handle_.join();
    return std::unexpected(std::move(*init).error());
  }
  InitializedWorker& w = **init;
  return WorkerHandle{std::move(w.domain_addresses), std::move(w.call_sender), std::move(w.command_sender),
                      std::move(completion_receiver_), std::move(w.stop_flag), std::move(join_handle_),
                      w.link_speed};
}

}  // namespace fabric_lib
