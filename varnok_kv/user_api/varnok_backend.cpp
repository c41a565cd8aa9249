#include "varnok_kv/user_api/varnok_backend.h"

#include <algorithm>

#include <fmt/format.h>

#include "varnok_framework/panic.h"

namespace varnok_kv::user_api::varnok_backend {

std::expected<VarnokUserApi, KvError> VarnokUserApi::create(const framework::Framework& framework,
                                                            std::shared_ptr<varnok_framework::Runtime> runtime) {
  return VarnokUserApi(std::move(runtime), std::make_shared<const framework::Framework>(framework),
                       framework.p2p_view(), framework.cluster_manager_view());
}

std::shared_ptr<varnok_davad::cluster::ClusterManager> VarnokUserApi::watching_cluster_manager(
    const char* operation) const {
  auto manager = cluster_view_.cluster_manager();
  if (!manager->is_watching()) {
    varnok_framework::panic(fmt::format("{} requires ClusterManager watching started", operation));
  }
  return manager;
}

std::vector<ClusterMember> VarnokUserApi::membership_snapshot() const {
  const auto manager = watching_cluster_manager("membership_snapshot");
  // The member cache may hold this node too; its own record is the one that counts.
  ClusterMember self = manager->get_self_info();
  std::vector<ClusterMember> members = manager->get_members();
  std::erase_if(members, [&](const ClusterMember& m) { return m.id == self.id; });
  members.push_back(std::move(self));
  std::stable_sort(members.begin(), members.end(),
                   [](const ClusterMember& a, const ClusterMember& b) { return a.id < b.id; });
  return members;
}

varnok_framework::BroadcastReceiver<ClusterEvent> VarnokUserApi::membership_listen() const {
  return watching_cluster_manager("membership_listen")->listen();
}

}  // namespace varnok_kv::user_api::varnok_backend
