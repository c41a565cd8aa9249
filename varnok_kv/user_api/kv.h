// The synchronous key-value face for services embedded in a KV client process: get, put and
// is-exist of flat-dictionary values, each run to its end on the calling thread through the
// sync-to-async bridge over the client framework's KV operations. Nothing is cached or retried.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "varnok_framework/runtime.h"
#include "varnok_kv/error/kv_error.h"
#include "varnok_kv/flat_dict/flat_dict.h"
#include "varnok_kv/framework/kv_client.h"

namespace varnok_kv::user_api::kv {

using flat_dict::FlatDict;

// Every call blocks a thread the bridge accepts (outside every runtime, or a blocking job started
// with the bridge allowed); on a runtime worker it fails at once with "runtime bridge failed: ...".
class KvClient {
 public:
  virtual ~KvClient() = default;
  // Nothing when the key has no value; a stored value that is no flat dictionary fails with
  // "flat dict decode failed: ...".
  virtual std::expected<std::optional<FlatDict>, KvError> get(std::string_view key) = 0;
  // No lease and no rejection of a put in flight or of an existing key. A dictionary that cannot be
  // encoded never reaches the store.
  virtual std::expected<void, KvError> put(std::string_view key, FlatDict value) = 0;
  virtual std::expected<bool, KvError> is_exist(std::string_view key) = 0;
};

// Holds the runtime that runs the client framework and the framework; neither is stopped when it goes.
class UserKvApi final : public KvClient {
 public:
  UserKvApi(std::shared_ptr<varnok_framework::Runtime> runtime,
            std::shared_ptr<const framework::KvClientTrait> framework)
      : runtime_(std::move(runtime)), framework_(std::move(framework)) {}

  std::expected<std::optional<FlatDict>, KvError> get(std::string_view key) override;
  std::expected<void, KvError> put(std::string_view key, FlatDict value) override;
  std::expected<bool, KvError> is_exist(std::string_view key) override;

 private:
  std::shared_ptr<varnok_framework::Runtime> runtime_;
  std::shared_ptr<const framework::KvClientTrait> framework_;
};

}  // namespace varnok_kv::user_api::kv
