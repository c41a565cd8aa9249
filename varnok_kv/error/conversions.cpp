// Conversions of foreign errors into KvError.
#include <fmt/format.h>

#include "varnok_davad_contract/membership/cluster_member.h"
#include "varnok_kv/error/kv_error.h"
#include "varnok_util/vallocator/alloc_error.h"

namespace varnok_kv {

KvError KvError::from_message(std::string message) { return ApiError::Unknown{std::move(message)}; }

KvError KvError::from_alloc_error(const varnok_util::AllocError& e) {
  return ApiError::Allocator{fmt::format("{}", e)};
}

KvError KvError::from_cluster_error(const varnok_davad_contract::ClusterError& e) {
  using Kind = varnok_davad_contract::ClusterError::Kind;
  const auto transport = [](std::string detail) -> KvError {
    return ApiError::TransportError{TransportKind::Grpc, TransportUser::Etcd, std::move(detail)};
  };
  switch (e.kind) {
    case Kind::EtcdConnection:
      return transport(fmt::format("cluster_manager etcd connect failed: endpoints={}, error={}",
                                   varnok_davad_contract::debug_string_list(e.endpoints), e.message));
    case Kind::LeaseCreation:
      return transport(fmt::format("cluster_manager etcd lease create failed: endpoints={}, error={}",
                                   varnok_davad_contract::debug_string_list(e.endpoints), e.message));
    case Kind::MemberRegistration:
      return transport("cluster_manager etcd member registration failed: " + e.message);
    case Kind::MemberDeletion:
      return transport("cluster_manager etcd member deletion failed: " + e.message);
    case Kind::MemberSync:
      return transport("cluster_manager etcd member sync failed: " + e.message);
    case Kind::LeaseRevocation:
      return transport("cluster_manager etcd lease revoke failed: " + e.message);
    case Kind::Serialization:
    case Kind::EventCallbackNotSet:
    case Kind::InvalidConfiguration:
    case Kind::OperationFailed:
    case Kind::Network:
    case Kind::Unreachable:
    case Kind::Unknown:
      break;
  }
  return ApiError::Unknown{"cluster_manager error: " + e.to_string()};
}

}  // namespace varnok_kv
