// The etcd v3 client over gRPC, co_await-able on any Asio executor.
//
//   auto client = etcd::Client::connect({"127.0.0.1:2379"});      // sends nothing yet
//   auto put = co_await client->put("k", "v");
//   auto got = co_await client->range("k");
//
// Every call completes on the executor of the awaiting coroutine. Cancelling the awaiting
// operation (an `||` race, a time limit, aborting the task) cancels the gRPC call; the call then
// fails with EtcdErrorKind::Cancelled. Copies of a Client share one connection set (one gRPC
// channel, load-balanced over the endpoints, with HTTP/2 keep-alive pings while calls are open)
// and one completion thread; the last copy closes them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "varnok_framework/etcd/error.h"
#include "varnok_framework/etcd/types.h"

namespace varnok_framework::etcd {

template <class T>
using Result = std::expected<T, EtcdError>;
template <class T>
using AsyncResult = boost::asio::awaitable<Result<T>>;

class ClientCore;
namespace detail {
class StreamBase;
}

// An open watch. Dropping it cancels the watch and closes its stream.
class Watcher {
 public:
  Watcher(Watcher&&) noexcept;
  Watcher& operator=(Watcher&&) noexcept;
  ~Watcher();

  int64_t watch_id() const { return watch_id_; }

  // The next response: events, or none for a progress notification. Once the watch has ended it
  // fails: Compacted (the start revision is compacted), WatchCanceled (the server or `cancel`
  // ended it), or Rpc / StreamClosed when the stream broke. Cancelling this wait ends the watch.
  AsyncResult<WatchResponse> next();
  // Asks for a progress notification: a response without events carrying the current revision.
  AsyncResult<void> request_progress();
  // Asks the server to cancel the watch; `next` then reports WatchCanceled.
  AsyncResult<void> cancel();

  // Made by Client::watch.
  Watcher(std::shared_ptr<detail::StreamBase> stream, int64_t watch_id);

 private:
  std::shared_ptr<detail::StreamBase> stream_;
  int64_t watch_id_ = 0;
};

// An open keep-alive stream of one lease. Dropping it closes the stream (the lease then lapses
// after its TTL unless kept alive elsewhere).
class LeaseKeepAliveStream {
 public:
  LeaseKeepAliveStream(LeaseKeepAliveStream&&) noexcept;
  LeaseKeepAliveStream& operator=(LeaseKeepAliveStream&&) noexcept;
  ~LeaseKeepAliveStream();

  int64_t lease_id() const { return lease_id_; }
  // Renews the lease once and returns the server's answer (ttl <= 0: the lease is gone). One call
  // at a time; cancelling it closes the stream.
  AsyncResult<LeaseKeepAliveResponse> keep_alive();

  // Made by Client::lease_keep_alive.
  LeaseKeepAliveStream(std::shared_ptr<detail::StreamBase> stream, int64_t lease_id);

 private:
  std::shared_ptr<detail::StreamBase> stream_;
  int64_t lease_id_ = 0;
};

class Client {
 public:
  // Builds the channel; no request is sent, so this succeeds without a server. Endpoints are
  // "host:port" or "http://host:port"; an empty list, an "https://" endpoint (connections are
  // plain text) or a malformed address fails with InvalidArgument.
  static Result<Client> connect(std::span<const std::string> endpoints);
  static Result<Client> connect(std::initializer_list<std::string> endpoints) {
    return connect(std::span<const std::string>(endpoints.begin(), endpoints.size()));
  }

  const std::vector<std::string>& endpoints() const;
  // True when both handles share one connection set.
  bool same_connection(const Client& other) const { return core_ == other.core_; }

  AsyncResult<RangeResponse> range(std::string key, RangeOptions options = {}) const;
  AsyncResult<PutResponse> put(std::string key, std::string value, PutOptions options = {}) const;
  AsyncResult<DeleteResponse> del(std::string key, DeleteOptions options = {}) const;
  AsyncResult<TxnResponse> txn(TxnRequest request) const;
  // Compacts the history up to `revision`; physical waits until the space is reclaimed.
  AsyncResult<ResponseHeader> compact(int64_t revision, bool physical = false) const;

  AsyncResult<LeaseGrantResponse> lease_grant(int64_t ttl_seconds, int64_t id = 0) const;
  AsyncResult<ResponseHeader> lease_revoke(int64_t id) const;
  AsyncResult<LeaseTimeToLiveResponse> lease_time_to_live(int64_t id, bool keys = false) const;
  AsyncResult<std::vector<int64_t>> lease_leases() const;
  AsyncResult<LeaseKeepAliveStream> lease_keep_alive(int64_t id) const;

  // Opens a watch and waits for the server to confirm it.
  AsyncResult<Watcher> watch(std::string key, WatchOptions options = {}) const;

  // Takes the named lock, waiting while another holder has it; `lease` bounds the holding.
  AsyncResult<LockResponse> lock(std::string name, int64_t lease) const;
  AsyncResult<ResponseHeader> unlock(std::string key) const;

 private:
  explicit Client(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
  std::shared_ptr<ClientCore> core_;
};

}  // namespace varnok_framework::etcd
