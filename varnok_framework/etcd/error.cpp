#include "varnok_framework/etcd/error.h"

namespace varnok_framework::etcd {
namespace {

// gRPC status codes that say the connection, not the request, failed.
constexpr int kGrpcCancelled = 1;
constexpr int kGrpcDeadlineExceeded = 4;
constexpr int kGrpcUnavailable = 14;

}  // namespace

EtcdError EtcdError::rpc(int grpc_code, std::string message) {
  EtcdError e(grpc_code == kGrpcCancelled ? EtcdErrorKind::Cancelled : EtcdErrorKind::Rpc,
              std::move(message));
  e.grpc_code_ = grpc_code;
  return e;
}

EtcdError EtcdError::compacted(int64_t compact_revision) {
  EtcdError e(EtcdErrorKind::Compacted,
              fmt::format("required revision has been compacted (compact revision {})",
                          compact_revision));
  e.compact_revision_ = compact_revision;
  return e;
}

EtcdError EtcdError::with_cause(std::string message, EtcdError cause) {
  EtcdError e(EtcdErrorKind::Message, std::move(message));
  e.cause_ = std::make_shared<const EtcdError>(std::move(cause));
  return e;
}

const EtcdError& EtcdError::root_cause() const {
  const EtcdError* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

std::string EtcdError::chain() const {
  std::string out = message_;
  for (const EtcdError* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    out += ": ";
    out += c->message_;
  }
  return out;
}

bool EtcdError::is_reconnectable() const {
  const EtcdError& root = root_cause();
  switch (root.kind_) {
    case EtcdErrorKind::StreamClosed:
      return true;
    case EtcdErrorKind::Rpc:
      return root.grpc_code_ == kGrpcUnavailable || root.grpc_code_ == kGrpcDeadlineExceeded;
    default:
      return false;
  }
}

}  // namespace varnok_framework::etcd
