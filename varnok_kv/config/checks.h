// Small helpers shared by the configuration checks.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "varnok_framework/text.h"
#include "varnok_kv/error/kv_error.h"

namespace varnok_kv::config {

// A failed check.
template <class E>
std::unexpected<KvError> fail(E error) {
  return std::unexpected(KvError(std::move(error)));
}

// The failure of most checks: ConfigError::InvalidClientConfig carrying `message`.
inline std::unexpected<KvError> invalid_client_config(std::string message) {
  return std::unexpected(KvError(ConfigError::InvalidClientConfig{std::move(message)}));
}

// Empty once surrounding white space is removed.
inline bool is_blank(std::string_view text) { return varnok_framework::trim_unicode(text).empty(); }

}  // namespace varnok_kv::config
