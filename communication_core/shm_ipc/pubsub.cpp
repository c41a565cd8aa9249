#include "communication_core/shm_ipc/pubsub.h"

#include "communication_core/shm_ipc/os_util.h"
#include "communication_core/shm_ipc/port_registration.h"
#include "varnok_util/log/log.h"

#include <fcntl.h>

#include <bit>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace varnok_shm_ipc {
namespace detail {
namespace {

constexpr std::uint64_t kSegMagic = 0x316275705f6b6e76ULL;  // "vnk_pub1"
constexpr std::uint32_t kSegVersion = 1;
constexpr std::uint32_t kLoanBit = 1u << 31;
constexpr std::uint64_t kPage = 4096;

std::uint64_t align_up(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

struct SegHeader {
  std::uint64_t magic;
  std::uint32_t version;
  std::uint32_t max_subscribers;
  std::uint32_t queue_capacity;
  std::uint32_t slot_count;
  std::uint64_t slot_size;
  std::uint64_t queue_stride;
  std::uint64_t queues_offset;
  std::uint64_t states_offset;
  std::uint64_t data_offset;
  std::uint64_t total_size;
  UniqueId publisher;
};

// One bounded queue from the publisher to one subscriber index. The publisher writes `tail`
// (under its mutex), the subscriber `head`.
struct alignas(64) QueueHeader {
  std::atomic<std::uint64_t> owner;  // token of the subscriber served, 0 for none
  alignas(64) std::atomic<std::uint64_t> tail;
  alignas(64) std::atomic<std::uint64_t> head;
  std::atomic<std::uint32_t> space_seq;
  std::atomic<std::uint32_t> space_waiters;
};

struct QueueEntry {
  std::uint32_t slot;
  std::uint32_t reserved;
  std::uint64_t len;
};

SegHeader plan_segment(std::uint32_t max_subs, std::uint32_t cap, std::uint32_t slots,
                       std::uint64_t slot_size) {
  SegHeader h{};
  h.magic = kSegMagic;
  h.version = kSegVersion;
  h.max_subscribers = max_subs;
  h.queue_capacity = cap;
  h.slot_count = slots;
  h.slot_size = align_up(slot_size == 0 ? 1 : slot_size, 64);
  h.queue_stride = align_up(sizeof(QueueHeader) + sizeof(QueueEntry) * cap, 64);
  h.queues_offset = align_up(sizeof(SegHeader), 64);
  h.states_offset = h.queues_offset + h.queue_stride * max_subs;
  h.data_offset = align_up(h.states_offset + sizeof(std::uint32_t) * slots, kPage);
  h.total_size = align_up(h.data_offset + h.slot_size * slots, kPage);
  return h;
}

struct Segment {
  Mapping map;
  SegHeader* h = nullptr;

  QueueHeader* queue(std::uint32_t i) const {
    return map.at<QueueHeader>(h->queues_offset + h->queue_stride * i);
  }
  QueueEntry* entries(std::uint32_t i) const {
    return reinterpret_cast<QueueEntry*>(reinterpret_cast<std::byte*>(queue(i)) +
                                         sizeof(QueueHeader));
  }
  std::atomic<std::uint32_t>* states() const {
    return map.at<std::atomic<std::uint32_t>>(h->states_offset);
  }
  std::byte* slot(std::uint32_t i) const { return map.data() + h->data_offset + h->slot_size * i; }

  // A foreign segment is checked before use: its header must describe exactly its size.
  bool consistent() const {
    if (h->magic != kSegMagic || h->version != kSegVersion || h->max_subscribers == 0 ||
        h->max_subscribers > 31 || h->queue_capacity == 0 || h->slot_count == 0) {
      return false;
    }
    SegHeader want = plan_segment(h->max_subscribers, h->queue_capacity, h->slot_count,
                                  h->slot_size);
    return want.slot_size == h->slot_size && want.total_size == h->total_size &&
           want.data_offset == h->data_offset && want.queue_stride == h->queue_stride &&
           h->total_size == map.size();
  }
};

std::uint64_t token_of(const UniqueId& id) { return id.lo | 1; }

}  // namespace

struct PublisherState {
  std::shared_ptr<PortRegistration> reg;
  PublisherSettings settings;
  std::filesystem::path path;
  Segment seg;
  std::atomic<std::uint32_t> loaned{0};
  std::mutex mu;
  std::uint64_t seen_generation = ~std::uint64_t{0};
  std::vector<std::uint32_t> connected;

  ~PublisherState() {
    reg.reset();  // subscribers see the departure first, then the file goes
    (void)remove_if_present(path);
  }

  // Matches the queues to the subscribers registered now. Caller holds `mu`. A queue whose
  // subscriber left is reset: that subscriber is gone (or dead) and holds no sample any more.
  void refresh() {
    std::uint64_t gen = reg->service->generation();
    if (gen == seen_generation) return;
    std::vector<std::uint64_t> want(seg.h->max_subscribers, 0);
    for (const auto& p : reg->service->ports(Side::B)) {
      if (p.index < want.size()) want[p.index] = token_of(p.port);
    }
    connected.clear();
    for (std::uint32_t i = 0; i < want.size(); ++i) {
      QueueHeader* q = seg.queue(i);
      if (q->owner.load(std::memory_order_acquire) != want[i]) {
        for (std::uint32_t s = 0; s < seg.h->slot_count; ++s) {
          seg.states()[s].fetch_and(~(1u << i), std::memory_order_acq_rel);
        }
        q->head.store(0, std::memory_order_relaxed);
        q->tail.store(0, std::memory_order_relaxed);
        q->owner.store(want[i], std::memory_order_release);
      }
      if (want[i] != 0) connected.push_back(i);
    }
    seen_generation = gen;
  }
};

struct SubscriberState;

struct Connection {
  std::shared_ptr<PortRegistration> reg;  // of the subscriber
  UniqueId publisher;
  Segment seg;
  bool departed = false;

  QueueHeader* queue() const { return seg.queue(reg->index); }
};

struct SubscriberState {
  std::shared_ptr<PortRegistration> reg;
  std::uint64_t token = 0;
  std::mutex mu;
  std::uint64_t seen_generation = ~std::uint64_t{0};
  std::vector<std::shared_ptr<Connection>> conns;
  size_t next = 0;

  void refresh() {
    std::uint64_t gen = reg->service->generation();
    if (gen == seen_generation) return;
    auto pubs = reg->service->ports(Side::A);
    for (auto& c : conns) {
      c->departed = true;
      for (const auto& p : pubs) {
        if (p.port == c->publisher) c->departed = false;
      }
    }
    for (const auto& p : pubs) {
      bool known = false;
      for (const auto& c : conns) known = known || c->publisher == p.port;
      if (known) continue;
      auto path = reg->service->port_segment(p.node, p.port, "publisher");
      auto fd = open_file(path, O_RDWR);
      if (!fd) continue;  // the publisher is being removed
      auto map = map_whole(fd->get(), path, sizeof(SegHeader));
      if (!map) continue;
      auto conn = std::make_shared<Connection>();
      conn->reg = reg;
      conn->publisher = p.port;
      conn->seg.map = std::move(*map);
      conn->seg.h = conn->seg.map.at<SegHeader>(0);
      if (!conn->seg.consistent() || conn->seg.h->publisher != p.port ||
          reg->index >= conn->seg.h->max_subscribers) {
        VARNOK_WARN("varnok_shm_ipc", "shm ipc: ignoring inconsistent publisher segment {}",
                    path.string());
        continue;
      }
      conns.push_back(std::move(conn));
    }
    seen_generation = gen;
  }
};

}  // namespace detail

using detail::QueueHeader;

// ---- SampleMut

SampleMut::SampleMut(std::shared_ptr<detail::PublisherState> pub, std::uint32_t slot,
                     std::size_t len)
    : pub_(std::move(pub)), slot_(slot), len_(len) {}

SampleMut::SampleMut(SampleMut&& o) noexcept
    : pub_(std::move(o.pub_)), slot_(o.slot_), len_(o.len_) {}

SampleMut& SampleMut::operator=(SampleMut&& o) noexcept {
  if (this != &o) {
    SampleMut dropped(std::move(*this));
    pub_ = std::move(o.pub_);
    slot_ = o.slot_;
    len_ = o.len_;
  }
  return *this;
}

SampleMut::~SampleMut() {
  if (!pub_) return;
  pub_->seg.states()[slot_].store(0, std::memory_order_release);
  pub_->loaned.fetch_sub(1, std::memory_order_acq_rel);
}

std::span<std::byte> SampleMut::payload() const { return {pub_->seg.slot(slot_), len_}; }

// ---- Publisher

const UniqueId& Publisher::id() const { return state_->reg->port; }

IpcResult<SampleMut> Publisher::loan_uninit(std::size_t len) {
  auto& st = *state_;
  if (len > st.settings.max_slice_len) {
    return std::unexpected(IpcError{IpcErrorKind::LoanTooLarge,
                                    fmt::format("loan of {} bytes exceeds the max slice length {}",
                                                len, st.settings.max_slice_len)});
  }
  if (st.loaned.fetch_add(1, std::memory_order_acq_rel) >= st.settings.max_loaned_samples) {
    st.loaned.fetch_sub(1, std::memory_order_acq_rel);
    return std::unexpected(IpcError{IpcErrorKind::ExceedsMaxLoans,
                                    fmt::format("{} samples are on loan already",
                                                st.settings.max_loaned_samples)});
  }
  // Lowest free slot first, so that few pages of the pool stay hot. A slot in use is passed over on
  // a plain read: a failed exchange would still take its line from the subscriber releasing it.
  for (std::uint32_t s = 0; s < st.seg.h->slot_count; ++s) {
    if (st.seg.states()[s].load(std::memory_order_relaxed) != 0) continue;
    std::uint32_t expected = 0;
    if (st.seg.states()[s].compare_exchange_strong(expected, detail::kLoanBit,
                                                   std::memory_order_acq_rel)) {
      return SampleMut(state_, s, len);
    }
  }
  st.loaned.fetch_sub(1, std::memory_order_acq_rel);
  return std::unexpected(IpcError{IpcErrorKind::OutOfSamples,
                                  "every sample of the publisher's pool is in use"});
}

IpcResult<std::size_t> Publisher::send(SampleMut sample) {
  auto& st = *state_;
  if (sample.pub_ != state_) {
    return std::unexpected(
        IpcError{IpcErrorKind::InvalidArgument, "sample was loaned from another publisher"});
  }
  std::lock_guard lock(st.mu);
  st.refresh();
  std::uint32_t bits = 0;
  for (std::uint32_t i : st.connected) {
    QueueHeader* q = st.seg.queue(i);
    std::uint64_t tail = q->tail.load(std::memory_order_relaxed);
    if (tail - q->head.load(std::memory_order_acquire) < st.seg.h->queue_capacity) bits |= 1u << i;
  }
  std::uint32_t slot = sample.slot_;
  // The subscriber bits go in before the entries become visible: a subscriber may release at once.
  st.seg.states()[slot].store(bits, std::memory_order_release);
  for (std::uint32_t i : st.connected) {
    if ((bits & (1u << i)) == 0) continue;
    QueueHeader* q = st.seg.queue(i);
    std::uint64_t tail = q->tail.load(std::memory_order_relaxed);
    st.seg.entries(i)[tail % st.seg.h->queue_capacity] = detail::QueueEntry{slot, 0, sample.len_};
    q->tail.store(tail + 1, std::memory_order_release);
  }
  sample.pub_.reset();
  st.loaned.fetch_sub(1, std::memory_order_acq_rel);
  return static_cast<std::size_t>(std::popcount(bits));
}

bool Publisher::wait_for_room(std::chrono::nanoseconds timeout) {
  auto& st = *state_;
  std::vector<std::uint32_t> connected;
  {
    std::lock_guard lock(st.mu);
    st.refresh();
    connected = st.connected;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint64_t cap = st.seg.h->queue_capacity;
  for (std::uint32_t i : connected) {
    QueueHeader* q = st.seg.queue(i);
    auto full = [&] {
      return q->tail.load(std::memory_order_seq_cst) - q->head.load(std::memory_order_seq_cst) >=
             cap;
    };
    while (full()) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) return false;
      q->space_waiters.fetch_add(1, std::memory_order_seq_cst);
      std::uint32_t seq = q->space_seq.load(std::memory_order_seq_cst);
      if (full()) detail::futex_wait(&q->space_seq, seq, left);
      q->space_waiters.fetch_sub(1, std::memory_order_seq_cst);
    }
  }
  return true;
}

std::size_t Publisher::connected_subscribers() {
  std::lock_guard lock(state_->mu);
  state_->refresh();
  return state_->connected.size();
}

// ---- Sample

Sample::Sample(std::shared_ptr<detail::Connection> conn, std::uint32_t slot, const std::byte* data,
               std::size_t len)
    : conn_(std::move(conn)), slot_(slot), data_(data), len_(len) {}

Sample::Sample(Sample&& o) noexcept
    : conn_(std::move(o.conn_)), slot_(o.slot_), data_(o.data_), len_(o.len_) {}

Sample& Sample::operator=(Sample&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    slot_ = o.slot_;
    data_ = o.data_;
    len_ = o.len_;
  }
  return *this;
}

Sample::~Sample() { release(); }

void Sample::release() {
  if (!conn_) return;
  conn_->seg.states()[slot_].fetch_and(~(1u << conn_->reg->index), std::memory_order_acq_rel);
  conn_.reset();
}

const UniqueId& Sample::origin() const { return conn_->publisher; }

// ---- Subscriber

const UniqueId& Subscriber::id() const { return state_->reg->port; }

std::size_t Subscriber::buffer_size() const {
  return state_->reg->service->limits().subscriber_buffer;
}

IpcResult<std::optional<Sample>> Subscriber::receive() {
  auto& st = *state_;
  std::lock_guard lock(st.mu);
  st.refresh();
  const std::uint32_t me = st.reg->index;
  // A publisher that left is dropped once everything it sent has been taken.
  std::erase_if(st.conns, [&](const std::shared_ptr<detail::Connection>& c) {
    QueueHeader* q = c->queue();
    return c->departed && (q->owner.load(std::memory_order_acquire) != st.token ||
                           q->head.load(std::memory_order_relaxed) ==
                               q->tail.load(std::memory_order_acquire));
  });
  for (size_t k = 0; k < st.conns.size(); ++k) {
    size_t at = (st.next + k) % st.conns.size();
    auto& conn = st.conns[at];
    QueueHeader* q = conn->queue();
    if (q->owner.load(std::memory_order_acquire) != st.token) continue;
    std::uint64_t head = q->head.load(std::memory_order_relaxed);
    if (head == q->tail.load(std::memory_order_acquire)) continue;
    detail::QueueEntry e = conn->seg.entries(me)[head % conn->seg.h->queue_capacity];
    q->head.store(head + 1, std::memory_order_seq_cst);
    if (q->space_waiters.load(std::memory_order_seq_cst) != 0) {
      q->space_seq.fetch_add(1, std::memory_order_seq_cst);
      detail::futex_wake_all(&q->space_seq);
    }
    st.next = at + 1;
    if (e.slot >= conn->seg.h->slot_count || e.len > conn->seg.h->slot_size) {
      return std::unexpected(IpcError{IpcErrorKind::Corrupted,
                                      fmt::format("publisher {} queued an invalid sample",
                                                  conn->publisher.to_hex())});
    }
    return std::optional<Sample>(Sample(conn, e.slot, conn->seg.slot(e.slot), e.len));
  }
  return std::optional<Sample>();
}

// ---- PubSubService

const ServiceName& PubSubService::name() const { return state_->name(); }
const std::string& PubSubService::service_id() const { return state_->service_id(); }

PubSubSettings PubSubService::settings() const {
  const auto& l = state_->limits();
  return PubSubSettings{.max_publishers = l.max_a,
                        .max_subscribers = l.max_b,
                        .max_nodes = l.max_nodes,
                        .subscriber_buffer_size = l.subscriber_buffer};
}

IpcResult<Publisher> PubSubService::create_publisher(const PublisherSettings& settings) {
  if (settings.max_loaned_samples == 0 || settings.max_slice_len == 0 ||
      settings.max_slice_len > (std::uint64_t{1} << 32)) {
    return std::unexpected(IpcError{IpcErrorKind::InvalidArgument,
                                    "publisher needs 1+ loans and a slice length of 1 B..4 GiB"});
  }
  const auto& l = state_->limits();
  std::uint64_t slots = std::uint64_t{settings.max_loaned_samples} +
                        std::uint64_t{l.max_b} * (l.subscriber_buffer + 2);
  if (slots >= detail::kLoanBit) {
    return std::unexpected(IpcError{IpcErrorKind::InvalidArgument, "sample pool too large"});
  }
  auto st = std::make_shared<detail::PublisherState>();
  st->settings = settings;
  UniqueId port = UniqueId::random();
  // The segment exists before the registration, so that subscribers always find it.
  detail::SegHeader plan = detail::plan_segment(l.max_b, l.subscriber_buffer,
                                                static_cast<std::uint32_t>(slots),
                                                settings.max_slice_len);
  plan.publisher = port;
  st->path = state_->port_segment(state_->node().id, port, "publisher");
  auto seg = detail::create_mapped(st->path, plan.total_size);
  if (!seg) return std::unexpected(seg.error());
  st->seg.map = std::move(seg->second);
  st->seg.h = st->seg.map.at<detail::SegHeader>(0);
  *st->seg.h = plan;
  auto id = state_->register_port(detail::Side::A, port);
  if (!id) {
    (void)detail::remove_if_present(st->path);
    return std::unexpected(id.error());
  }
  st->reg = std::shared_ptr<detail::PortRegistration>(
      new detail::PortRegistration{state_, detail::Side::A, *id, port});
  Publisher p;
  p.state_ = std::move(st);
  return p;
}

IpcResult<Subscriber> PubSubService::create_subscriber() {
  auto reg = detail::PortRegistration::create(state_, detail::Side::B);
  if (!reg) return std::unexpected(reg.error());
  auto st = std::make_shared<detail::SubscriberState>();
  st->token = detail::token_of((*reg)->port);
  st->reg = std::move(*reg);
  Subscriber s;
  s.state_ = std::move(st);
  return s;
}

}  // namespace varnok_shm_ipc
