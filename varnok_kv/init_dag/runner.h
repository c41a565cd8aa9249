// The runner of an initialisation graph: a topological scheduler over one variant's table. Every
// node whose dependencies have completed starts at once (nodes ready together start in NodeId
// order); all running nodes are operations of the runner's own task, so they interleave while one
// waits but never run in parallel. The first failing node ends the run with "init node failed:
// <node>" around its error, after every node still running has been cancelled at its current wait
// and has ended; nodes not started never start. A table that cannot complete ends in a stall error
// instead of hanging.
//
// A graph G supplies its variant name, table and step names, the argument store built from its
// InitArgs record, the body of each step (`run_step_inner`, with or without the store) and the hooks
// of each resource it contains, and reaches the FrameworkCore of its host (the framework handle the
// steps fill). Include this only where a variant is defined.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "varnok_framework/runtime.h"
#include "varnok_kv/framework/framework_core.h"
#include "varnok_kv/init_dag/model.h"
#include "varnok_util/log/log.h"
#include "varnok_util/scoped_future_set.h"

namespace varnok_kv::framework_init_generated {

using varnok_framework::Task;

inline constexpr std::string_view kInitDagLog = "varnok_kv::init_dag";

template <class G>
concept InitGraph = requires(typename G::Host host, typename G::ArgsStore* store, std::uint8_t step, ResourceId res) {
  typename G::InitArgs;
  { G::kVariant } -> std::convertible_to<std::string_view>;
  { G::table() } -> std::same_as<std::span<const NodeSpec>>;
  { G::step_name(step) } -> std::same_as<std::string_view>;
  { G::core(host) } -> std::same_as<framework::FrameworkCore&>;
  { G::run_step_inner(store, host, step) } -> std::same_as<Task<InitResult>>;
  { G::run_resource_hooks(host, res) } -> std::same_as<Task<InitResult>>;
  requires std::constructible_from<typename G::ArgsStore, typename G::InitArgs&&>;
};

template <InitGraph G>
std::string_view node_name(NodeId id) {
  if (id.kind == NodeKind::Step) return G::step_name(id.index);
  return resource_node_name(static_cast<ResourceId>(id.index));
}

// The body of an async-spawned step: failures are logged, never reported.
template <InitGraph G>
Task<void> run_step(typename G::Host host, std::uint8_t step) {
  auto result = co_await G::run_step_inner(nullptr, host, step);
  if (!result) {
    VARNOK_EVENT(Level::Warn, kInitDagLog,
                 VARNOK_FIELDS(kv("step", G::step_name(step)), kv("err", fmt::format("{}", result.error()))),
                 "async-spawn init step failed");
  }
}

template <InitGraph G>
Task<InitResult> run_resource(typename G::Host host, ResourceId id) {
  VARNOK_INFO(kInitDagLog, "init-dag: resource {}", resource_name(id));
  auto hooks = co_await G::run_resource_hooks(host, id);
  if (!hooks) co_return hooks;
  G::core(host).mark_resource_ready(static_cast<std::size_t>(id));
  co_return InitResult{};
}

template <InitGraph G>
Task<InitResult> run_best_effort(typename G::ArgsStore* store, typename G::Host host, std::uint8_t step,
                                 BestEffortCfg cfg) {
  const auto name = G::step_name(step);
  // A deadline past the clock's range means none.
  using Clock = std::chrono::steady_clock;
  const auto left = Clock::time_point::max() - Clock::now();
  const bool bounded =
      std::chrono::duration_cast<std::chrono::milliseconds>(left).count() > static_cast<std::int64_t>(
          std::min<std::uint64_t>(cfg.timeout_ms, std::numeric_limits<std::int64_t>::max()));
  std::optional<InitResult> outcome;
  if (bounded) {
    auto timed = co_await varnok_framework::timeout(std::chrono::milliseconds(cfg.timeout_ms),
                                                    G::run_step_inner(store, host, step));
    outcome = std::move(timed);
  } else {
    outcome = co_await G::run_step_inner(store, host, step);
  }
  if (!outcome) {
    if (cfg.fail_on_timeout) {
      co_return std::unexpected(InitError(fmt::format("best-effort init step timed out (timeout_ms={})", cfg.timeout_ms)));
    }
    VARNOK_EVENT(Level::Warn, kInitDagLog, VARNOK_FIELDS(kv("step", name), kv("timeout_ms", cfg.timeout_ms)),
                 "best-effort init step timed out; continuing");
    co_return InitResult{};
  }
  if (!*outcome && !cfg.fail_on_error) {
    VARNOK_EVENT(Level::Warn, kInitDagLog,
                 VARNOK_FIELDS(kv("step", name), kv("err", fmt::format("{}", outcome->error()))),
                 "best-effort init step failed; continuing");
    co_return InitResult{};
  }
  co_return std::move(*outcome);
}

template <InitGraph G>
Task<std::pair<NodeId, InitResult>> run_node(typename G::Host host, std::shared_ptr<typename G::ArgsStore> store,
                                             NodeSpec spec) {
  InitResult result;
  if (spec.id.kind == NodeKind::Resource) {
    result = co_await run_resource<G>(host, static_cast<ResourceId>(spec.id.index));
    co_return std::pair{spec.id, std::move(result)};
  }
  const std::uint8_t step = spec.id.index;
  switch (spec.mode) {
    case ExecMode::Inline:
      result = co_await G::run_step_inner(store.get(), host, step);
      break;
    case ExecMode::AsyncSpawn: {
      auto& core = G::core(host);
      auto handle = core.spawn_boxed(run_step<G>(host, step));
      core.push_join_handle(fmt::format("init_async:{}", G::step_name(step)), std::move(handle));
      break;
    }
    case ExecMode::BestEffort:
      if (!spec.best_effort) {
        result = std::unexpected(InitError("best_effort cfg must exist"));
        break;
      }
      result = co_await run_best_effort<G>(store.get(), host, step, *spec.best_effort);
      break;
  }
  co_return std::pair{spec.id, std::move(result)};
}

template <InitGraph G>
Task<InitResult> run_dag(typename G::Host host, std::shared_ptr<typename G::ArgsStore> store) {
  const std::span<const NodeSpec> table = G::table();
  std::map<NodeId, std::size_t> indegree;
  std::map<NodeId, std::vector<NodeId>> dependents;
  std::map<NodeId, const NodeSpec*> spec;
  for (const NodeSpec& node : table) {
    indegree[node.id] = 0;
    dependents[node.id];
    spec[node.id] = &node;
  }
  for (const NodeSpec& node : table) {
    for (const NodeId& dep : node.deps) {
      ++indegree[node.id];
      dependents[dep].push_back(node.id);
    }
  }
  std::set<NodeId> ready;
  for (const auto& [id, count] : indegree) {
    if (count == 0) ready.insert(id);
  }

  varnok_util::scoped_future_set::ScopedFutureSet<std::pair<NodeId, InitResult>> running;
  std::size_t completed = 0;
  for (;;) {
    if (completed == table.size()) co_return InitResult{};
    while (!ready.empty()) {
      const NodeId id = *ready.begin();
      ready.erase(ready.begin());
      running.push(run_node<G>(host, store, *spec.at(id)));
    }
    auto next = co_await running.next();
    if (!next) co_return std::unexpected(InitError("init dag runner stalled: no ready nodes and no running tasks"));
    auto [id, result] = std::move(*next);
    if (!result) {
      co_await running.cancel_and_wait();
      co_return std::unexpected(std::move(result.error()).context(fmt::format("init node failed: {}", node_name<G>(id))));
    }
    ++completed;
    for (const NodeId& dependent : dependents[id]) {
      if (--indegree[dependent] == 0) ready.insert(dependent);
    }
  }
}

// Stores a resource registry of kResourceCount slots in the framework, moves the arguments into
// the variant's store and runs the graph; a failure is wrapped in "run init dag". Arguments no
// step took are dropped with the store.
template <InitGraph G>
Task<InitResult> init_framework(typename G::Host host, typename G::InitArgs args) {
  G::core(host).init_set_resource_registry(std::make_unique<varnok_framework::ResourceRegistry>(kResourceCount));
  auto store = std::make_shared<typename G::ArgsStore>(std::move(args));
  VARNOK_EVENT(Level::Info, kInitDagLog, VARNOK_FIELDS(kv("variant", G::kVariant)), "init-dag: begin");
  auto run = co_await run_dag<G>(host, std::move(store));
  if (!run) co_return std::unexpected(std::move(run.error()).context("run init dag"));
  VARNOK_EVENT(Level::Info, kInitDagLog, VARNOK_FIELDS(kv("variant", G::kVariant)), "init-dag: initialized");
  co_return InitResult{};
}

}  // namespace varnok_kv::framework_init_generated
