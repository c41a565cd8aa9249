// Conversions of foreign errors into KvError.
#include <string_view>
#include <type_traits>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <fmt/format.h>

#include "varnok_davad_contract/membership/cluster_member.h"
#include "varnok_davad_contract/transfer_engine.h"
#include "varnok_kv/error/kv_error.h"
#include "varnok_util/vallocator/alloc_error.h"

namespace varnok_kv {

KvError KvError::from_message(std::string message) { return ApiError::Unknown{std::move(message)}; }

KvError KvError::from_alloc_error(const varnok_util::AllocError& e) {
  return ApiError::Allocator{fmt::format("{}", e)};
}

namespace {

template <class S>
struct named_like {
  template <class T>
  using fn = std::bool_constant<varnok_davad_contract::codec::record_name<T>() ==
                                varnok_davad_contract::codec::record_name<S>()>;
};

// The record of `Variant` that has the name of S, its fields set from S's fields of the same names.
template <class Variant, class S>
auto namesake_of(const S& source) {
  using Index = boost::mp11::mp_find_if_q<Variant, named_like<S>>;
  static_assert(Index::value < std::variant_size_v<Variant>, "no variant of the same name");
  using T = std::variant_alternative_t<Index::value, Variant>;
  using namespace boost::describe;
  T target{};
  boost::mp11::mp_for_each<describe_members<T, mod_public>>([&](auto to) {
    using To = decltype(to);
    boost::mp11::mp_for_each<describe_members<S, mod_public>>([&](auto from) {
      using From = decltype(from);
      if constexpr (std::string_view(To::name) == std::string_view(From::name)) target.*To::pointer = source.*From::pointer;
    });
  });
  return target;
}

}  // namespace

KvError KvError::from_transfer_engine_error(
    const varnok_davad_contract::transfer_engine::surface::TransferEngineError& e) {
  return std::visit([](const auto& v) -> KvError { return namesake_of<TransferEngineError::Variant>(v); }, e.value);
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
