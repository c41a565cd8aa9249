// The init graph runner over graphs of stub modules: waves and their start order, error chains, the
// nodes a failure cancels, the execution modes, stalls; and the framework's resumable shutdown of
// what a run (or a failed run) started.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "testing/poll.h"
#include "varnok_framework/sync.h"
#include "varnok_kv/framework/framework_core.h"
#include "varnok_kv/init_dag/runner.h"

namespace varnok_kv::framework_init_generated {
namespace {

using namespace std::chrono_literals;
using framework::FrameworkCore;
using framework::ModuleShutdownHook;
using framework::ShutdownResult;
using varnok_framework::Runtime;
using varnok_testing::LogCapture;

// ---- stub modules and their framework ----------------------------------------------------------

class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

struct StubView {};

class StubModule final : public varnok_framework::LogicalModule<StubView, KvError> {
 public:
  StubModule(std::string name, std::shared_ptr<Journal> journal) : name_(std::move(name)), journal_(std::move(journal)) {}

  void attach_view(StubView) override { journal_->add(name_ + ".attach_view"); }
  Task<HookResult> prepare_shutdown() override { co_return hook("prepare", prepare_failures_); }
  Task<HookResult> before_shutdown() override { co_return hook("before", before_failures_); }
  Task<HookResult> shutdown() override {
    if (shutdown_gate_) {
      journal_->add(name_ + ".shutdown.waiting");
      co_await shutdown_gate_->notified();
    }
    co_return hook("shutdown", shutdown_failures_);
  }

  int prepare_failures_ = 0;
  int before_failures_ = 0;
  int shutdown_failures_ = 0;
  std::shared_ptr<varnok_framework::Notify> shutdown_gate_;

 private:
  HookResult hook(std::string_view phase, int& failures) {
    if (failures > 0) {
      --failures;
      journal_->add(fmt::format("{}.{}.failed", name_, phase));
      return std::unexpected(KvError::from_message(fmt::format("{} {} failed", name_, phase)));
    }
    journal_->add(fmt::format("{}.{}", name_, phase));
    return {};
  }

  std::string name_;
  std::shared_ptr<Journal> journal_;
};

class StubFramework final : public FrameworkCore {
 public:
  static constexpr std::size_t kSlots = 3;  // Alpha, Beta, Gamma
  StubFramework() : FrameworkCore("stub:test") {}

  void set(std::size_t slot, std::shared_ptr<StubModule> module) {
    if (!slots_[slot].set(std::move(module))) varnok_framework::panic("stub slot set twice");
  }
  std::shared_ptr<StubModule> get(std::size_t slot) const {
    const auto* m = slots_[slot].get();
    return m ? *m : nullptr;
  }

  std::shared_ptr<Journal> journal = std::make_shared<Journal>();

 protected:
  std::vector<ModuleShutdownHook> module_shutdown_hooks() const override {
    std::vector<ModuleShutdownHook> hooks;
    for (std::size_t i = 0; i < kSlots; ++i) hooks.push_back(framework::module_shutdown_hook(get(i)));
    return hooks;
  }

 private:
  std::array<varnok_framework::OnceCell<std::shared_ptr<StubModule>>, kSlots> slots_;
};

// ---- the stub graph: a table and a behaviour per step, set by each test ------------------------

struct Behaviour {
  enum class Kind { Construct, Init, AttachViews, Fail, WaitForever, Gate } kind = Kind::Init;
  std::size_t slot = 0;
  std::string text{};  // module name, or failure text
  std::shared_ptr<varnok_framework::Notify> gate{};
};

struct StubGraphState {
  std::vector<std::string_view> names;
  std::vector<NodeSpec> table;
  std::vector<Behaviour> steps;
  std::map<ResourceId, std::optional<std::string>> resource_failures;
};
StubGraphState g_graph;

struct StubGraph {
  using Host = std::shared_ptr<StubFramework>;
  struct InitArgs {
    std::array<std::string, StubFramework::kSlots> names;
  };
  struct ArgsStore {
    explicit ArgsStore(InitArgs args)
        : slots{ArgSlot<std::string>(args.names[0]), ArgSlot<std::string>(args.names[1]),
                ArgSlot<std::string>(args.names[2])} {}
    std::array<ArgSlot<std::string>, StubFramework::kSlots> slots;
  };
  static constexpr std::string_view kVariant = "stub";

  static std::span<const NodeSpec> table() { return g_graph.table; }
  static std::string_view step_name(std::uint8_t step) { return g_graph.names.at(step); }
  static FrameworkCore& core(const Host& host) { return *host; }
  static Task<InitResult> run_step_inner(ArgsStore* store, Host host, std::uint8_t step) {
    return run_behaviour(store, std::move(host), step_name(step), g_graph.steps.at(step));
  }
  static Task<InitResult> run_resource_hooks(Host host, ResourceId id) {
    host->journal->add(fmt::format("start {}", resource_node_name(id)));
    auto failure = g_graph.resource_failures[id];
    if (failure) co_return std::unexpected(InitError(*failure));
    co_return InitResult{};
  }

  static Task<InitResult> run_behaviour(ArgsStore* store, Host host, std::string_view name, Behaviour b) {
    host->journal->add(fmt::format("start {}", name));
    switch (b.kind) {
      case Behaviour::Kind::Construct: {
        if (store == nullptr) co_return std::unexpected(InitError("construct step requires args store"));
        auto arg = store->slots[b.slot].take(b.text);
        if (!arg) co_return std::unexpected(std::move(arg.error()));
        if (b.gate) co_await b.gate->notified();
        host->set(b.slot, std::make_shared<StubModule>(*arg, host->journal));
        co_return InitResult{};
      }
      case Behaviour::Kind::Init:
        if (!host->get(b.slot)) varnok_framework::panic("module not initialized when required by init dag");
        co_return InitResult{};
      case Behaviour::Kind::AttachViews:
        host->init_mark_views_ready();
        for (std::size_t i = 0; i < StubFramework::kSlots; ++i) {
          if (auto m = host->get(i)) m->attach_view(StubView{});
        }
        co_return InitResult{};
      case Behaviour::Kind::Fail:
        co_return std::unexpected(step_error(KvError::from_message(b.text)));
      case Behaviour::Kind::WaitForever: {
        // Journals "ended <name>" when the frame goes, however it ends.
        struct Ended {
          std::shared_ptr<Journal> journal;
          std::string name;
          ~Ended() { journal->add("ended " + name); }
        } ended{host->journal, std::string(name)};
        varnok_framework::Notify never;
        co_await never.notified();
        co_return InitResult{};
      }
      case Behaviour::Kind::Gate:
        co_await b.gate->notified();
        co_return InitResult{};
    }
    co_return InitResult{};
  }
};
static_assert(InitGraph<StubGraph>);

NodeSpec node(NodeId id, std::span<const NodeId> deps, ExecMode mode = ExecMode::Inline,
              std::optional<BestEffortCfg> cfg = std::nullopt) {
  return NodeSpec{deps, cfg, mode, id};
}

constexpr NodeId S(std::uint8_t i) { return NodeId::step(i); }
constexpr NodeId R0 = NodeId::resource(ResourceId::ClusterMemberWatchReady);

// Steps (ascending names) and the dependency lists of the wave graph.
constexpr std::array<std::string_view, 6> kWaveNames = {
    "Alpha.step.0.construct", "Alpha.step.1.init2",           "Beta.step.0.construct",
    "Beta.step.1.init2",      "Framework.step.0.attach_views", "Gamma.step.0.construct"};
constexpr std::array<NodeId, 0> kNone{};
constexpr std::array<NodeId, 3> kAlphaInit{S(0), S(4), R0};
constexpr std::array<NodeId, 2> kBetaInit{S(2), S(4)};
constexpr std::array<NodeId, 2> kAttach{S(0), S(2)};
constexpr std::array<NodeId, 1> kAfterBetaInit{S(3)};
constexpr std::array<NodeId, 1> kAfterAttach{S(4)};

// 0 Alpha.construct, 2 Beta.construct | 4 attach | 3 Beta.init2 | 5 Gamma.construct, res0 | 1 Alpha.init2
void use_wave_graph() {
  g_graph = StubGraphState{};
  g_graph.names.assign(kWaveNames.begin(), kWaveNames.end());
  g_graph.table = {node(S(0), kNone),          node(S(1), kAlphaInit), node(S(2), kNone),
                   node(S(3), kBetaInit),      node(S(4), kAttach),    node(S(5), kAfterBetaInit),
                   node(R0, kAfterBetaInit)};
  using K = Behaviour::Kind;
  g_graph.steps = {{K::Construct, 0, "alpha"}, {K::Init, 0, {}}, {K::Construct, 1, "beta"},
                   {K::Init, 1, {}},           {K::AttachViews},  {K::Construct, 2, "gamma"}};
}

const StubGraph::InitArgs kArgs{{"Alpha", "Beta", "Gamma"}};

std::shared_ptr<Runtime> make_runtime() {
  return Runtime::create(Runtime::Options{.name = "init-dag-test", .worker_threads = 4});
}

// Creates the stub framework on the runtime and runs the graph on it. The journal is read in the
// same task right when the run returns, before anything else on its strand could run.
struct GraphRun {
  std::shared_ptr<StubFramework> fw;
  InitResult result;
  std::vector<std::string> journal;
};
GraphRun run_graph(Runtime& rt) {
  auto out = rt.block_on([]() -> Task<GraphRun> {
    auto fw = std::make_shared<StubFramework>();
    auto result = co_await init_framework<StubGraph>(fw, kArgs);
    auto journal = fw->journal->take();
    co_return GraphRun{fw, std::move(result), std::move(journal)};
  }());
  return std::move(out.value());
}

ShutdownResult shutdown(Runtime& rt, const std::shared_ptr<StubFramework>& fw) {
  return rt.block_on(fw->shutdown()).value();
}

std::string error_text(const ShutdownResult& r) { return r ? "<ok>" : fmt::format("{}", r.error()); }

// ---- runner ---------------------------------------------------------------------------------------

TEST(InitDagRunner, NodesStartInWavesInNodeIdOrderAndResourcesAreMarked) {
  use_wave_graph();
  auto rt = make_runtime();
  auto& logs = LogCapture::instance();
  logs.start(std::string(kInitDagLog));
  auto [fw, result, journal] = run_graph(*rt);
  ASSERT_TRUE(result) << fmt::format("{}", result.error());
  EXPECT_EQ(journal, (std::vector<std::string>{"start Alpha.step.0.construct", "start Beta.step.0.construct",
                                                "start Framework.step.0.attach_views", "Alpha.attach_view",
                                                "Beta.attach_view", "start Beta.step.1.init2",
                                                "start Gamma.step.0.construct", "start res:cluster_member_watch_ready",
                                                "start Alpha.step.1.init2"}));
  EXPECT_TRUE(fw->resource_registry().is_ready(0));
  EXPECT_FALSE(fw->resource_registry().is_ready(1));
  auto lines = logs.lines();
  logs.stop();
  using varnok_util::log::Level;
  EXPECT_EQ(lines, (std::vector<LogCapture::Line>{{Level::Info, "init-dag: begin"},
                                                  {Level::Info, "init-dag: resource cluster_member_watch_ready"},
                                                  {Level::Info, "init-dag: initialized"}}));
  EXPECT_TRUE(shutdown(*rt, fw));
}

// A failing step ends the run with its chain; the node waiting meanwhile is cancelled and has ended
// when the run returns; a construct not yet started never runs; the shutdown then stops exactly
// the modules that were stored.
TEST(InitDagRunner, FailureCarriesItsChainCancelsRunningNodesAndShutdownStopsWhatStarted) {
  use_wave_graph();
  g_graph.steps[1] = {Behaviour::Kind::WaitForever};  // Alpha.init2 never ends...
  g_graph.table[1] = node(S(1), kAfterAttach);        // ...and starts right after attach
  g_graph.steps[3] = {Behaviour::Kind::Gate, 0, {}, std::make_shared<varnok_framework::Notify>()};  // nor Beta.init2
  g_graph.steps[5] = {Behaviour::Kind::Fail, 0, "gamma broke"};
  g_graph.table[5] = node(S(5), kAfterAttach);
  auto rt = make_runtime();
  auto [fw, result, journal] = run_graph(*rt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(),
            (std::vector<std::string>{"run init dag", "init node failed: Gamma.step.0.construct",
                                      KvError::from_message("gamma broke").display()}));
  EXPECT_EQ(fmt::format("{}", result.error()),
            "run init dag: init node failed: Gamma.step.0.construct: " + KvError::from_message("gamma broke").display());
  EXPECT_EQ(journal, (std::vector<std::string>{"start Alpha.step.0.construct", "start Beta.step.0.construct",
                                                "start Framework.step.0.attach_views", "Alpha.attach_view",
                                                "Beta.attach_view", "start Alpha.step.1.init2",
                                                "start Beta.step.1.init2", "start Gamma.step.0.construct",
                                                "ended Alpha.step.1.init2"}))
      << "a running node outlived the failed run";
  EXPECT_FALSE(fw->resource_registry().is_ready(0));

  ASSERT_TRUE(shutdown(*rt, fw));
  EXPECT_EQ(fw->journal->take(), (std::vector<std::string>{"Alpha.prepare", "Beta.prepare", "Alpha.before",
                                                           "Beta.before", "Alpha.shutdown", "Beta.shutdown"}));
}

TEST(InitDagRunner, ACancelledConstructStoresNoModuleAndAResourceFailureIsANodeFailure) {
  use_wave_graph();
  auto never = std::make_shared<varnok_framework::Notify>();
  g_graph.steps[2] = {Behaviour::Kind::Construct, 1, "beta", never};  // Beta's constructor never returns
  constexpr static std::array<NodeId, 1> kAfterAlpha{S(0)};
  g_graph.table[6] = node(R0, kAfterAlpha);
  g_graph.resource_failures[ResourceId::ClusterMemberWatchReady] = "ClusterManager watching is not started";
  auto rt = make_runtime();
  auto [fw, result, journal] = run_graph(*rt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain_text(),
            "run init dag: init node failed: res:cluster_member_watch_ready: ClusterManager watching is not started");
  EXPECT_TRUE(fw->get(0));
  EXPECT_FALSE(fw->get(1)) << "a cancelled construct stored its module";
  EXPECT_FALSE(fw->views_ready());
}

TEST(InitDagRunner, ATableThatCannotCompleteStalls) {
  g_graph = StubGraphState{};
  g_graph.names = {"Alpha.step.0.construct", "Beta.step.0.construct"};
  constexpr static std::array<NodeId, 1> kOnBeta{S(1)};
  constexpr static std::array<NodeId, 1> kOnAlpha{S(0)};
  g_graph.table = {node(S(0), kOnBeta), node(S(1), kOnAlpha)};
  g_graph.steps = {{Behaviour::Kind::Construct, 0, "alpha"}, {Behaviour::Kind::Construct, 1, "beta"}};
  static_assert(!validate_table(std::array{NodeSpec{kOnBeta, std::nullopt, ExecMode::Inline, S(0)},
                                           NodeSpec{kOnAlpha, std::nullopt, ExecMode::Inline, S(1)}},
                                std::array<std::string_view, 2>{"Alpha.step.0.construct", "Beta.step.0.construct"}));
  auto rt = make_runtime();
  auto [fw, result, journal] = run_graph(*rt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain_text(), "run init dag: init dag runner stalled: no ready nodes and no running tasks");
  EXPECT_TRUE(journal.empty());
}

TEST(InitDagRunner, ASecondTakeOfAnArgumentAndAConstructWithoutStoreFail) {
  g_graph = StubGraphState{};
  g_graph.names = {"Alpha.step.0.construct", "Alpha.step.1.construct_again", "Beta.step.0.construct"};
  constexpr static std::array<NodeId, 1> kAfterFirst{S(0)};
  g_graph.table = {node(S(0), kNone), node(S(1), kAfterFirst), node(S(2), kNone, ExecMode::AsyncSpawn)};
  g_graph.steps = {{Behaviour::Kind::Construct, 0, "alpha"},
                   {Behaviour::Kind::Construct, 0, "alpha"},
                   {Behaviour::Kind::Construct, 1, "beta"}};
  auto rt = make_runtime();
  auto& logs = LogCapture::instance();
  logs.start(std::string(kInitDagLog));
  auto [fw, result, journal] = run_graph(*rt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain_text(),
            "run init dag: init node failed: Alpha.step.1.construct_again: alpha arg already taken");
  // The async-spawned construct ran without the store; its failure is only logged.
  ASSERT_TRUE(shutdown(*rt, fw));
  EXPECT_FALSE(fw->get(1));
  auto lines = logs.lines();
  logs.stop();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      LogCapture::Line{varnok_util::log::Level::Warn, "async-spawn init step failed"}),
            lines.end());
}

// Best-effort nodes: a step that completes without waiting wins even against a zero timeout; a
// timeout continues or fails as configured; an error continues or fails as configured; a timeout
// past the clock's range never fires.
TEST(InitDagRunner, BestEffortNodesFollowTheirSettings) {
  struct Case {
    Behaviour::Kind kind;
    BestEffortCfg cfg;
    std::optional<std::string> error;
  };
  auto gate = std::make_shared<varnok_framework::Notify>();
  const std::vector<Case> cases = {
      {Behaviour::Kind::Init, {0, true, true}, std::nullopt},
      {Behaviour::Kind::Gate, {20, false, true}, std::nullopt},
      {Behaviour::Kind::Gate, {20, true, false}, "best-effort init step timed out (timeout_ms=20)"},
      {Behaviour::Kind::Fail, {1000, true, false}, std::nullopt},
      {Behaviour::Kind::Fail, {1000, false, true}, KvError::from_message("boom").display()},
      {Behaviour::Kind::Init, {std::numeric_limits<std::uint64_t>::max(), true, true}, std::nullopt},
  };
  auto rt = make_runtime();
  for (const auto& c : cases) {
    g_graph = StubGraphState{};
    g_graph.names = {"Alpha.step.0.construct", "Alpha.step.1.best_effort"};
    constexpr static std::array<NodeId, 1> kAfterConstruct{S(0)};
    g_graph.table = {node(S(0), kNone), node(S(1), kAfterConstruct, ExecMode::BestEffort, c.cfg)};
    g_graph.steps = {{Behaviour::Kind::Construct, 0, "alpha"}, {c.kind, 0, "boom", gate}};
    auto [fw, result, journal] = run_graph(*rt);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().chain_text(), "run init dag: init node failed: Alpha.step.1.best_effort: " + *c.error);
    } else {
      EXPECT_TRUE(result) << fmt::format("{}", result.error());
    }
  }
}

// ---- resumable shutdown -----------------------------------------------------------------------------

TEST(FrameworkShutdown, AFailedModuleStepIsRetriedByTheNextCallWithoutRepeatingEarlierSteps) {
  use_wave_graph();
  auto rt = make_runtime();
  auto [fw, result, journal] = run_graph(*rt);
  ASSERT_TRUE(result);
  fw->get(1)->shutdown_failures_ = 1;
  auto& logs = LogCapture::instance();
  logs.start("varnok_kv::framework");

  EXPECT_EQ(error_text(shutdown(*rt, fw)), KvError::from_message("Beta shutdown failed").display());
  EXPECT_EQ(fw->journal->take(),
            (std::vector<std::string>{"Alpha.prepare", "Beta.prepare", "Gamma.prepare", "Alpha.before", "Beta.before",
                                      "Gamma.before", "Alpha.shutdown", "Beta.shutdown.failed"}));
  EXPECT_FALSE(fw->register_shutdown_poller().is_running()) << "the poller stops between prepare and before";

  EXPECT_TRUE(shutdown(*rt, fw));
  EXPECT_EQ(fw->journal->take(), (std::vector<std::string>{"Beta.shutdown", "Gamma.shutdown"}));
  EXPECT_TRUE(shutdown(*rt, fw));
  EXPECT_TRUE(fw->journal->take().empty());

  auto lines = logs.lines();
  logs.stop();
  ASSERT_EQ(lines.size(), 3u) << "shutdown begin twice, then the banner once";
  EXPECT_EQ(lines[0].message, "shutdown begin");
  EXPECT_EQ(lines[1].message, "shutdown begin");
  EXPECT_EQ(lines[2].message,
            "\n===============================================\n"
            "||                                           ||\n"
            "||     🚀  Shutdown Complete (stub:test)  🚀     ||\n"
            "||                                           ||\n"
            "||               👋  Goodbye!  👋            ||\n"
            "||                                           ||\n"
            "===============================================\n");
}

TEST(FrameworkShutdown, AFailedPreShutdownKeepsThePollerRunningUntilTheParticipantFinishes) {
  auto rt = make_runtime();
  auto fw = rt->block_on([]() -> Task<std::shared_ptr<StubFramework>> { co_return std::make_shared<StubFramework>(); }())
                .value();
  auto participant = fw->pre_shutdown_barrier().register_participant("fs").value();
  EXPECT_FALSE(fw->request_pre_shutdown());
  fw->request_shutdown();
  EXPECT_TRUE(fw->register_shutdown_poller().is_running());

  // The participant fails one attempt while the first call waits.
  auto first = rt->spawn(fw->shutdown());
  EXPECT_TRUE(rt->block_on(participant.wait_requested()).value());
  ASSERT_TRUE(varnok_testing::eventually([&] {
    participant.report_attempt_failure("still flushing");
    return first.is_finished();
  }));
  const std::string failed = error_text(first.join().value());
  EXPECT_TRUE(failed.starts_with("dependent fs pre-shutdown attempt ")) << failed;
  EXPECT_NE(failed.find(" failed: still flushing"), std::string::npos) << failed;
  EXPECT_TRUE(fw->register_shutdown_poller().is_running());

  std::move(participant).finish();
  EXPECT_TRUE(shutdown(*rt, fw));
  EXPECT_FALSE(fw->register_shutdown_poller().is_running());
}

// An abandoned call (its wait dropped during phase 5) leaves the interrupted module's shutdown to
// run again on the next call; the earlier modules' do not. Two concurrent calls run one after the
// other. After the last phase, tasks handed to the framework are no longer joined.
TEST(FrameworkShutdown, AnAbandonedCallIsResumedAndConcurrentCallsSerialise) {
  use_wave_graph();
  auto rt = make_runtime();
  auto [fw, result, journal] = run_graph(*rt);
  ASSERT_TRUE(result);
  auto gate = std::make_shared<varnok_framework::Notify>();
  fw->get(1)->shutdown_gate_ = gate;

  auto abandoned = rt->block_on(varnok_framework::timeout(50ms, fw->shutdown())).value();
  EXPECT_FALSE(abandoned.has_value());
  EXPECT_EQ(fw->journal->take(),
            (std::vector<std::string>{"Alpha.prepare", "Beta.prepare", "Gamma.prepare", "Alpha.before", "Beta.before",
                                      "Gamma.before", "Alpha.shutdown", "Beta.shutdown.waiting"}));

  auto one = rt->spawn(fw->shutdown());
  auto two = rt->spawn(fw->shutdown());
  ASSERT_TRUE(varnok_testing::eventually([&] { return fw->journal->take() == std::vector<std::string>{"Beta.shutdown.waiting"}; }));
  gate->notify_one();
  EXPECT_TRUE(one.join().value());
  EXPECT_TRUE(two.join().value());
  EXPECT_EQ(fw->journal->take(), (std::vector<std::string>{"Beta.shutdown", "Gamma.shutdown"}));

  // The registry is gone: a task handed over now runs on, unjoined.
  auto release = std::make_shared<varnok_framework::Notify>();
  auto late = fw->spawn_boxed([](std::shared_ptr<varnok_framework::Notify> r) -> Task<void> { co_await r->notified(); }(release));
  fw->push_join_handle("late", std::move(late));
  EXPECT_TRUE(shutdown(*rt, fw));
  release->notify_one();
}

TEST(FrameworkCore, RuntimeWorkersResourceRegistryAndCreationOutsideARuntime) {
  auto rt = Runtime::create(Runtime::Options{.name = "init-dag-one", .worker_threads = 1});
  auto fw = rt->block_on([]() -> Task<std::shared_ptr<StubFramework>> { co_return std::make_shared<StubFramework>(); }())
                .value();
  EXPECT_EQ(fw->runtime_num_workers(), 1u);
  EXPECT_THROW((void)fw->resource_registry(), varnok_framework::Panic);
  fw->init_set_resource_registry(std::make_unique<varnok_framework::ResourceRegistry>(kResourceCount));
  EXPECT_EQ(fw->resource_registry().size(), kResourceCount);
  try {
    fw->init_set_resource_registry(std::make_unique<varnok_framework::ResourceRegistry>(kResourceCount));
    ADD_FAILURE() << "a second registry was accepted";
  } catch (const varnok_framework::Panic& p) {
    EXPECT_EQ(p.message(), "resource registry already initialized");
  }
  try {
    StubFramework outside;
    ADD_FAILURE() << "created outside a runtime";
  } catch (const varnok_framework::Panic& p) {
    EXPECT_EQ(p.message(), "Framework::new() must be called from within the async runtime");
  }
}

}  // namespace
}  // namespace varnok_kv::framework_init_generated
