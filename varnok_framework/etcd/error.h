// EtcdError: the error value of the etcd client and of everything built on it (client pool,
// cluster lease, id allocator, prefix watch). A kind, a message, the gRPC status code when the
// server or the channel answered with one, and an optional chain of causes.
//
// `fmt::format("{}", e)` shows the message alone; `"{:#}"` (or `chain()`) shows the message
// followed by every cause: "failed to get key k: Range: UNAVAILABLE: connection refused".
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>

namespace varnok_framework::etcd {

enum class EtcdErrorKind : uint8_t {
  Message,          // context added by a caller; the cause tells what failed underneath
  InvalidArgument,  // refused before anything was sent (endpoint list, arguments, misuse)
  Rpc,              // a call failed with a gRPC status (`grpc_code()`)
  Cancelled,        // the awaiting operation was cancelled
  StreamClosed,     // a stream ended without an error status; a new one must be started
  Compacted,        // a watch start revision is compacted (`compact_revision()`)
  WatchCanceled,    // the server canceled a watch (the message holds its reason)
  Decode,           // a stored value is not what the reader expects (UTF-8, integer)
};

class EtcdError {
 public:
  EtcdError(EtcdErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static EtcdError rpc(int grpc_code, std::string message);
  static EtcdError compacted(int64_t compact_revision);
  // `message` with `cause` attached underneath; the result's kind is Message.
  static EtcdError with_cause(std::string message, EtcdError cause);

  EtcdErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  int grpc_code() const { return grpc_code_; }  // 0 unless kind is Rpc
  int64_t compact_revision() const { return compact_revision_; }
  const EtcdError* cause() const { return cause_.get(); }
  // The innermost cause (this error when it has none): the failure underneath every context.
  const EtcdError& root_cause() const;

  // The message followed by every cause, joined by ": ".
  std::string chain() const;
  // True when the failure lies in the connection (unavailable, deadline, stream closed), so a
  // fresh connection may succeed where this one failed.
  bool is_reconnectable() const;

 private:
  EtcdErrorKind kind_;
  int grpc_code_ = 0;
  int64_t compact_revision_ = 0;
  std::string message_;
  std::shared_ptr<const EtcdError> cause_;
};

}  // namespace varnok_framework::etcd

template <>
struct fmt::formatter<varnok_framework::etcd::EtcdError> {
  bool chain = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      chain = true;
      ++it;
    }
    return it;
  }
  auto format(const varnok_framework::etcd::EtcdError& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", chain ? e.chain() : e.message());
  }
};
