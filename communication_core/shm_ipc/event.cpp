#include "communication_core/shm_ipc/event.h"

#include "communication_core/shm_ipc/os_util.h"
#include "communication_core/shm_ipc/port_registration.h"

#include <fcntl.h>

#include <algorithm>
#include <bit>
#include <mutex>

#include <fmt/format.h>

namespace varnok_shm_ipc {
namespace detail {
namespace {

constexpr std::uint64_t kListenerMagic = 0x316e73695f6b6e76ULL;  // "vnk_isn1"

struct ListenerWord {
  std::uint64_t magic;
  UniqueId listener;
  std::atomic<std::uint32_t> seq;      // futex word, advanced by every notification
  std::atomic<std::uint32_t> waiters;  // sleepers; notifiers skip the wake-up when there are none
  std::atomic<std::uint64_t> pending;  // one bit per event id
};

}  // namespace

struct ListenerState {
  std::shared_ptr<PortRegistration> reg;
  std::filesystem::path path;
  Mapping map;
  ListenerWord* word = nullptr;

  ~ListenerState() {
    reg.reset();
    (void)remove_if_present(path);
  }

  std::optional<EventId> take_one() {
    std::uint64_t cur = word->pending.load(std::memory_order_acquire);
    while (cur != 0) {
      std::uint64_t bit = cur & (~cur + 1);
      if (word->pending.compare_exchange_weak(cur, cur & ~bit, std::memory_order_acq_rel)) {
        return EventId{static_cast<std::uint32_t>(std::countr_zero(bit))};
      }
    }
    return std::nullopt;
  }
};

struct NotifierState {
  struct Target {
    UniqueId listener;
    Mapping map;
    ListenerWord* word;
  };
  std::shared_ptr<PortRegistration> reg;
  std::mutex mu;
  std::uint64_t seen_generation = ~std::uint64_t{0};
  std::vector<Target> targets;

  void refresh() {
    std::uint64_t gen = reg->service->generation();
    if (gen == seen_generation) return;
    auto listeners = reg->service->ports(Side::B);
    std::vector<Target> next;
    for (const auto& l : listeners) {
      bool reused = false;
      for (auto& t : targets) {
        if (t.listener == l.port && t.map.size() != 0) {
          next.push_back(std::move(t));
          reused = true;
          break;
        }
      }
      if (reused) continue;
      auto path = reg->service->port_segment(l.node, l.port, "listener");
      auto fd = open_file(path, O_RDWR);
      if (!fd) continue;
      auto map = map_whole(fd->get(), path, sizeof(ListenerWord));
      if (!map) continue;
      auto* word = map->at<ListenerWord>(0);
      if (word->magic != kListenerMagic || word->listener != l.port) continue;
      next.push_back(Target{l.port, std::move(*map), word});
    }
    targets = std::move(next);
    seen_generation = gen;
  }
};

}  // namespace detail

const UniqueId& Notifier::id() const { return state_->reg->port; }

IpcResult<std::size_t> Notifier::notify(EventId event) {
  if (event.value >= 64) {
    return std::unexpected(
        IpcError{IpcErrorKind::InvalidArgument, fmt::format("event id {} not below 64", event.value)});
  }
  auto& st = *state_;
  std::lock_guard lock(st.mu);
  st.refresh();
  for (auto& t : st.targets) {
    t.word->pending.fetch_or(std::uint64_t{1} << event.value, std::memory_order_seq_cst);
    t.word->seq.fetch_add(1, std::memory_order_seq_cst);
    if (t.word->waiters.load(std::memory_order_seq_cst) != 0) detail::futex_wake_all(&t.word->seq);
  }
  return st.targets.size();
}

const UniqueId& Listener::id() const { return state_->reg->port; }

std::optional<EventId> Listener::try_wait_one() { return state_->take_one(); }

std::vector<EventId> Listener::try_wait_all() {
  std::uint64_t bits = state_->word->pending.exchange(0, std::memory_order_acq_rel);
  std::vector<EventId> out;
  while (bits != 0) {
    out.push_back(EventId{static_cast<std::uint32_t>(std::countr_zero(bits))});
    bits &= bits - 1;
  }
  return out;
}

std::optional<EventId> Listener::timed_wait_one(std::optional<std::chrono::nanoseconds> timeout) {
  WaitSet ws;
  (void)ws.attach(*this);
  auto ready = ws.wait(timeout);
  if (!ready || ready->empty()) return std::nullopt;
  return state_->take_one();
}

IpcResult<std::size_t> WaitSet::attach(const Listener& listener) {
  if (!listener.state_) {
    return std::unexpected(IpcError{IpcErrorKind::InvalidArgument, "empty listener"});
  }
  attached_.push_back(listener.state_);
  return attached_.size() - 1;
}

IpcResult<std::vector<std::size_t>> WaitSet::wait(std::optional<std::chrono::nanoseconds> timeout) {
  if (attached_.empty()) {
    return std::unexpected(IpcError{IpcErrorKind::InvalidArgument, "wait set has no attachment"});
  }
  auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                          : std::chrono::steady_clock::time_point::max();
  std::vector<std::atomic<std::uint32_t>*> words;
  for (auto& l : attached_) words.push_back(&l->word->seq);
  std::vector<std::uint32_t> seen(words.size());
  auto ready = [&] {
    std::vector<std::size_t> out;
    for (size_t i = 0; i < attached_.size(); ++i) {
      if (attached_[i]->word->pending.load(std::memory_order_seq_cst) != 0) out.push_back(i);
    }
    return out;
  };
  for (;;) {
    for (size_t i = 0; i < words.size(); ++i) seen[i] = words[i]->load(std::memory_order_seq_cst);
    if (auto r = ready(); !r.empty()) return r;
    std::optional<std::chrono::nanoseconds> left;
    if (timeout) {
      left = deadline - std::chrono::steady_clock::now();
      if (*left <= std::chrono::nanoseconds(0)) return std::vector<std::size_t>();
    }
    for (auto& l : attached_) l->word->waiters.fetch_add(1, std::memory_order_seq_cst);
    // A notification between the snapshot and the sleep changed a word: the sleep returns at once.
    if (ready().empty()) detail::futex_wait_many(words, seen, left);
    for (auto& l : attached_) l->word->waiters.fetch_sub(1, std::memory_order_seq_cst);
  }
}

bool WaitSet::pending() const {
  return std::any_of(attached_.begin(), attached_.end(), [](const auto& l) {
    return l->word->pending.load(std::memory_order_acquire) != 0;
  });
}

const ServiceName& EventService::name() const { return state_->name(); }
const std::string& EventService::service_id() const { return state_->service_id(); }

EventSettings EventService::settings() const {
  const auto& l = state_->limits();
  return EventSettings{.max_notifiers = l.max_a, .max_listeners = l.max_b, .max_nodes = l.max_nodes};
}

IpcResult<Notifier> EventService::create_notifier() {
  auto reg = detail::PortRegistration::create(state_, detail::Side::A);
  if (!reg) return std::unexpected(reg.error());
  auto st = std::make_shared<detail::NotifierState>();
  st->reg = std::move(*reg);
  Notifier n;
  n.state_ = std::move(st);
  return n;
}

IpcResult<Listener> EventService::create_listener() {
  auto st = std::make_shared<detail::ListenerState>();
  UniqueId port = UniqueId::random();
  st->path = state_->port_segment(state_->node().id, port, "listener");
  auto seg = detail::create_mapped(st->path, sizeof(detail::ListenerWord));
  if (!seg) return std::unexpected(seg.error());
  st->map = std::move(seg->second);
  st->word = st->map.at<detail::ListenerWord>(0);
  st->word->magic = detail::kListenerMagic;
  st->word->listener = port;
  auto index = state_->register_port(detail::Side::B, port);
  if (!index) {
    (void)detail::remove_if_present(st->path);
    return std::unexpected(index.error());
  }
  st->reg = std::shared_ptr<detail::PortRegistration>(
      new detail::PortRegistration{state_, detail::Side::B, *index, port});
  Listener l;
  l.state_ = std::move(st);
  return l;
}

}  // namespace varnok_shm_ipc
