#include "varnok_davad/tests/transfer_segment_node.h"

#include <cstring>

#include <fmt/format.h>

#include "varnok_davad/rpc.h"
#include "varnok_davad_closed_sdk_consumer/open_runtime_callback.h"

namespace varnok_davad_testing {

namespace consumer = varnok_davad_closed_sdk_consumer;
namespace p2p = varnok_davad::p2p;
namespace te = varnok_davad::transfer_engine;
namespace vf = varnok_framework;
using varnok_framework::Bytes;
using varnok_framework::Task;
using namespace std::chrono_literals;

namespace {

// The raw-memory RPC of these tests: a 16-byte head (address, length; little-endian) followed, for
// a write, by the bytes. A write is answered "ok", a read with the bytes, a refusal with "refused: ".
constexpr std::uint32_t kRawWrite = 3501;
constexpr std::uint32_t kRawWriteResp = 3502;
constexpr std::uint32_t kRawRead = 3503;
constexpr std::uint32_t kRawReadResp = 3504;
constexpr std::size_t kHead = 16;
constexpr std::string_view kRefused = "refused: ";

std::string head(std::uint64_t addr, std::uint64_t len) {
  std::string out(kHead, '\0');
  std::memcpy(out.data(), &addr, 8);
  std::memcpy(out.data() + 8, &len, 8);
  return out;
}

std::pair<std::uint64_t, std::uint64_t> read_head(std::string_view body) {
  std::uint64_t addr = 0;
  std::uint64_t len = 0;
  std::memcpy(&addr, body.data(), 8);
  std::memcpy(&len, body.data() + 8, 8);
  return {addr, len};
}

// A facade step run on the runtime; its error as text.
template <class T>
std::expected<T, std::string> engine_step(vf::Runtime& rt, Task<te::TransferEngineResult<T>> step) {
  auto out = rt.block_on(vf::timeout(30s, std::move(step)));
  if (!out) return std::unexpected(fmt::format("{}", out.error()));
  if (!*out) return std::unexpected(std::string("timed out"));
  if (!**out) return std::unexpected((**out).error().display());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(***out);
  }
}

}  // namespace

std::uint8_t segment_pattern(std::uint8_t seed, std::size_t index) {
  return static_cast<std::uint8_t>((index * 131 + seed * 7 + (index >> 8)) & 0xff);
}

struct TransferSegmentNode::State {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  std::shared_ptr<p2p::P2pModule> module;
  te::ClosedRuntimeHandles handles;
  std::atomic<int> live_leases{0};
  std::atomic<int> raw_writes_served{0};

  bool covers(std::uint64_t addr, std::uint64_t len) const {
    return addr >= base && addr - base <= size && len <= size - (addr - base);
  }
};

namespace {

using State = TransferSegmentNode::State;

// A hold on the whole segment, counted while alive.
struct LeaseCount {
  explicit LeaseCount(std::shared_ptr<State> s) : state(std::move(s)) { ++state->live_leases; }
  ~LeaseCount() { --state->live_leases; }
  std::shared_ptr<State> state;
};
struct SegmentLease {
  std::shared_ptr<LeaseCount> count;
};

// The host adapter: the segment is this process's memory, and the fallback is the raw-memory RPC.
struct SegmentAdapter {
  using Lease = SegmentLease;
  std::shared_ptr<State> state;

  bool supports_local_segment_transfer() { return true; }
  void register_p2p_transfer_rpc() {}  // the handlers are registered at start
  Task<std::expected<Lease, std::string>> ensure_local_segment_guard(std::uint64_t addr, std::optional<Lease> previous) {
    if (!state->covers(addr, 1)) co_return std::unexpected(fmt::format("{:#x} is outside the segment", addr));
    if (previous) co_return std::move(*previous);
    co_return SegmentLease{std::make_shared<LeaseCount>(state)};
  }
  Task<std::expected<void, std::string>> p2p_read_to_local(std::string peer, std::uint64_t src, std::uint64_t target,
                                                           std::uint64_t len, Lease) {
    if (!state->covers(target, len)) co_return std::unexpected(std::string("read target outside the segment"));
    // Named, not braced inside the co_await expression: g++ 12 destroys such a temporary twice.
    p2p::WireMessageBody request{Bytes::from_string(head(src, len)), {}};
    auto out = co_await state->module->call_raw_observed(peer, kRawRead, std::move(request), 15s,
                                                         cr::RpcTransportPolicy::ForceTransport);
    if (!out) co_return std::unexpected(fmt::format("{}", out.error()));
    const auto answer = out->body.as_string_view();
    if (answer.starts_with(kRefused) || answer.size() != len) co_return std::unexpected(std::string(answer));
    std::memcpy(reinterpret_cast<void*>(target), answer.data(), len);
    co_return std::expected<void, std::string>{};
  }
  Task<std::expected<void, std::string>> p2p_write_from_local(std::string peer, std::uint64_t src, std::uint64_t target,
                                                              std::uint64_t len, std::span<const std::byte>, Lease) {
    if (!state->covers(src, len)) co_return std::unexpected(std::string("write source outside the segment"));
    std::string body = head(target, len);
    body.append(reinterpret_cast<const char*>(src), len);
    p2p::WireMessageBody request{Bytes::from_string(std::move(body)), {}};
    auto out = co_await state->module->call_raw_observed(peer, kRawWrite, std::move(request), 15s,
                                                         cr::RpcTransportPolicy::ForceTransport);
    if (!out) co_return std::unexpected(fmt::format("{}", out.error()));
    if (out->body.as_string_view() != "ok") co_return std::unexpected(std::string(out->body.as_string_view()));
    co_return std::expected<void, std::string>{};
  }
  Task<std::expected<te::ClosedRuntimeHandles, std::string>> closed_sdk_runtime_handles() const {
    co_return state->handles;
  }
};
static_assert(te::ClientTransferEngineRuntime<SegmentAdapter>);

// Serves a peer's raw write or read of this segment.
Task<void> serve_raw(std::shared_ptr<State> state, p2p::rpc::Responser responder, std::uint32_t msg_id, Bytes request) {
  const auto body = request.as_string_view();
  std::string answer;
  if (body.size() < kHead) {
    answer = std::string(kRefused) + "short request";
  } else {
    const auto [addr, len] = read_head(body);
    const bool write = msg_id == kRawWrite;
    if (!state->covers(addr, len) || (write && body.size() - kHead != len)) {
      answer = fmt::format("{}{:#x}+{} is outside the segment", kRefused, addr, len);
    } else if (write) {
      std::memcpy(reinterpret_cast<void*>(addr), body.data() + kHead, len);
      state->raw_writes_served.fetch_add(1, std::memory_order_release);
      answer = "ok";
    } else {
      answer.assign(reinterpret_cast<const char*>(addr), len);
    }
  }
  const std::uint32_t resp = msg_id == kRawWrite ? kRawWriteResp : kRawReadResp;
  p2p::WireMessageBody reply{Bytes::from_string(std::move(answer)), {}};
  auto sent = co_await responder.send_resp_raw(std::move(reply), resp, cr::RpcTransportPolicy::ForceTransport);
  if (!sent) fmt::print(stderr, "raw-memory answer failed: {}\n", sent.error());
}

}  // namespace

std::expected<std::unique_ptr<TransferSegmentNode>, std::string> TransferSegmentNode::start(
    std::shared_ptr<vf::Runtime> runtime, DavadNode& node, std::size_t size, std::uint8_t seed) {
  std::unique_ptr<TransferSegmentNode> self(new TransferSegmentNode());
  self->runtime_ = std::move(runtime);
  auto& rt = *self->runtime_;
  self->memory_.resize(size);
  for (std::size_t i = 0; i < size; ++i) self->memory_[i] = segment_pattern(seed, i);
  self->state_ = std::make_shared<State>();
  self->state_->base = self->base();
  self->state_->size = size;
  self->state_->module = node.module();

  // The raw-memory RPC, one dispatch callback per request id.
  for (const std::uint32_t msg_id : {kRawWrite, kRawRead}) {
    auto handler = std::make_shared<consumer::HostDispatchHandler>(
        [rt = &rt, state = self->state_, module = node.module(), msg_id](const consumer::HostDispatchRequestRef& req,
                                                                         Bytes body) -> std::expected<void, p2p::P2pError> {
          const p2p::WireTransportLocalObserve observe{req.raw.frame_recv_done_ts_us, req.raw.dispatch_enqueued_ts_us,
                                                       req.raw.dispatch_started_ts_us, req.raw.complete_pending_call_ts_us};
          p2p::rpc::Responser responder(std::string(req.logical_source_peer_id), std::string(req.reply_next_hop),
                                        module->module_view(), req.raw.task_id, observe);
          rt->spawn(serve_raw(state, std::move(responder), msg_id, std::move(body)));
          return {};
        });
    std::uint64_t callback = 0;
    {
      auto guard = rt.enter();
      auto registered = consumer::register_host_dispatch_callback(handler);
      if (!registered) return std::unexpected("dispatch callback: " + registered.error().display());
      callback = *registered;
    }
    if (auto r = invoke_library(rt, cr::request::P2p{node.p2p_handle(), cr::p2p_call::RegistDispatchRaw{msg_id, callback}}); !r) {
      return std::unexpected("RegistDispatchRaw: " + r.error());
    }
  }
  for (const std::uint32_t resp : {kRawWriteResp, kRawReadResp}) {
    auto registered = rt.block_on(node.module()->ensure_rpc_response_msg_id_registered_runtime(resp));
    if (!registered || !*registered) return std::unexpected(fmt::format("response id {} refused", resp));
  }

  // The engine: P2P only, started with this process's open-runtime callback, given the segment.
  self->state_->handles = {node.cluster_handle(), node.p2p_handle()};
  cr::ClientTransferEngineNewArg arg;
  arg.instance_name = "transfer-test";
  arg.transfer_engine = cr::TransferEngineType::P2p;
  self->engine_ = std::make_unique<te::ClientTransferEngineCore>(std::move(arg));
  const SegmentAdapter adapter{self->state_};
  if (auto r = engine_step(rt, self->engine_->init2_for_init_dag(adapter)); !r) return std::unexpected("init2: " + r.error());
  if (auto r = engine_step(rt, self->engine_->register_local_memory(adapter, self->base(), size)); !r) {
    return std::unexpected("register_local_memory: " + r.error());
  }
  return self;
}

int TransferSegmentNode::live_leases() const { return state_->live_leases.load(); }
int TransferSegmentNode::raw_writes_served() const {
  return state_->raw_writes_served.load(std::memory_order_acquire);
}

std::expected<cr::TransferBreakdown, std::string> TransferSegmentNode::transfer(std::optional<std::string> peer,
                                                                                 bool peer_is_source, std::uint64_t src_addr,
                                                                                 std::uint64_t target_addr,
                                                                                 std::uint64_t len) {
  return engine_step(*runtime_, engine_->transfer_data_no_copy(SegmentAdapter{state_}, std::move(peer), src_addr,
                                                               target_addr, len, peer_is_source, false));
}

std::expected<void, std::string> TransferSegmentNode::stop() {
  stopped_ = true;
  const te::LocalSegment segment{cr::local_memory_kind::Host{}, base(), memory_.size()};
  if (auto r = engine_step(*runtime_, engine_->unregister_local_segment(segment)); !r) {
    return std::unexpected("unregister_local_segment: " + r.error());
  }
  const auto handle = engine_->closed_runtime_handle();
  runtime_->block_on(engine_->close()).value();
  if (handle && invoke_library(*runtime_, cr::request::Drop{*handle})) {
    return std::unexpected(std::string("transfer engine still registered"));
  }
  return {};
}

TransferSegmentNode::~TransferSegmentNode() {
  if (!stopped_ && engine_) runtime_->block_on(engine_->close());
}

}  // namespace varnok_davad_testing
