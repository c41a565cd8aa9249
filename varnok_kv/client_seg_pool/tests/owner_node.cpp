#include "varnok_kv/client_seg_pool/tests/owner_node.h"

#include <fmt/format.h>

namespace varnok_kv_testing {

namespace seg = varnok_kv::client_seg_pool;
namespace te = varnok_kv::client_transfer_engine;

std::uint8_t owner_pattern(std::uint8_t seed, std::size_t index) {
  return static_cast<std::uint8_t>((index * 131 + seed * 7 + (index >> 8)) & 0xff);
}

namespace {

// A step's failure as text.
template <class T>
std::expected<void, std::string> step(std::expected<std::expected<T, varnok_kv::KvError>, std::string> outcome,
                                      std::string_view what) {
  if (!outcome) return std::unexpected(fmt::format("{}: {}", what, outcome.error()));
  if (!*outcome) return std::unexpected(fmt::format("{}: {}", what, outcome->error().display()));
  return {};
}

}  // namespace

std::expected<std::unique_ptr<OwnerNode>, std::string> OwnerNode::start(std::shared_ptr<varnok_framework::Runtime> runtime,
                                                                         const std::string& etcd_endpoint,
                                                                         const std::string& cluster, const std::string& id,
                                                                         const std::filesystem::path& share_dir,
                                                                         std::uint64_t segment_len, std::uint8_t seed) {
  std::unique_ptr<OwnerNode> self(new OwnerNode());
  self->runtime_ = runtime;
  varnok_davad_testing::DavadNodeOptions options;
  options.role = "client";
  // What the master looks for before it asks an owner for its segment.
  options.metadata = {{"client", "true"}, {"p2p_relay", "true"}};
  auto node = varnok_davad_testing::DavadNode::start(runtime, etcd_endpoint, cluster, id, options);
  if (!node) return std::unexpected(node.error());
  self->node_ = std::move(*node);

  auto fw = std::make_shared<SegmentFramework>(runtime);
  self->fw_ = fw;
  fw->cluster = self->node_->cluster_manager();
  fw->p2p = self->node_->module();
  seg::ClientSegPoolNewArg pool_arg;
  pool_arg.share_mem_path = share_dir.string();
  pool_arg.dram = segment_len;
  pool_arg.cluster_name = cluster;
  pool_arg.etcd_addresses = {etcd_endpoint};
  auto pool = self->run(seg::ClientSegPool::construct(std::move(pool_arg)));
  if (auto s = step(pool, "ClientSegPool construct"); !s) return std::unexpected(s.error());
  fw->pool = std::move(**pool);
  cr::ClientTransferEngineNewArg engine_arg;
  engine_arg.instance_name = id;
  engine_arg.transfer_engine = cr::TransferEngineType::P2p;
  engine_arg.engine_number = 12345;
  fw->engine = self->run(te::ClientTransferEngine::construct(std::move(engine_arg)))->value();
  SegmentFramework::attach_views(fw);

  if (auto s = step(self->run(fw->pool->init2_for_init_dag()), "ClientSegPool init2"); !s) return std::unexpected(s.error());
  if (auto s = step(self->run(fw->engine->init2_for_init_dag()), "ClientTransferEngine init2"); !s) {
    return std::unexpected(s.error());
  }
  if (auto s = step(self->run(fw->pool->init3_for_init_dag()), "ClientSegPool init3"); !s) return std::unexpected(s.error());

  auto guard = self->run(fw->pool->cpu_mem_read_guard());
  if (!guard || !*guard) return std::unexpected(std::string("no segment after init"));
  self->rw_base_ = (**guard)->rw_base();
  self->ro_base_ = (**guard)->ro_base();
  self->len_ = (**guard)->len();
  auto* bytes = reinterpret_cast<std::uint8_t*>(self->rw_base_);
  for (std::size_t i = 0; i < segment_len; ++i) bytes[i] = owner_pattern(seed, i);
  return self;
}

std::expected<cr::TransferBreakdown, std::string> OwnerNode::transfer(std::optional<std::string> peer,
                                                                      std::uint64_t src_addr, std::uint64_t target_addr,
                                                                      std::uint64_t len, te::TransferDirection direction) {
  auto out = run(fw_->engine->transfer_data_no_copy(std::move(peer), src_addr, target_addr, len, std::nullopt, direction));
  if (!out) return std::unexpected(out.error());
  if (!*out) return std::unexpected(out->error().display());
  return std::move(**out);
}

bool OwnerNode::segment_free() const { return fw_->pool->cpu_allocated_mem()->lock->try_write().has_value(); }

std::expected<void, std::string> OwnerNode::stop() {
  stopped_ = true;
  fw_->stop();
  if (auto s = step(run(fw_->pool->shutdown()), "ClientSegPool shutdown"); !s) return s;
  if (auto s = step(run(fw_->engine->shutdown()), "ClientTransferEngine shutdown"); !s) return s;
  fw_->join_tasks();
  return node_->stop();
}

OwnerNode::~OwnerNode() {
  if (!stopped_ && fw_) fw_->stop();
}

}  // namespace varnok_kv_testing
