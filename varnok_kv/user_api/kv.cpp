#include "varnok_kv/user_api/kv.h"

#include <string>
#include <vector>

#include "varnok_kv/user_api/bridge.h"

namespace varnok_kv::user_api::kv {

std::expected<std::optional<FlatDict>, KvError> UserKvApi::get(std::string_view key) {
  const std::string owned_key(key);
  auto holder = block_on_bridge(*runtime_, framework_->kv_get(owned_key));
  if (!holder) return std::unexpected(std::move(holder.error()));
  if (!*holder) return std::nullopt;
  // The copy lets the segment memory go before decoding starts.
  const auto bytes = (*holder)->value_bytes();
  const std::vector<std::byte> value(bytes.begin(), bytes.end());
  holder->reset();
  auto dict = codec_flat_dict::decode_flat_dict_bytes(value);
  if (!dict) return std::unexpected(std::move(dict.error()));
  return std::move(*dict);
}

std::expected<void, KvError> UserKvApi::put(std::string_view key, FlatDict value) {
  auto encoded = codec_flat_dict::encode_flat_dict_bytes(value);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  // Key and value are lent until the put has resolved, which the bridge waits for.
  const std::string owned_key(key);
  return block_on_bridge(*runtime_, framework_->kv_put(owned_key, *encoded, framework::PutOptionalArgs{}));
}

std::expected<bool, KvError> UserKvApi::is_exist(std::string_view key) {
  const std::string owned_key(key);
  return block_on_bridge(*runtime_, framework_->kv_is_exist(owned_key));
}

}  // namespace varnok_kv::user_api::kv
