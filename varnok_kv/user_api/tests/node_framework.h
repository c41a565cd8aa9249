// What the user API's two-process test hands the user API of a node: the views of a real node
// (varnok_davad's test node) and KV operations without a store (there is no owner client yet: each
// data operation fails with NotImplemented).
#pragma once

#include <memory>

#include "varnok_davad/tests/davad_node.h"
#include "varnok_davad/tests/test_framework.h"
#include "varnok_kv/framework/kv_client.h"
#include "varnok_kv/user_api/varnok_backend.h"

namespace varnok_kv::user_api::testing {

using varnok_framework::Task;

class NoStore final : public framework::KvClientTrait {
 public:
  Task<std::expected<std::optional<framework::KvGetResultWithSource>, KvError>> kv_get_with_source(
      const std::string&) const override {
    co_return std::unexpected(missing());
  }
  Task<std::expected<void, KvError>> kv_put(const std::string&, std::span<const std::byte>,
                                            framework::PutOptionalArgs) const override {
    co_return std::unexpected(missing());
  }
  Task<std::expected<void, KvError>> kv_put_ptrs(const std::string&, std::span<const framework::FlatDictFieldPtr>,
                                                 framework::PutOptionalArgs) const override {
    co_return std::unexpected(missing());
  }
  Task<std::expected<bool, KvError>> kv_is_exist(const std::string&) const override { co_return std::unexpected(missing()); }
  Task<std::expected<void, KvError>> kv_delete(const std::string&) const override { co_return std::unexpected(missing()); }
  Task<std::expected<std::uint64_t, KvError>> kv_count_prefix(std::string) const override {
    co_return std::unexpected(missing());
  }
  Task<std::expected<std::uint64_t, KvError>> kv_allocate_lease(std::uint64_t) const override {
    co_return std::unexpected(missing());
  }
  Task<std::expected<void, KvError>> kv_keepalive_lease(std::uint64_t) const override {
    co_return std::unexpected(missing());
  }
  bool is_external_mode() const override { return false; }

 private:
  static KvError missing() { return KvError(ApiError::NotImplemented{}); }
};

inline varnok_backend::VarnokUserApi user_api_of(const varnok_davad_testing::DavadNode& node,
                                                 std::shared_ptr<varnok_framework::Runtime> runtime) {
  return varnok_backend::VarnokUserApi(std::move(runtime), std::make_shared<NoStore>(),
                                       varnok_davad::p2p::P2pModuleView::create(node.framework()),
                                       varnok_davad::cluster::ClusterManagerView::create(node.framework()));
}

}  // namespace varnok_kv::user_api::testing
