#include "varnok_native/kv_lease_context.h"

#include <fmt/format.h>

#include "varnok_native/kv_client.h"

namespace varnok_native {

namespace {

using varnok_framework::Task;
using varnok_kv::framework::Framework;

Task<std::expected<std::int64_t, std::string>> allocate_lease(Framework framework, std::int64_t ttl_seconds) {
  if (ttl_seconds <= 0) co_return std::unexpected(fmt::format("Varnok KV lease TTL must be positive: {}", ttl_seconds));
  auto allocating = framework.kv_allocate_lease(static_cast<std::uint64_t>(ttl_seconds));
  auto lease = co_await std::move(allocating);
  if (!lease) co_return std::unexpected(fmt::format("Varnok KV lease allocation failed: {}", lease.error()));
  co_return static_cast<std::int64_t>(*lease);
}

Task<std::expected<void, std::string>> keepalive_lease(Framework framework, std::int64_t lease_id) {
  auto renewing = framework.kv_keepalive_lease(static_cast<std::uint64_t>(lease_id));
  auto renewed = co_await std::move(renewing);
  if (!renewed) co_return std::unexpected(fmt::format("Varnok KV lease keepalive failed: {}", renewed.error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace

std::expected<KvLeaseContext, py::PyError> new_varnok_kv_lease_context(PyObject* client) {
  auto parts = require_kv_framework(client);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (!parts->runtime) return std::unexpected(py::PyError::make(PyExc_RuntimeError, "KvClient runtime is missing"));
  Framework framework = parts->framework;
  return KvLeaseContext{
      .runtime = std::move(parts->runtime),
      .backend = {std::move(parts->cluster_name), std::move(parts->instance_key)},
      .allocate = [framework](std::int64_t ttl) { return allocate_lease(framework, ttl); },
      .keepalive = [framework](std::int64_t lease_id) { return keepalive_lease(framework, lease_id); },
  };
}

}  // namespace varnok_native
