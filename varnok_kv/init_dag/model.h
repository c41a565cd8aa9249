// The model of a KV process's initialisation graph: steps (a module's construct step, its later
// init steps, and the one attach-views step) and resources (readiness conditions a graph waits
// for), each a node with the nodes it depends on. Each process role has one static table, a
// variant; the runner (runner.h) executes one table in dependency order.
//
// A table lists its nodes in ascending NodeId order: steps first, numbered in ascending byte order
// of their names, then resources by ResourceId. `validate_table` checks the shape at compile time.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "varnok_framework/display.h"

namespace varnok_kv::framework_init_generated {

enum class NodeKind : std::uint8_t { Step = 0, Resource = 1 };

// The resources, numbered the same in every variant.
enum class ResourceId : std::uint8_t {
  ClusterMemberWatchReady = 0,
  OwnerSharedMemBundleReady = 1,
  PromRemoteWriteWaitReady = 2,
};
// The framework's resource registry has one slot per ResourceId.
inline constexpr std::size_t kResourceCount = 3;

// "cluster_member_watch_ready", "owner_shared_mem_bundle_ready", "prom_remote_write_wait_ready".
std::string_view resource_name(ResourceId id);
// The resource's node name: "res:" and its name.
std::string_view resource_node_name(ResourceId id);

// Ordered by kind, then index: every step before every resource.
struct NodeId {
  NodeKind kind = NodeKind::Step;
  std::uint8_t index = 0;

  static constexpr NodeId step(std::uint8_t index) { return {NodeKind::Step, index}; }
  static constexpr NodeId resource(ResourceId id) { return {NodeKind::Resource, static_cast<std::uint8_t>(id)}; }
  constexpr auto operator<=>(const NodeId&) const = default;
};

enum class ExecMode : std::uint8_t {
  Inline = 0,      // the runner awaits the step
  AsyncSpawn = 1,  // the step runs as a framework task; the node succeeds at once
  BestEffort = 2,  // the step runs under `best_effort` rules
};

struct BestEffortCfg {
  std::uint64_t timeout_ms = 0;
  bool fail_on_timeout = false;
  bool fail_on_error = false;
};

struct NodeSpec {
  std::span<const NodeId> deps;
  std::optional<BestEffortCfg> best_effort;
  ExecMode mode = ExecMode::Inline;
  NodeId id;
};

// The failure of a graph run: a message and the chain of its causes, outermost first.
class InitError {
 public:
  explicit InitError(std::string message) { chain_.push_back(std::move(message)); }

  // The same error wrapped in `message` (which becomes the outermost).
  InitError context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }
  const std::string& message() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }
  // Every message of the chain joined by ": ".
  std::string chain_text() const;

 private:
  std::vector<std::string> chain_;
};

using InitResult = std::expected<void, InitError>;

// One construct argument of a variant's argument store, taken exactly once by its module's
// construct step.
template <class T>
class ArgSlot {
 public:
  explicit ArgSlot(T value) : value_(std::move(value)) {}

  // Fails with "<slot> arg already taken" once the argument is gone.
  std::expected<T, InitError> take(std::string_view slot) {
    std::lock_guard lock(mu_);
    if (!value_) return std::unexpected(InitError(fmt::format("{} arg already taken", slot)));
    return *std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<T> value_;
};

// The general error of a failing module operation: exactly its display text.
template <class E>
InitError step_error(const E& error) {
  return InitError(fmt::format("{}", error));
}

// A shipped table's shape: nodes strictly ascending by NodeId, steps numbered 0 to n-1, each
// dependency list ascending and naming other nodes of the table, best-effort settings wherever the
// mode needs them, no cycle, and step names strictly ascending (StepIds follow their byte order).
// The runner itself takes any table: one that cannot complete ends in its stall error.
constexpr bool validate_table(std::span<const NodeSpec> table, std::span<const std::string_view> step_names) {
  constexpr std::size_t kMaxNodes = 256;
  if (table.size() > kMaxNodes) return false;
  for (std::size_t i = 1; i < step_names.size(); ++i) {
    if (!(step_names[i - 1] < step_names[i])) return false;
  }
  std::size_t steps = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const NodeSpec& n = table[i];
    if (i > 0 && !(table[i - 1].id < n.id)) return false;
    if (n.id.kind == NodeKind::Step) {
      if (n.id.index != steps++) return false;
    } else if (n.id.index >= kResourceCount) {
      return false;
    }
    if (n.mode == ExecMode::BestEffort && !n.best_effort) return false;
    for (std::size_t d = 0; d < n.deps.size(); ++d) {
      if (d > 0 && !(n.deps[d - 1] < n.deps[d])) return false;
      if (n.deps[d] == n.id) return false;
      bool known = false;
      for (const NodeSpec& m : table) known = known || m.id == n.deps[d];
      if (!known) return false;
    }
  }
  if (steps != step_names.size()) return false;
  // No cycle: repeatedly retire nodes whose dependencies are all retired.
  std::size_t retired = 0;
  bool progress = true;
  std::array<bool, kMaxNodes> done{};
  while (progress) {
    progress = false;
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (done[i]) continue;
      bool ready = true;
      for (const NodeId& dep : table[i].deps) {
        for (std::size_t j = 0; j < table.size(); ++j) {
          if (table[j].id == dep && !done[j]) ready = false;
        }
      }
      if (ready) {
        done[i] = true;
        ++retired;
        progress = true;
      }
    }
  }
  return retired == table.size();
}

}  // namespace varnok_kv::framework_init_generated

template <>
struct fmt::formatter<varnok_kv::framework_init_generated::InitError> : varnok_framework::DisplayFormatter {
  auto format(const varnok_kv::framework_init_generated::InitError& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.chain_text());
  }
};
