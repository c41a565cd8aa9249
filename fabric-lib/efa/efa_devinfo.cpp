#include "fabric-lib/efa/efa_devinfo.h"

#include <rdma/fabric.h>

#include "varnok_framework/panic.h"
#include "varnok_framework/text.h"

namespace fabric_lib::efa {

EfaDomainInfo::EfaDomainInfo(const EfaDomainInfo& o) : info_(nullptr) {
  if (o.info_ == nullptr) return;
  info_ = ::fi_dupinfo(o.info_);
  if (info_ == nullptr) varnok_framework::panic("fi_dupinfo");
}

EfaDomainInfo::~EfaDomainInfo() {
  if (info_ != nullptr) ::fi_freeinfo(info_);
}

std::string EfaDomainInfo::name() const {
  if (info_ == nullptr || info_->domain_attr == nullptr || info_->domain_attr->name == nullptr) return {};
  return varnok_framework::utf8_lossy(info_->domain_attr->name);
}

uint64_t EfaDomainInfo::link_speed() const {
  if (info_ == nullptr || info_->nic == nullptr || info_->nic->link_attr == nullptr) return 0;
  return info_->nic->link_attr->speed;
}

FabricResult<std::vector<EfaDomainInfo>> get_efa_domains() {
  fi_info* hints = ::fi_dupinfo(nullptr);
  if (hints == nullptr) return std::unexpected(FabricLibError::libfabric("fi_dupinfo", 12));
  hints->caps = FI_MSG | FI_RMA | FI_HMEM | FI_LOCAL_COMM | FI_REMOTE_COMM;
  hints->ep_attr->type = FI_EP_RDM;
  static char kProvider[] = "efa";
  hints->fabric_attr->prov_name = kProvider;
  hints->domain_attr->mr_mode = FI_MR_LOCAL | FI_MR_VIRT_ADDR | FI_MR_ALLOCATED | FI_MR_PROV_KEY | FI_MR_HMEM;
  hints->domain_attr->threading = FI_THREAD_DOMAIN;

  fi_info* list = nullptr;
  const int rc = ::fi_getinfo(FI_VERSION(1, 22), nullptr, nullptr, 0, hints, &list);
  hints->fabric_attr->prov_name = nullptr;
  ::fi_freeinfo(hints);
  if (list == nullptr) return std::unexpected(FabricLibError::libfabric("fi_getinfo", rc));

  std::vector<EfaDomainInfo> out;
  for (fi_info* p = list; p != nullptr; p = p->next) {
    fi_info* one = ::fi_dupinfo(p);
    if (one == nullptr) {
      ::fi_freeinfo(list);
      varnok_framework::panic("fi_dupinfo");
    }
    out.emplace_back(one);
  }
  ::fi_freeinfo(list);
  return out;
}

}  // namespace fabric_lib::efa
