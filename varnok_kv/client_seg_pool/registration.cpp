// The segment pool's service to the cluster: the handlers its init2 step registers (the master's
// segment registration, the side-transfer lane resolution), the one publication of "shared.json"
// and the transfer-RPC fast-path readiness gate in front of it.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "varnok_davad/rpc_handler.h"
#include "varnok_framework/runtime.h"
#include "varnok_framework/text.h"
#include "varnok_kv/client_seg_pool/seg_pool.h"
#include "varnok_util/atomic_file.h"
#include "varnok_util/git_version_build_record.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::client_seg_pool {

namespace {

namespace rpc = varnok_davad::p2p::rpc;
namespace seg_msg = master_seg_manager::msg_pack;
using RegistrationReq = seg_msg::RequestSegmentRegistrationReq;
using RegistrationResp = seg_msg::RequestSegmentRegistrationResp;

constexpr std::string_view kLog = "varnok_kv::client_seg_pool";
constexpr auto kGatePoll = std::chrono::milliseconds(200);

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

KvError metadata_error(const std::filesystem::path& path, std::string detail) {
  return SharedMemError::MetaDataLoadError{path_text(path), std::move(detail)};
}

bool metadata_true(const varnok_davad_contract::MemberMetadata& metadata, const std::string& key) {
  const auto it = metadata.find(key);
  return it != metadata.end() && it->second == "true";
}

Task<void> serve_segment_registration(ClientSegPoolView view, rpc::RPCResponsor<RegistrationReq> responder,
                                      std::uint64_t expected_start_time) {
  auto pool = view.client_seg_pool();
  auto answering = pool->answer_segment_registration(expected_start_time);
  RegistrationResp resp = co_await std::move(answering);
  rpc::MsgPack<RegistrationResp> answer{std::move(resp), {}};
  auto sending = responder.send_resp(std::move(answer));
  auto sent = co_await std::move(sending);
  if (!sent) VARNOK_ERROR(kLog, "Failed to send RequestSegmentRegistrationResp: {}", sent.error().debug());
}

Task<void> serve_resolve_side_transfer_lane(ClientSegPoolView view,
                                            rpc::RPCResponsor<ResolveSideTransferLaneReq> responder,
                                            std::uint16_t lane_idx) {
  rpc::MsgPack<ResolveSideTransferLaneResp> answer{view.client_seg_pool()->handle_resolve_side_transfer_lane_request(lane_idx),
                                                   {}};
  auto sending = responder.send_resp(std::move(answer));
  auto sent = co_await std::move(sending);
  if (!sent) VARNOK_ERROR(kLog, "Failed to send ResolveSideTransferLaneResp: {}", sent.error().debug());
}

Task<void> notify_external_ready_after_registration(std::shared_ptr<ClientSegPool> pool) {
  auto notifying = pool->notify_external_ready();
  auto notified = co_await std::move(notifying);
  if (!notified) VARNOK_WARN(kLog, "Failed to notify external ready (memory.file): {}", notified.error());
}

std::string optional_epoch(std::optional<std::uint64_t> epoch) {
  return epoch ? fmt::format("Some({})", *epoch) : std::string("None");
}

}  // namespace

Task<KvResult<>> ClientSegPool::init2_for_init_dag() {
  const ClientSegPoolView& pool_view = view();
  auto p2p = pool_view.p2p_module();
  if (!is_side_transfer_worker_) {
    // Each request is served in a task of its own; the handlers hold only the weak view.
    auto on_registration = [pool_view](rpc::RPCResponsor<RegistrationReq> responder, rpc::MsgPack<RegistrationReq> req) {
      pool_view.spawn("rpc_request_segment_registration",
                      serve_segment_registration(pool_view, std::move(responder), req.serialize_part.owner_start_time));
    };
    auto registering = rpc::RPCHandler<RegistrationReq>{}.regist(*p2p, on_registration);
    auto registered = co_await std::move(registering);
    if (!registered) co_return std::unexpected(KvError(std::move(registered.error())));
    p2p->register_rpc_response_msg_id(ResolveSideTransferLaneResp::kMsgId);
    auto on_resolve = [pool_view](rpc::RPCResponsor<ResolveSideTransferLaneReq> responder,
                                  rpc::MsgPack<ResolveSideTransferLaneReq> req) {
      pool_view.spawn("rpc_resolve_side_transfer_lane",
                      serve_resolve_side_transfer_lane(pool_view, std::move(responder), req.serialize_part.lane_idx));
    };
    auto registering_lane = rpc::RPCHandler<ResolveSideTransferLaneReq>{}.regist(*p2p, on_resolve);
    auto registered_lane = co_await std::move(registering_lane);
    if (!registered_lane) co_return std::unexpected(KvError(std::move(registered_lane.error())));
  }
  auto cluster = pool_view.cluster_manager();
  std::pair<std::string, std::int64_t> owner;
  if (side_transfer_owner_) {
    owner = *side_transfer_owner_;
  } else {
    const ClusterMember self = cluster->get_self_info();
    owner = {self.id, self.node_start_time};
  }
  auto binding = cluster->set_self_share_group_binding(owner.first, owner.second);
  auto bound = co_await std::move(binding);
  if (!bound) co_return std::unexpected(KvError::from_cluster_error(bound.error()));
  co_return KvResult<>{};
}

Task<RegistrationResp> ClientSegPool::answer_segment_registration(std::uint64_t expected_start_time) {
  VARNOK_INFO(kLog, "Received segment registration request from master, preparing response with segment info.");
  const ClusterMember self = view().cluster_manager()->get_self_info();
  const auto expected = static_cast<std::int64_t>(expected_start_time);
  if (expected != self.node_start_time) {
    co_return from_error<RegistrationResp>(ApiError::OwnerStartTimeMismatch{expected, self.node_start_time});
  }
  std::shared_ptr<const CpuMemSlot> slot = cpu_allocated_mem_;
  auto permit = co_await slot->lock->read();
  if (!slot->mem) {
    VARNOK_INFO(kLog, "No CPU memory allocated, reporting not configured to master.");
    co_return from_error<RegistrationResp>(
        SharedMemError::NotConfigured{std::nullopt, std::string("No segments available for registration")});
  }
  RegistrationResp resp;
  resp.segments.emplace("cpu:0", seg_msg::SegmentDevice{seg_msg::SegmentDeviceDescription::Cpu,
                                                       {slot->mem->rw_base(), slot->mem->len()}});
  VARNOK_INFO(kLog, "Sending segment map to master: {}", varnok_davad_contract::codec::debug_string(resp.segments));
  view().spawn("notify_external_ready_after_registration", notify_external_ready_after_registration(shared_from_this()));
  co_return resp;
}

Task<KvResult<>> ClientSegPool::notify_external_ready() {
  if (is_side_transfer_worker_ || external_ready_notified_.load(std::memory_order_acquire)) co_return KvResult<>{};
  auto one_at_a_time = co_await publishing_->lock();
  if (external_ready_notified_.load(std::memory_order_acquire)) co_return KvResult<>{};
  auto publishing = publish_shared_json();
  co_return co_await std::move(publishing);
}

Task<KvResult<>> ClientSegPool::publish_shared_json() {
  std::uint64_t segment_len = 0;
  {
    auto permit = co_await cpu_allocated_mem_->lock->read();
    if (!cpu_allocated_mem_->mem) co_return KvResult<>{};
    segment_len = cpu_allocated_mem_->mem->len();
  }
  auto gate = wait_required_transfer_rpc_fast_path_ready();
  auto passed = co_await std::move(gate);
  if (!passed) co_return std::move(passed);

  const std::filesystem::path dir = share_mem_path_;
  const std::filesystem::path path = dir / "shared.json";
  if (!path.parent_path().empty()) {
    if (auto made = create_dirs(path.parent_path(), shared_dir_mode(shared_file_access_)); !made) {
      co_return std::unexpected(
          metadata_error(path.parent_path(), fmt::format("Failed to create share_mem_path: {}", made.error().message())));
    }
  }
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(dir, ec);
  if (ec) co_return std::unexpected(metadata_error(dir, fmt::format("Failed to canonicalize share_mem_path: {}", ec.message())));

  const ClusterMember self = view().cluster_manager()->get_self_info();
  const SharedJsonMeta meta{
      self.id,
      self.node_start_time,
      segment_len,
      std::string("cpu:0"),
      self.sub_cluster,
      cluster_name_,
      etcd_addresses_,
      path_text(resolved),
      large_file_paths_,
      std::string(varnok_util::git_version_build_record::get_current_git_commitid()),
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count(),
  };
  auto written = varnok_util::write_file_atomic(path, shared_json_to_text(meta), descriptor_file_mode(shared_file_access_));
  if (!written) {
    const auto& e = written.error();
    const std::string_view what =
        e.op == "rename" ? "Failed to rename shared.json.tmp to shared.json" : "Failed to write shared.json.tmp";
    co_return std::unexpected(metadata_error(e.path, fmt::format("{}: {}", what, errno_text(e.err))));
  }
  external_ready_notified_.store(true, std::memory_order_release);
  VARNOK_INFO(kLog, "Owner ready: written shared.json at \"{}\" (len={})", path_text(path), segment_len);
  co_return KvResult<>{};
}

// ---- the transfer-RPC fast-path readiness gate ----------------------------------------------------

std::vector<ClusterMember> ClientSegPool::transfer_rpc_fast_path_eligible_members() const {
  auto cluster = view().cluster_manager();
  const std::string self_id = cluster->get_self_info().id;
  std::vector<ClusterMember> out;
  for (auto& member : cluster->get_client_members()) {
    const auto& md = member.metadata;
    if (member.id == self_id || md.empty() || !metadata_true(md, "client") || !metadata_true(md, "p2p_relay") ||
        metadata_true(md, "external_client") || metadata_true(md, "side_transfer_worker")) {
      continue;
    }
    out.push_back(std::move(member));
  }
  return out;
}

std::string ClientSegPool::format_transfer_rpc_fast_path_pending_details(const std::vector<ClusterMember>& members) const {
  const auto snapshot = view().p2p_module()->tier_snapshot();
  std::string out;
  for (const ClusterMember& member : members) {
    if (!out.empty()) out += ", ";
    const auto gen = snapshot ? snapshot->peer_gen(member.id) : std::nullopt;
    if (!gen) {
      out += fmt::format("{}(member_start_time={}, tier_snapshot=missing)", member.id, member.node_start_time);
      continue;
    }
    const auto peer = snapshot->peers.find(gen->peer_id);
    const std::optional<std::uint64_t> ready_epoch =
        peer != snapshot->peers.end() ? peer->second.transfer_rpc_ready_backend_epoch : std::nullopt;
    out += fmt::format(
        "{}(member_start_time={}, snapshot_start_time={}, transfer_rpc_ready={}, direct_ready={}, intra_ready={}, "
        "transfer_backend_epoch={}, transfer_rpc_ready_backend_epoch={})",
        member.id, member.node_start_time, gen->node_start_time, snapshot->is_transfer_rpc_ready(*gen),
        snapshot->is_send_ready_direct(*gen), snapshot->is_send_ready_intra_effective(*gen),
        optional_epoch(snapshot->transfer_backend_epoch(*gen)), optional_epoch(ready_epoch));
  }
  return out;
}

Task<KvResult<>> ClientSegPool::wait_required_transfer_rpc_fast_path_ready() const {
  if (!transfer_rpc_fast_path_ready_timeout_ || is_side_transfer_worker_) co_return KvResult<>{};
  const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*transfer_rpc_fast_path_ready_timeout_);
  const auto start = std::chrono::steady_clock::now();
  const ClusterMember self = view().cluster_manager()->get_self_info();
  std::vector<ClusterMember> eligible;
  for (;;) {
    eligible = transfer_rpc_fast_path_eligible_members();
    if (!eligible.empty()) {
      const auto snapshot = view().p2p_module()->tier_snapshot();
      const bool all_ready = snapshot && std::all_of(eligible.begin(), eligible.end(), [&](const ClusterMember& m) {
                               const auto gen = snapshot->peer_gen(m.id);
                               return gen && snapshot->is_transfer_rpc_ready(*gen);
                             });
      if (all_ready) {
        const auto elapsed_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        VARNOK_EVENT(Level::Info, kLog,
                     VARNOK_FIELDS(kv("owner_id", self.id), kv("owner_start_time", self.node_start_time),
                                   kv("peer_count", eligible.size()), kv("elapsed_ms", elapsed_ms)),
                     "required transfer-rpc fast path ready for all eligible owner peers");
        co_return KvResult<>{};
      }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= limit) break;
    co_await varnok_framework::sleep_for(std::min<std::chrono::nanoseconds>(kGatePoll, limit - elapsed));
  }
  const std::string timeout = varnok_framework::debug_duration(*transfer_rpc_fast_path_ready_timeout_);
  const std::string why =
      eligible.empty()
          ? fmt::format("no eligible owner peers observed within {}; self={} start_time={}", timeout, self.id,
                        self.node_start_time)
          : fmt::format("pending peers after {}: {}", timeout, format_transfer_rpc_fast_path_pending_details(eligible));
  co_return std::unexpected(KvError(ApiError::Unknown{"required transfer-rpc fast path readiness gate timed out: " + why}));
}

}  // namespace varnok_kv::client_seg_pool
