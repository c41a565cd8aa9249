// One snapshot into a caller's result record, over a host description that the exported functions
// fill with the real system and tests with a fake tree, fake verbs, a fake environment and an
// allocator that can fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rdma_probe/rdma_probe.h"
#include "rdma_probe/verbs_api.h"

namespace varnok_rdma_probe {

struct ProbeHost {
  VerbsApi* verbs = nullptr;
  // Put in front of every /sys and /dev path; empty for the host itself.
  std::string root;
  std::function<const char*(const char*)> getenv;
  // The C allocator of the record's texts and port array (everything is freed with free).
  std::function<void*(std::size_t)> malloc;
  std::function<void*(std::size_t, std::size_t)> calloc;
};

// libibverbs, /, the process environment and the C allocator.
ProbeHost system_host();

// varnok_rdma_probe_snapshot over `host`.
std::int32_t take_snapshot(const ProbeHost& host, varnok_rdma_probe_result_c* out);
// varnok_rdma_probe_result_destroy.
void destroy_result(varnok_rdma_probe_result_c* result);

// The environment variable without surrounding white space; absent when unset or blank.
std::optional<std::string> read_env_var(const ProbeHost& host, const char* name);
// Fills the seven diagnostic fields; false when a copy could not be allocated (the failing field
// and those after it stay NULL).
bool materialize_probe_diagnostics(const ProbeHost& host, varnok_rdma_probe_result_c& out, std::uint32_t device_count,
                                   const std::vector<std::string>& device_names);

}  // namespace varnok_rdma_probe
