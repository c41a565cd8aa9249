// The member's RDMA state and "cluster_self_rdma_sync".
#include "communication_core/membership/self_rdma_sync.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "communication_core/membership/cluster_manager.h"
#include "communication_core/membership/etcd_ops.h"
#include "communication_core/membership/member_identity.h"
#include "communication_core/membership/membership_log.h"
#include "communication_core/membership/rdma_resolution.h"
#include "varnok_davad_contract/membership/text_util.h"
#include "varnok_framework/runtime.h"

namespace communication_core::membership {

namespace {

namespace mm = varnok_davad_contract::member_metadata;
using namespace boost::asio::experimental::awaitable_operators;
using varnok_davad_contract::debug_string_list;

constexpr auto kRdmaSyncPeriod = std::chrono::seconds(2);

struct ControlRead {
  std::vector<std::string> candidate;
  bool try_legacy = false;
  bool publish = false;
  bool migrated = false;
};

}  // namespace

SelfRdmaSync::SelfRdmaSync(ClusterManager& cm, varnok_davad_contract::ClusterManagerRdmaControlInit control_init,
                           MemberRdmaResolvedConfig initial)
    : cm_(cm),
      control_init_(std::move(control_init)),
      config_(initial),
      config_tx_(varnok_framework::watch(std::move(initial)).first) {
  engine_runtime_.state = MemberRdmaTransferEngineState::Stopped;
}

std::expected<void, ClusterError> SelfRdmaSync::start() {
  std::lock_guard lock(task_mu_);
  if (task_) return {};
  const int64_t lease = cm_.lease_id();
  if (lease == 0) return std::unexpected(ClusterError::operation_failed("Lease ID is not set"));
  task_ = cm_.spawn_task("cluster_self_rdma_sync", loop(cm_.shared_from_this(), lease, cm_.get_self_info()));
  return {};
}

void SelfRdmaSync::stop() {
  std::optional<SpawnedTask> task;
  {
    std::lock_guard lock(task_mu_);
    task = std::exchange(task_, std::nullopt);
  }
  if (task) task->abort();
}

mm::MemberRdmaResolvedConfig SelfRdmaSync::current_config() const {
  std::shared_lock lock(config_mu_);
  return config_;
}

varnok_framework::WatchReceiver<mm::MemberRdmaResolvedConfig> SelfRdmaSync::watch_config() const {
  return config_tx_.subscribe();
}

void SelfRdmaSync::set_transfer_engine_runtime(uint64_t consecutive_start_failures,
                                               MemberRdmaTransferEngineState state) {
  std::unique_lock lock(engine_mu_);
  engine_runtime_ = {state, consecutive_start_failures};
}

Task<void> SelfRdmaSync::loop(std::shared_ptr<ClusterManager> keep, int64_t lease, ClusterMember self) {
  const auto waiter = keep->view().register_shutdown_waiter();
  const std::string& node_id = keep->node_id_;
  const std::string control_key = mm::cluster_owner_rdma_control_key(keep->cluster_name_, node_id);
  const std::string legacy_key = fmt::format("{}/{}/rdma_control", keep->member_ext_prefix_, node_id);
  const std::string runtime_key = fmt::format("{}/{}/rdma_runtime", keep->member_ext_prefix_, node_id);
  std::vector<std::string> current;
  std::optional<std::vector<std::string>> locked;
  if (const auto* e = std::get_if<varnok_davad_contract::RdmaControlExplicit>(&control_init_)) {
    current = normalize_validated_rdma_control_enabled_devices(e->devices, kExplicitContext);
  } else if (const auto* l = std::get_if<varnok_davad_contract::RdmaControlLockedExplicit>(&control_init_)) {
    current = normalize_validated_rdma_control_enabled_devices(l->devices, kLockedExplicitContext);
    locked = current;
  }
  const bool all_probed = std::holds_alternative<varnok_davad_contract::RdmaControlAllProbed>(control_init_);

  for (;;) {
    auto snapshot = co_await probe_rdma_ports_blocking("self_rdma_sync_loop");
    std::vector<std::string> discovered;
    for (const auto& p : snapshot.ports) discovered.push_back(p.device);
    discovered = varnok_davad_contract::text_util::normalize_names(discovered);
    if (all_probed && current.empty()) current = discovered;

    if (locked) {
      current = *locked;
    } else {
      ControlRead read{current};
      auto client = keep->etcd_client();
      auto got = co_await client.range(control_key);
      if (!got) {
        VARNOK_EVENT(Level::Warn, kLogTarget, VARNOK_FIELDS(kv("key", control_key), kv("err", fmt::format("{}", got.error()))),
                     "persistent self rdma control fetch failed");
      } else if (got->kvs.empty()) {
        read.try_legacy = read.publish = true;
      } else if (auto parsed = parse_rdma_control_enabled_devices(got->kvs.front().value, self.node_start_time, self.metadata);
                 !parsed) {
        VARNOK_EVENT(Level::Warn, kLogTarget, VARNOK_FIELDS(kv("key", control_key), kv("err", parsed.error())),
                     "persistent self rdma control parse failed");
        read.try_legacy = read.publish = true;
      } else if (parsed->identity_conflict) {
        VARNOK_EVENT(Level::Warn, kLogTarget, VARNOK_FIELDS(kv("key", control_key), kv("member_id", node_id)),
                     "persistent self rdma control machine identity mismatch; invalidating saved config");
        read.candidate.clear();
        read.publish = parsed->needs_publish;
      } else {
        read.candidate = std::move(parsed->enabled_devices);
        read.publish = parsed->needs_publish;
      }
      if (read.try_legacy) {
        auto legacy = co_await client.range(legacy_key);
        if (!legacy) {
          VARNOK_EVENT(Level::Warn, kLogTarget, VARNOK_FIELDS(kv("key", legacy_key), kv("err", fmt::format("{}", legacy.error()))),
                       "legacy self rdma control fetch failed");
        } else if (!legacy->kvs.empty()) {
          auto parsed = parse_rdma_control_enabled_devices(legacy->kvs.front().value, self.node_start_time, self.metadata);
          if (!parsed) {
            VARNOK_EVENT(Level::Warn, kLogTarget, VARNOK_FIELDS(kv("key", legacy_key), kv("err", parsed.error())),
                         "legacy self rdma control parse failed");
          } else {
            read.candidate = parsed->identity_conflict ? std::vector<std::string>{} : std::move(parsed->enabled_devices);
            read.publish = read.migrated = true;
          }
        }
      }
      if (read.publish) {
        mm::MemberRdmaControl control{self.node_start_time, mm::MemberRdmaControl::machine_hostname_from_metadata(self.metadata),
                                      mm::MemberRdmaControl::machine_product_uuid_from_metadata(self.metadata),
                                      varnok_davad_contract::text_util::normalize_names(read.candidate)};
        std::optional<std::string> error;
        if (auto valid = validate_rdma_control_enabled_devices(control.enabled_devices); !valid) {
          error = valid.error();
        } else if (auto put = co_await client.put(control_key, mm::member_rdma_control_to_json(control)); !put) {
          error = fmt::format("{}", put.error());
        }
        if (error) {
          VARNOK_EVENT(Level::Warn, kLogTarget, VARNOK_FIELDS(kv("key", control_key), kv("err", *error)),
                       "persistent self rdma control repair publish failed");
        } else if (read.migrated) {
          VARNOK_EVENT(Level::Info, kLogTarget, VARNOK_FIELDS(kv("key", control_key), kv("legacy_key", legacy_key)),
                       "migrated self rdma control from legacy member_ext key");
        }
      }
      current = std::move(read.candidate);
    }

    auto config = build_resolved_rdma_config(self.node_start_time, current, snapshot.ports);
    {
      std::unique_lock lock(config_mu_);
      if (!(config == config_)) {
        VARNOK_EVENT(Level::Info, kLogTarget,
                     VARNOK_FIELDS(kv("enabled_devices", debug_string_list(config.enabled_devices)),
                                   kv("effective_enabled_devices", debug_string_list(config.effective_enabled_devices)),
                                   kv("desired_enabled_ports", debug_string_list(config.desired_enabled_ports)),
                                   kv("effective_enabled_ports", debug_string_list(config.effective_enabled_ports)),
                                   kv("probe_error", snapshot.probe_error.value_or("None"))),
                     "self rdma resolved config updated");
        config_ = config;
        config_tx_.send(std::move(config));
      }
    }
    mm::MemberRdmaRuntime runtime;
    {
      std::shared_lock lock(engine_mu_);
      runtime.transfer_engine = engine_runtime_;
    }
    {
      std::shared_lock lock(config_mu_);
      runtime.desired_enabled_ports = config_.desired_enabled_ports;
      runtime.effective_enabled_ports = config_.effective_enabled_ports;
    }
    runtime.node_start_time = self.node_start_time;
    runtime.probe_error = snapshot.probe_error;
    runtime.ports = std::move(snapshot.ports);
    auto options = etcd::PutOptions().with_lease(lease);
    auto put = co_await keep->etcd_client().put(runtime_key, mm::member_rdma_runtime_to_json(runtime), std::move(options));
    if (!put) {
      VARNOK_EVENT(Level::Warn, kLogTarget, VARNOK_FIELDS(kv("key", runtime_key), kv("err", fmt::format("{}", put.error()))),
                   "self rdma runtime publish failed");
    }
    auto woke = co_await (waiter.wait() || varnok_framework::sleep_for(kRdmaSyncPeriod));
    if (woke.index() == 0) co_return;
  }
}

}  // namespace communication_core::membership
