#include "fabric-lib/discovery.h"

namespace fabric_lib {

DomainDiscovery discover_domains(uint8_t port, uint8_t gid_index) {
  DomainDiscovery out;
  if (auto verbs_list = verbs::VerbsDeviceList::get_all_devices(); !verbs_list) {
    out.reasons.push_back("no verbs device: " + verbs_list.error().to_string());
  } else if (verbs_list->count() <= 0) {
    out.reasons.push_back("no verbs device: the device list is empty");
  } else {
    for (int32_t i = 0; i < verbs_list->count(); ++i) out.domains.emplace_back(verbs_list->device(i, port, gid_index));
  }
  if (auto efa_domains = efa::get_efa_domains(); !efa_domains) {
    out.reasons.push_back("no EFA domain: " + efa_domains.error().to_string());
  } else {
    for (auto& d : *efa_domains) out.domains.emplace_back(std::move(d));
  }
  return out;
}

}  // namespace fabric_lib
