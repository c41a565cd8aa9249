// KvError: the error of every KV operation, a closed union of ten families. Across a process
// boundary it travels as a signed 32-bit code (0 is success; the code alone names family and
// variant) plus the family value's JSON detail, and is rebuilt on the other side by `from_json`,
// which never fails: whatever it cannot rebuild becomes UnreachableError::RpcDecodeError with the
// received code and text.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/core.h>

#include "varnok_framework/display.h"
#include "varnok_kv/error/families.h"

namespace varnok_davad_contract {
struct ClusterError;
namespace transfer_engine::surface {
struct TransferEngineError;
}
}  // namespace varnok_davad_contract
namespace varnok_util {
struct AllocError;
}

namespace varnok_kv {

using varnok_davad_contract::p2p::P2pError;

// The families in declaration order: variant name, family type, display tag.
#define VARNOK_KV_ERROR_FAMILIES(X)                                   \
  X(Config, ConfigError, "CONFIG")                                     \
  X(Api, ApiError, "API")                                              \
  X(P2p, P2pError, "P2P")                                              \
  X(SharedMem, SharedMemError, "SHARED_MEM")                           \
  X(Unreachable, UnreachableError, "UNREACHABLE")                      \
  X(ClusterManagerExt, ClusterManagerExtError, "CLUSTER_MANAGER_EXT") \
  X(Metric, MetricError, "METRIC")                                     \
  X(LeaseMgr, LeaseMgrError, "LEASE_MGR")                              \
  X(TransferEngine, TransferEngineError, "TRANSFER_ENGINE")            \
  X(P2pTransfer, P2pTransferError, "P2P_TRANSFER")

struct KvError {
#define VARNOK_KV_ERROR_FAMILY_TYPE(Name, Type, Tag) , Type
  using Variant = boost::mp11::mp_rename<
      boost::mp11::mp_pop_front<boost::mp11::mp_list<void VARNOK_KV_ERROR_FAMILIES(VARNOK_KV_ERROR_FAMILY_TYPE)>>,
      std::variant>;
#undef VARNOK_KV_ERROR_FAMILY_TYPE

  Variant value;

  // From a family value, or from one variant record of a family (KvError{ApiError::KeyNotFound{k}}).
  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, KvError>) && std::is_constructible_v<Variant, V&&>
  KvError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  // The catch-all of internal steps: ApiError::Unknown with the message as detail (code 103).
  static KvError from_message(std::string message);
  // ApiError::Allocator with the allocator error's display text as detail (code 102).
  static KvError from_alloc_error(const varnok_util::AllocError& e);
  // The etcd failures (connection, lease creation, member registration, deletion and sync, lease
  // revocation) become ApiError::TransportError (code 121), the others ApiError::Unknown.
  static KvError from_cluster_error(const varnok_davad_contract::ClusterError& e);
  // The transfer engine's error becomes the TransferEngineError variant of the same name, with the
  // same field values (matched by name: the two families order their variants differently).
  static KvError from_transfer_engine_error(const varnok_davad_contract::transfer_engine::surface::TransferEngineError& e);

  // Rebuilds the error that `code` and `json` describe; never fails (see the top of this file).
  static KvError from_json(std::int32_t code, std::string_view json);

  std::int32_t code() const noexcept;
  // The family value's JSON detail.
  std::string to_json() const;
  // "Config", "Api", ...
  std::string_view variant_name() const noexcept;
  // "CONFIG", "API", ...
  std::string_view display_tag() const noexcept;
  // "<TAG>(code=<code>): <JSON detail>".
  std::string display() const;
  // "<Family>(<family debug form>)", e.g. Config(InvalidPort { port: 0 }).
  std::string debug() const;

  template <class F>
  const F* get_if() const noexcept {
    return std::get_if<F>(&value);
  }

  bool operator==(const KvError&) const = default;
};

// The result of an answer code and its detail: success for code 0 (the text is not read),
// otherwise the error `KvError::from_json` rebuilds.
std::expected<void, KvError> try_from_code(std::int32_t code, std::string json);

// A KV response that can fail carries the error's `code` (0 on success) and its JSON detail
// `error_json` besides its payload fields.
template <class Resp>
concept FallibleResponse = std::default_initializable<Resp> && requires(Resp& r) {
  { r.code } -> std::convertible_to<std::int32_t>;
  { r.error_json } -> std::convertible_to<std::string_view>;
};

// The failed response for `e`: its code and detail, every other field at its default.
template <FallibleResponse Resp>
Resp from_error(const KvError& e) {
  Resp resp{};
  resp.code = e.code();
  resp.error_json = e.to_json();
  return resp;
}

// The response itself for code 0, otherwise the error its code and detail describe.
template <FallibleResponse Resp>
std::expected<Resp, KvError> to_result(Resp resp) {
  if (resp.code == 0) return resp;
  return std::unexpected(KvError::from_json(resp.code, resp.error_json));
}

}  // namespace varnok_kv

template <>
struct fmt::formatter<varnok_kv::KvError> : varnok_framework::DisplayFormatter {
  auto format(const varnok_kv::KvError& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.display());
  }
};
