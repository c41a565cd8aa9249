// EFA domain discovery through libfabric: one fi_info record per EFA domain of the host.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fabric-lib/error.h"

struct fi_info;

namespace fabric_lib::efa {

// The exclusive owner of one fi_info record; a copy duplicates the record.
class EfaDomainInfo {
 public:
  // Takes ownership of `info` (a single record, not a list).
  explicit EfaDomainInfo(fi_info* info) noexcept : info_(info) {}
  EfaDomainInfo(const EfaDomainInfo& o);
  EfaDomainInfo(EfaDomainInfo&& o) noexcept : info_(std::exchange(o.info_, nullptr)) {}
  EfaDomainInfo& operator=(EfaDomainInfo o) noexcept {
    std::swap(info_, o.info_);
    return *this;
  }
  ~EfaDomainInfo();

  std::string name() const;
  // The link speed libfabric reports for the domain's NIC; 0 without NIC link attributes.
  uint64_t link_speed() const;

  fi_info* get() const noexcept { return info_; }
  // Hands the record over to the caller.
  fi_info* release() noexcept { return std::exchange(info_, nullptr); }

 private:
  fi_info* info_;
};

// The host's EFA domains in the order libfabric reports them. A host without the EFA provider
// fails with the Libfabric error of "fi_getinfo".
FabricResult<std::vector<EfaDomainInfo>> get_efa_domains();

}  // namespace fabric_lib::efa
