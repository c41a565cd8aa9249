#include "varnok_framework/etcd/client.h"

#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <boost/asio/this_coro.hpp>

#include <climits>

#include "varnok_framework/etcd/endpoint.h"
#include "varnok_framework/etcd/grpc_bridge.h"
#include "varnok_framework/etcd/proto/rpc.grpc.pb.h"
#include "varnok_framework/etcd/proto/v3lock.grpc.pb.h"
#include "varnok_framework/prefix_scan.h"

namespace varnok_framework::etcd {

namespace asio = boost::asio;
namespace pb = etcdserverpb;

class ClientCore {
 public:
  ~ClientCore() {
    kv.reset();
    watch.reset();
    lease.reset();
    lock.reset();
    channel.reset();
    driver->shutdown();
  }

  grpc::CompletionQueue* cq() const { return driver->cq(); }

  std::vector<std::string> endpoints;
  std::shared_ptr<detail::CqDriver> driver;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::KV::Stub> kv;
  std::unique_ptr<pb::Watch::Stub> watch;
  std::unique_ptr<pb::Lease::Stub> lease;
  std::unique_ptr<v3lockpb::Lock::Stub> lock;
};

namespace {

using WatchStream = detail::BidiStream<pb::WatchRequest, pb::WatchResponse>;
using KeepAliveStream = detail::BidiStream<pb::LeaseKeepAliveRequest, pb::LeaseKeepAliveResponse>;

const char* status_code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "CANCELLED";
    case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED: return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL: return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    default: return "UNKNOWN_CODE";
  }
}

EtcdError status_error(std::string_view method, const grpc::Status& status) {
  return EtcdError::rpc(static_cast<int>(status.error_code()),
                        fmt::format("etcd {} failed: {}: {}", method,
                                    status_code_name(status.error_code()), status.error_message()));
}

EtcdError cancelled_error(std::string_view method) {
  return EtcdError(EtcdErrorKind::Cancelled, fmt::format("etcd {} cancelled", method));
}

asio::awaitable<bool> cancel_requested() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Why a stream ended: its status when it can be finished now, else that it closed.
asio::awaitable<EtcdError> stream_end_error(detail::StreamBase& stream, std::string_view method) {
  if (co_await cancel_requested()) co_return cancelled_error(method);
  auto status = co_await stream.finish();
  if (status && !status->ok()) co_return status_error(method, *status);
  co_return EtcdError(EtcdErrorKind::StreamClosed, fmt::format("etcd {} stream closed", method));
}

// ---- protobuf <-> records

ResponseHeader from_pb(const pb::ResponseHeader& h) {
  return ResponseHeader{h.cluster_id(), h.member_id(), h.revision(), h.raft_term()};
}

KeyValue from_pb(pb::KeyValue&& kv) {
  return KeyValue{std::move(*kv.mutable_key()), std::move(*kv.mutable_value()),
                  kv.create_revision(), kv.mod_revision(), kv.version(), kv.lease()};
}

std::vector<KeyValue> from_pb(google::protobuf::RepeatedPtrField<pb::KeyValue>* kvs) {
  std::vector<KeyValue> out;
  out.reserve(kvs->size());
  for (auto& kv : *kvs) out.push_back(from_pb(std::move(kv)));
  return out;
}

RangeResponse from_pb(pb::RangeResponse&& r) {
  return RangeResponse{from_pb(r.header()), from_pb(r.mutable_kvs()), r.more(), r.count()};
}

PutResponse from_pb(pb::PutResponse&& r) {
  PutResponse out{from_pb(r.header()), std::nullopt};
  if (r.has_prev_kv()) out.prev_kv = from_pb(std::move(*r.mutable_prev_kv()));
  return out;
}

DeleteResponse from_pb(pb::DeleteRangeResponse&& r) {
  return DeleteResponse{from_pb(r.header()), r.deleted(), from_pb(r.mutable_prev_kvs())};
}

TxnResponse from_pb(pb::TxnResponse&& r) {
  TxnResponse out{from_pb(r.header()), r.succeeded(), {}};
  out.responses.reserve(r.responses_size());
  for (auto& op : *r.mutable_responses()) {
    switch (op.response_case()) {
      case pb::ResponseOp::kResponseRange:
        out.responses.emplace_back(from_pb(std::move(*op.mutable_response_range())));
        break;
      case pb::ResponseOp::kResponsePut:
        out.responses.emplace_back(from_pb(std::move(*op.mutable_response_put())));
        break;
      case pb::ResponseOp::kResponseDeleteRange:
        out.responses.emplace_back(from_pb(std::move(*op.mutable_response_delete_range())));
        break;
      case pb::ResponseOp::RESPONSE_NOT_SET:
        break;
    }
  }
  return out;
}

std::string range_end_of(const std::string& key, bool prefix, std::string&& range_end) {
  return prefix ? prefix_range_end(key) : std::move(range_end);
}

void to_pb(pb::RangeRequest& r, std::string&& key, RangeOptions&& o) {
  r.set_range_end(range_end_of(key, o.prefix, std::move(o.range_end)));
  r.set_key(std::move(key));
  r.set_limit(o.limit);
  r.set_revision(o.revision);
  r.set_keys_only(o.keys_only);
  r.set_count_only(o.count_only);
  r.set_serializable(o.serializable);
}

void to_pb(pb::PutRequest& r, std::string&& key, std::string&& value, const PutOptions& o) {
  r.set_key(std::move(key));
  r.set_value(std::move(value));
  r.set_lease(o.lease);
  r.set_prev_kv(o.prev_kv);
  r.set_ignore_value(o.ignore_value);
  r.set_ignore_lease(o.ignore_lease);
}

void to_pb(pb::DeleteRangeRequest& r, std::string&& key, DeleteOptions&& o) {
  r.set_range_end(range_end_of(key, o.prefix, std::move(o.range_end)));
  r.set_key(std::move(key));
  r.set_prev_kv(o.prev_kv);
}

void to_pb(pb::Compare& c, Compare&& in) {
  c.set_key(std::move(in.key));
  c.set_result(static_cast<pb::Compare::CompareResult>(in.op));
  switch (in.target) {
    case Compare::Target::Version:
      c.set_target(pb::Compare::VERSION);
      c.set_version(in.number);
      break;
    case Compare::Target::CreateRevision:
      c.set_target(pb::Compare::CREATE);
      c.set_create_revision(in.number);
      break;
    case Compare::Target::ModRevision:
      c.set_target(pb::Compare::MOD);
      c.set_mod_revision(in.number);
      break;
    case Compare::Target::Value:
      c.set_target(pb::Compare::VALUE);
      c.set_value(std::move(in.bytes));
      break;
    case Compare::Target::Lease:
      c.set_target(pb::Compare::LEASE);
      c.set_lease(in.number);
      break;
  }
}

void to_pb(pb::RequestOp& r, TxnOp&& op) {
  std::visit(
      [&r](auto&& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, TxnOp::Range>) {
          to_pb(*r.mutable_request_range(), std::move(o.key), std::move(o.options));
        } else if constexpr (std::is_same_v<T, TxnOp::Put>) {
          to_pb(*r.mutable_request_put(), std::move(o.key), std::move(o.value), o.options);
        } else {
          to_pb(*r.mutable_request_delete_range(), std::move(o.key), std::move(o.options));
        }
      },
      std::move(op.op));
}

void to_pb(google::protobuf::RepeatedPtrField<pb::RequestOp>* out, std::vector<TxnOp>&& ops) {
  out->Reserve(static_cast<int>(ops.size()));
  for (auto& op : ops) to_pb(*out->Add(), std::move(op));
}

WatchEvent from_pb(pb::Event&& e) {
  WatchEvent out;
  out.type = e.type() == pb::Event::DELETE ? WatchEvent::Type::Delete : WatchEvent::Type::Put;
  out.kv = from_pb(std::move(*e.mutable_kv()));
  if (e.has_prev_kv()) out.prev_kv = from_pb(std::move(*e.mutable_prev_kv()));
  return out;
}

// ---- calls

template <class Resp>
struct UnaryCall {
  std::shared_ptr<ClientCore> core;
  grpc::ClientContext ctx;
  Resp resp;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> reader;
};

template <class Stub, class Req, class Resp>
using PrepareFn = std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> (Stub::*)(
    grpc::ClientContext*, const Req&, grpc::CompletionQueue*);

// One unary call; the response is the protobuf message itself.
template <class Stub, class Req, class Resp>
asio::awaitable<Result<Resp>> unary(std::shared_ptr<ClientCore> core, Stub* stub,
                                    PrepareFn<Stub, Req, Resp> prepare, const char* method,
                                    Req req) {
  auto call = std::make_shared<UnaryCall<Resp>>();
  call->reader = (stub->*prepare)(&call->ctx, req, core->cq());
  call->reader->StartCall();
  call->core = std::move(core);
  co_await detail::await_tag(call, &call->ctx, [c = call.get()](void* tag) {
    c->reader->Finish(&c->resp, &c->status, tag);
  });
  if (!call->status.ok()) co_return std::unexpected(status_error(method, call->status));
  co_return std::move(call->resp);
}

asio::awaitable<Result<RangeResponse>> do_range(std::shared_ptr<ClientCore> core, std::string key,
                                                RangeOptions options) {
  pb::RangeRequest req;
  to_pb(req, std::move(key), std::move(options));
  auto* stub = core->kv.get();
  auto r = co_await unary(std::move(core), stub, &pb::KV::Stub::PrepareAsyncRange, "Range",
                          std::move(req));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return from_pb(std::move(*r));
}

asio::awaitable<Result<PutResponse>> do_put(std::shared_ptr<ClientCore> core, std::string key,
                                            std::string value, PutOptions options) {
  pb::PutRequest req;
  to_pb(req, std::move(key), std::move(value), options);
  auto* stub = core->kv.get();
  auto r =
      co_await unary(std::move(core), stub, &pb::KV::Stub::PrepareAsyncPut, "Put", std::move(req));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return from_pb(std::move(*r));
}

asio::awaitable<Result<DeleteResponse>> do_del(std::shared_ptr<ClientCore> core, std::string key,
                                               DeleteOptions options) {
  pb::DeleteRangeRequest req;
  to_pb(req, std::move(key), std::move(options));
  auto* stub = core->kv.get();
  auto r = co_await unary(std::move(core), stub, &pb::KV::Stub::PrepareAsyncDeleteRange,
                          "DeleteRange", std::move(req));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return from_pb(std::move(*r));
}

asio::awaitable<Result<TxnResponse>> do_txn(std::shared_ptr<ClientCore> core, TxnRequest request) {
  pb::TxnRequest req;
  req.mutable_compare()->Reserve(static_cast<int>(request.compare.size()));
  for (auto& c : request.compare) to_pb(*req.add_compare(), std::move(c));
  to_pb(req.mutable_success(), std::move(request.success));
  to_pb(req.mutable_failure(), std::move(request.failure));
  auto* stub = core->kv.get();
  auto r =
      co_await unary(std::move(core), stub, &pb::KV::Stub::PrepareAsyncTxn, "Txn", std::move(req));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return from_pb(std::move(*r));
}

asio::awaitable<Result<ResponseHeader>> do_compact(std::shared_ptr<ClientCore> core,
                                                   int64_t revision, bool physical) {
  pb::CompactionRequest req;
  req.set_revision(revision);
  req.set_physical(physical);
  auto* stub = core->kv.get();
  auto r = co_await unary(std::move(core), stub, &pb::KV::Stub::PrepareAsyncCompact, "Compact",
                          std::move(req));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return from_pb(r->header());
}

asio::awaitable<Result<LeaseGrantResponse>> do_lease_grant(std::shared_ptr<ClientCore> core,
                                                           int64_t ttl, int64_t id) {
  pb::LeaseGrantRequest req;
  req.set_ttl(ttl);
  req.set_id(id);
  auto* stub = core->lease.get();
  auto r = co_await unary(std::move(core), stub, &pb::Lease::Stub::PrepareAsyncLeaseGrant,
                          "LeaseGrant", std::move(req));
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (!r->error().empty()) {
    co_return std::unexpected(EtcdError::rpc(static_cast<int>(grpc::StatusCode::UNKNOWN),
                                             "etcd LeaseGrant failed: " + r->error()));
  }
  co_return LeaseGrantResponse{from_pb(r->header()), r->id(), r->ttl()};
}

asio::awaitable<Result<ResponseHeader>> do_lease_revoke(std::shared_ptr<ClientCore> core,
                                                        int64_t id) {
  pb::LeaseRevokeRequest req;
  req.set_id(id);
  auto* stub = core->lease.get();
  auto r = co_await unary(std::move(core), stub, &pb::Lease::Stub::PrepareAsyncLeaseRevoke,
                          "LeaseRevoke", std::move(req));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return from_pb(r->header());
}

asio::awaitable<Result<LeaseTimeToLiveResponse>> do_lease_ttl(std::shared_ptr<ClientCore> core,
                                                              int64_t id, bool keys) {
  pb::LeaseTimeToLiveRequest req;
  req.set_id(id);
  req.set_keys(keys);
  auto* stub = core->lease.get();
  auto r = co_await unary(std::move(core), stub, &pb::Lease::Stub::PrepareAsyncLeaseTimeToLive,
                          "LeaseTimeToLive", std::move(req));
  if (!r) co_return std::unexpected(std::move(r.error()));
  LeaseTimeToLiveResponse out{from_pb(r->header()), r->id(), r->ttl(), r->grantedttl(), {}};
  out.keys.reserve(r->keys_size());
  for (auto& k : *r->mutable_keys()) out.keys.push_back(std::move(k));
  co_return out;
}

asio::awaitable<Result<std::vector<int64_t>>> do_lease_leases(std::shared_ptr<ClientCore> core) {
  auto* stub = core->lease.get();
  auto r = co_await unary(std::move(core), stub, &pb::Lease::Stub::PrepareAsyncLeaseLeases,
                          "LeaseLeases", pb::LeaseLeasesRequest());
  if (!r) co_return std::unexpected(std::move(r.error()));
  std::vector<int64_t> ids;
  ids.reserve(r->leases_size());
  for (const auto& l : r->leases()) ids.push_back(l.id());
  co_return ids;
}

asio::awaitable<Result<LockResponse>> do_lock(std::shared_ptr<ClientCore> core, std::string name,
                                              int64_t lease) {
  v3lockpb::LockRequest req;
  req.set_name(std::move(name));
  req.set_lease(lease);
  auto* stub = core->lock.get();
  auto r = co_await unary(std::move(core), stub, &v3lockpb::Lock::Stub::PrepareAsyncLock, "Lock",
                          std::move(req));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return LockResponse{from_pb(r->header()), std::move(*r->mutable_key())};
}

asio::awaitable<Result<ResponseHeader>> do_unlock(std::shared_ptr<ClientCore> core,
                                                  std::string key) {
  v3lockpb::UnlockRequest req;
  req.set_key(std::move(key));
  auto* stub = core->lock.get();
  auto r = co_await unary(std::move(core), stub, &v3lockpb::Lock::Stub::PrepareAsyncUnlock,
                          "Unlock", std::move(req));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return from_pb(r->header());
}

// Opens a bidirectional stream; the stream keeps the client's completion queue alive.
template <class Stream, class Stub, class Prepare>
asio::awaitable<std::shared_ptr<Stream>> open_stream(std::shared_ptr<ClientCore> core, Stub* stub,
                                                     Prepare prepare, bool& ok) {
  auto stream = std::make_shared<Stream>();
  grpc::CompletionQueue* cq = core->cq();
  stream->owner = std::move(core);
  ok = co_await stream->start(
      [stub, prepare, cq](grpc::ClientContext* ctx) { return (stub->*prepare)(ctx, cq); });
  co_return stream;
}

asio::awaitable<Result<Watcher>> do_watch(std::shared_ptr<ClientCore> core, std::string key,
                                          WatchOptions options) {
  bool ok = false;
  auto* stub = core->watch.get();
  auto stream = co_await open_stream<detail::BidiStream<pb::WatchRequest, pb::WatchResponse>>(
      std::move(core), stub, &pb::Watch::Stub::PrepareAsyncWatch, ok);
  auto* raw = static_cast<WatchStream*>(stream.get());
  auto fail = [&](EtcdError e) {
    raw->close();
    return std::unexpected(std::move(e));
  };
  if (!ok) co_return fail(co_await stream_end_error(*raw, "Watch"));

  pb::WatchRequest req;
  auto* create = req.mutable_create_request();
  create->set_range_end(range_end_of(key, options.prefix, std::move(options.range_end)));
  create->set_key(std::move(key));
  create->set_start_revision(options.start_revision);
  create->set_prev_kv(options.prev_kv);
  create->set_progress_notify(options.progress_notify);
  if (options.no_put) create->add_filters(pb::WatchCreateRequest::NOPUT);
  if (options.no_delete) create->add_filters(pb::WatchCreateRequest::NODELETE);
  if (!co_await raw->write(req)) co_return fail(co_await stream_end_error(*raw, "Watch"));

  auto created = co_await raw->read();
  if (!created) co_return fail(co_await stream_end_error(*raw, "Watch"));
  if (created->canceled() || !created->created()) {
    co_return fail(EtcdError(EtcdErrorKind::WatchCanceled,
                             fmt::format("etcd Watch refused: {}", created->cancel_reason())));
  }
  // The stream types differ only in their messages; Watcher sees the shared base.
  co_return Watcher(std::static_pointer_cast<detail::StreamBase>(std::move(stream)),
                    created->watch_id());
}

asio::awaitable<Result<LeaseKeepAliveStream>> do_lease_keep_alive(std::shared_ptr<ClientCore> core,
                                                                  int64_t id) {
  bool ok = false;
  auto* stub = core->lease.get();
  auto stream = co_await open_stream<KeepAliveStream>(
      std::move(core), stub, &pb::Lease::Stub::PrepareAsyncLeaseKeepAlive, ok);
  if (!ok) {
    auto e = co_await stream_end_error(*stream, "LeaseKeepAlive");
    stream->close();
    co_return std::unexpected(std::move(e));
  }
  co_return LeaseKeepAliveStream(std::static_pointer_cast<detail::StreamBase>(std::move(stream)), id);
}

}  // namespace

// ---- records

std::string prefix_range_end(std::string_view prefix) {
  return prefix_scan::prefix_scan_range_end_exclusive(prefix).value_or(std::string(1, '\0'));
}

Compare Compare::version(std::string key, Op op, int64_t version) {
  return Compare{std::move(key), Target::Version, op, version, {}};
}
Compare Compare::create_revision(std::string key, Op op, int64_t revision) {
  return Compare{std::move(key), Target::CreateRevision, op, revision, {}};
}
Compare Compare::mod_revision(std::string key, Op op, int64_t revision) {
  return Compare{std::move(key), Target::ModRevision, op, revision, {}};
}
Compare Compare::value(std::string key, Op op, std::string value) {
  return Compare{std::move(key), Target::Value, op, 0, std::move(value)};
}
Compare Compare::lease(std::string key, Op op, int64_t lease) {
  return Compare{std::move(key), Target::Lease, op, lease, {}};
}

TxnOp TxnOp::range(std::string key, RangeOptions options) {
  return TxnOp{Range{std::move(key), std::move(options)}};
}
TxnOp TxnOp::put(std::string key, std::string value, PutOptions options) {
  return TxnOp{Put{std::move(key), std::move(value), options}};
}
TxnOp TxnOp::del(std::string key, DeleteOptions options) {
  return TxnOp{Delete{std::move(key), std::move(options)}};
}

// ---- Client

Result<Client> Client::connect(std::span<const std::string> endpoints) {
  auto target = channel_target(endpoints);
  if (!target) return std::unexpected(std::move(target.error()));
  grpc::ChannelArguments args;
  // Every client gets its own connections, so dropping a broken client and connecting again
  // really opens new ones.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Pings while calls are open find a half-open connection. etcd refuses pings more often than
  // every 5 s and pings without open calls, so stay above the one and never send the other.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // A restarted member is found again within about a second, not after minutes of back-off.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1'000);
  // gRPC takes this as the least time one connection attempt (TCP and the HTTP/2 handshake) is
  // given, not as a pause: on a loaded host a handshake can take longer than the back-off, and
  // an attempt cut short fails the calls waiting for it.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 5'000);
  args.SetMaxReceiveMessageSize(INT_MAX);
  if (target->round_robin) args.SetLoadBalancingPolicyName("round_robin");

  auto core = std::make_shared<ClientCore>();
  core->endpoints.assign(endpoints.begin(), endpoints.end());
  core->channel =
      grpc::CreateCustomChannel(target->target, grpc::InsecureChannelCredentials(), args);
  core->kv = pb::KV::NewStub(core->channel);
  core->watch = pb::Watch::NewStub(core->channel);
  core->lease = pb::Lease::NewStub(core->channel);
  core->lock = v3lockpb::Lock::NewStub(core->channel);
  core->driver = detail::CqDriver::start();
  return Client(std::move(core));
}

const std::vector<std::string>& Client::endpoints() const { return core_->endpoints; }

AsyncResult<RangeResponse> Client::range(std::string key, RangeOptions options) const {
  return do_range(core_, std::move(key), std::move(options));
}
AsyncResult<PutResponse> Client::put(std::string key, std::string value, PutOptions options) const {
  return do_put(core_, std::move(key), std::move(value), options);
}
AsyncResult<DeleteResponse> Client::del(std::string key, DeleteOptions options) const {
  return do_del(core_, std::move(key), std::move(options));
}
AsyncResult<TxnResponse> Client::txn(TxnRequest request) const {
  return do_txn(core_, std::move(request));
}
AsyncResult<ResponseHeader> Client::compact(int64_t revision, bool physical) const {
  return do_compact(core_, revision, physical);
}
AsyncResult<LeaseGrantResponse> Client::lease_grant(int64_t ttl_seconds, int64_t id) const {
  return do_lease_grant(core_, ttl_seconds, id);
}
AsyncResult<ResponseHeader> Client::lease_revoke(int64_t id) const {
  return do_lease_revoke(core_, id);
}
AsyncResult<LeaseTimeToLiveResponse> Client::lease_time_to_live(int64_t id, bool keys) const {
  return do_lease_ttl(core_, id, keys);
}
AsyncResult<std::vector<int64_t>> Client::lease_leases() const { return do_lease_leases(core_); }
AsyncResult<LockResponse> Client::lock(std::string name, int64_t lease) const {
  return do_lock(core_, std::move(name), lease);
}
AsyncResult<ResponseHeader> Client::unlock(std::string key) const {
  return do_unlock(core_, std::move(key));
}
AsyncResult<Watcher> Client::watch(std::string key, WatchOptions options) const {
  return do_watch(core_, std::move(key), std::move(options));
}

AsyncResult<LeaseKeepAliveStream> Client::lease_keep_alive(int64_t id) const {
  return do_lease_keep_alive(core_, id);
}

// ---- streams

Watcher::Watcher(std::shared_ptr<detail::StreamBase> stream, int64_t watch_id)
    : stream_(std::move(stream)), watch_id_(watch_id) {}
Watcher::Watcher(Watcher&&) noexcept = default;
Watcher& Watcher::operator=(Watcher&& other) noexcept {
  if (this != &other) {
    if (stream_) stream_->close();
    stream_ = std::move(other.stream_);
    watch_id_ = other.watch_id_;
  }
  return *this;
}
Watcher::~Watcher() {
  if (stream_) stream_->close();
}

namespace {

asio::awaitable<Result<WatchResponse>> watch_next(std::shared_ptr<detail::StreamBase> base) {
  auto& stream = static_cast<WatchStream&>(*base);
  auto resp = co_await stream.read();
  if (!resp) co_return std::unexpected(co_await stream_end_error(stream, "Watch"));
  if (resp->canceled()) {
    // The watch is gone; nothing more will come on this stream.
    stream.close();
    if (resp->compact_revision() != 0) {
      co_return std::unexpected(EtcdError::compacted(resp->compact_revision()));
    }
    co_return std::unexpected(EtcdError(
        EtcdErrorKind::WatchCanceled,
        fmt::format("etcd watch canceled{}{}", resp->cancel_reason().empty() ? "" : ": ",
                    resp->cancel_reason())));
  }
  WatchResponse out{from_pb(resp->header()), resp->watch_id(), resp->created(), {}};
  out.events.reserve(resp->events_size());
  for (auto& e : *resp->mutable_events()) {
    if (e.has_kv()) out.events.push_back(from_pb(std::move(e)));
  }
  co_return out;
}

asio::awaitable<Result<void>> watch_send(std::shared_ptr<detail::StreamBase> base,
                                         pb::WatchRequest req) {
  auto& stream = static_cast<WatchStream&>(*base);
  if (co_await stream.write(req)) co_return Result<void>();
  // A read may be in flight, so the status is left to it.
  co_return std::unexpected(EtcdError(EtcdErrorKind::StreamClosed, "etcd Watch stream closed"));
}

asio::awaitable<Result<LeaseKeepAliveResponse>> keep_alive_once(
    std::shared_ptr<detail::StreamBase> base, int64_t id) {
  auto& stream = static_cast<KeepAliveStream&>(*base);
  pb::LeaseKeepAliveRequest req;
  req.set_id(id);
  if (!co_await stream.write(req)) {
    co_return std::unexpected(co_await stream_end_error(stream, "LeaseKeepAlive"));
  }
  auto resp = co_await stream.read();
  if (!resp) co_return std::unexpected(co_await stream_end_error(stream, "LeaseKeepAlive"));
  co_return LeaseKeepAliveResponse{from_pb(resp->header()), resp->id(), resp->ttl()};
}

}  // namespace

AsyncResult<WatchResponse> Watcher::next() { return watch_next(stream_); }

AsyncResult<void> Watcher::request_progress() {
  pb::WatchRequest req;
  req.mutable_progress_request();
  return watch_send(stream_, std::move(req));
}

AsyncResult<void> Watcher::cancel() {
  pb::WatchRequest req;
  req.mutable_cancel_request()->set_watch_id(watch_id_);
  return watch_send(stream_, std::move(req));
}

LeaseKeepAliveStream::LeaseKeepAliveStream(std::shared_ptr<detail::StreamBase> stream,
                                           int64_t lease_id)
    : stream_(std::move(stream)), lease_id_(lease_id) {}
LeaseKeepAliveStream::LeaseKeepAliveStream(LeaseKeepAliveStream&&) noexcept = default;
LeaseKeepAliveStream& LeaseKeepAliveStream::operator=(LeaseKeepAliveStream&& other) noexcept {
  if (this != &other) {
    if (stream_) stream_->close();
    stream_ = std::move(other.stream_);
    lease_id_ = other.lease_id_;
  }
  return *this;
}
LeaseKeepAliveStream::~LeaseKeepAliveStream() {
  if (stream_) stream_->close();
}

AsyncResult<LeaseKeepAliveResponse> LeaseKeepAliveStream::keep_alive() {
  return keep_alive_once(stream_, lease_id_);
}

}  // namespace varnok_framework::etcd
