// ClosedLocalSegmentLeaseRegistry: the leases on local segment memory that the module has granted
// the library's transfer engine, each under a u64 handle that crosses the C interface in their
// place. A lease stays pinned here until its handle comes back (taken for a transfer or dropped).
// Leases of any type can be stored; take() names the type it expects.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "varnok_framework/runtime.h"
#include "varnok_framework/sync.h"

namespace varnok_davad_closed_sdk_consumer {

using varnok_framework::Task;

class ClosedLocalSegmentLeaseRegistry {
 public:
  // Stores the lease under a fresh handle.
  template <class Lease>
  Task<std::uint64_t> insert(Lease lease) {
    return insert_boxed(std::make_unique<Boxed<Lease>>(std::move(lease)));
  }

  // Removes the lease stored under `handle`. Fails when there is none, or (dropping it) when it is
  // not a `Lease`.
  template <class Lease>
  Task<std::expected<Lease, std::string>> take(std::uint64_t handle) {
    auto pending = remove(handle);
    auto removed = co_await std::move(pending);
    if (!removed) co_return std::unexpected(not_found_text(handle));
    auto* typed = dynamic_cast<Boxed<Lease>*>(removed.get());
    if (typed == nullptr) co_return std::unexpected(unexpected_type_text(handle));
    co_return std::move(typed->lease);
  }

  // Removes and drops the lease under `handle`, if any.
  Task<void> drop_handle(std::uint64_t handle);

 private:
  struct AnyLease {
    virtual ~AnyLease() = default;
  };
  template <class Lease>
  struct Boxed final : AnyLease {
    explicit Boxed(Lease l) : lease(std::move(l)) {}
    Lease lease;
  };

  Task<std::uint64_t> insert_boxed(std::unique_ptr<AnyLease> lease);
  // The stored lease, handed out of the lock so that releasing it never runs under the lock.
  Task<std::unique_ptr<AnyLease>> remove(std::uint64_t handle);
  static std::string not_found_text(std::uint64_t handle);
  static std::string unexpected_type_text(std::uint64_t handle);

  std::atomic<std::uint64_t> next_handle_{1};
  std::shared_ptr<varnok_framework::AsyncMutex> lock_ = std::make_shared<varnok_framework::AsyncMutex>();
  std::map<std::uint64_t, std::unique_ptr<AnyLease>> leases_;  // under lock_
};

}  // namespace varnok_davad_closed_sdk_consumer
