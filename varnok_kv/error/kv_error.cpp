#include "varnok_kv/error/kv_error.h"

#include <array>

#include <fmt/format.h>


namespace varnok_kv {
namespace {

struct FamilyNames {
  std::string_view name;
  std::string_view tag;
};

constexpr std::array<FamilyNames, std::variant_size_v<KvError::Variant>> kFamilies{{
#define VARNOK_KV_ERROR_FAMILY_NAMES(Name, Type, Tag) {#Name, Tag},
    VARNOK_KV_ERROR_FAMILIES(VARNOK_KV_ERROR_FAMILY_NAMES)
#undef VARNOK_KV_ERROR_FAMILY_NAMES
}};

KvError decode_fallback(std::int32_t code, std::string_view json) {
  return UnreachableError::RpcDecodeError{fmt::format("code={}, json={}", code, json)};
}

template <class Family>
KvError or_fallback(std::optional<Family> read, std::int32_t code, std::string_view json) {
  if (read) return std::move(*read);
  return decode_fallback(code, json);
}

}  // namespace

KvError KvError::from_json(std::int32_t code, std::string_view json) {
  switch (code / 100) {
    case 1: {
      if (auto read = ApiError::from_code_and_json(code, json)) return std::move(*read);
      // An owner start-time mismatch keeps its kind even when its detail is unreadable.
      if (code == 117) return ApiError::OwnerStartTimeMismatch{0, 0};
      return decode_fallback(code, json);
    }
    case 2: return or_fallback(SharedMemError::from_code_and_json(code, json), code, json);
    case 3: return or_fallback(ConfigError::from_code_and_json(code, json), code, json);
    case 4: return or_fallback(UnreachableError::from_code_and_json(code, json), code, json);
    case 5: return or_fallback(ClusterManagerExtError::from_code_and_json(code, json), code, json);
    case 6: return or_fallback(P2pError::from_code_and_json(code, json), code, json);
    case 7: return or_fallback(MetricError::from_code_and_json(code, json), code, json);
    case 8: return or_fallback(TransferEngineError::from_code_and_json(code, json), code, json);
    case 9: return or_fallback(LeaseMgrError::from_code_and_json(code, json), code, json);
    default:
      // 0, negative codes, 1 to 99 and 1000 and above (P2pTransfer included) are never rebuilt.
      return decode_fallback(code, json);
  }
}

std::int32_t KvError::code() const noexcept {
  return std::visit([](const auto& family) { return family.code(); }, value);
}

std::string KvError::to_json() const {
  return std::visit([](const auto& family) { return family.to_json(); }, value);
}

std::string_view KvError::variant_name() const noexcept { return kFamilies[value.index()].name; }

std::string_view KvError::display_tag() const noexcept { return kFamilies[value.index()].tag; }

std::string KvError::display() const {
  std::string out = fmt::format("{}(code={}): ", display_tag(), code());
  std::visit([&](const auto& family) { family.write_json(out); }, value);
  return out;
}

std::string KvError::debug() const {
  return fmt::format("{}({})", variant_name(), std::visit([](const auto& family) { return family.debug(); }, value));
}

std::expected<void, KvError> try_from_code(std::int32_t code, std::string json) {
  if (code == 0) return {};
  return std::unexpected(KvError::from_json(code, json));
}

}  // namespace varnok_kv
