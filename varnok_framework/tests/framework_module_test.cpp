// Logical modules and the resource registry.
#include <gtest/gtest.h>

#include "varnok_framework/logical_module.h"
#include "varnok_framework/tests/framework_test_support.h"

namespace varnok_framework {
namespace {

using namespace std::chrono_literals;
using testing::make_runtime;
using testing::run;
using testing::TestFramework;

struct DemoError {
  std::string text;
};

// A module that keeps both default hooks and only needs its view for spawning.
class DemoModule : public LogicalModule<ModuleView<TestFramework>, DemoError> {
 public:
  void attach_view(ModuleView<TestFramework> view) override { view_ = std::move(view); }
  Task<HookResult> shutdown() override {
    ++shutdowns;
    co_return HookResult{};
  }
  ModuleView<TestFramework> view_;
  int shutdowns = 0;
};

TEST(LogicalModule, DefaultHooksSucceedAtOnce) {
  auto rt = make_runtime();
  auto fw = std::make_shared<TestFramework>(rt, 3, 1h);
  DemoModule module;
  module.attach_view(ModuleView<TestFramework>(fw, "Demo"));
  run(*rt, [](DemoModule& m) -> Task<void> {
    EXPECT_TRUE((co_await m.prepare_shutdown()).has_value());
    EXPECT_TRUE((co_await m.before_shutdown()).has_value());
    EXPECT_TRUE((co_await m.shutdown()).has_value());
  }(module));
  EXPECT_EQ(module.shutdowns, 1);
  // The view reaches the framework's services.
  EXPECT_EQ(module.view_.resource_registry()->size(), 3u);
  EXPECT_EQ(module.view_.runtime_num_workers(), rt->num_workers());
  auto poller = module.view_.register_shutdown_poller();
  poller.shutdown();
  EXPECT_FALSE(module.view_.register_shutdown_poller().is_running());  // one stop for all handles
  run(*rt, module.view_.register_shutdown_waiter().wait());
  run(*rt, fw->stop_task_registry());
}

std::string panic_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Panic& e) {
    return e.message();
  }
  return "<no panic>";
}

TEST(ResourceRegistry, MarkReadyWakesWaitersOnce) {
  auto rt = make_runtime();
  ResourceRegistry registry(3);
  auto waiting = rt->spawn(registry.wait_ready(1));
  EXPECT_FALSE(registry.is_ready(1));
  registry.mark_ready(1);
  registry.mark_ready(1);  // changes nothing
  EXPECT_TRUE(registry.is_ready(1));
  EXPECT_FALSE(registry.is_ready(0));
  EXPECT_TRUE(rt->block_on(timeout(5s, waiting.async_join())).value().has_value());
  run(*rt, registry.wait_ready(1));  // already ready: at once
}

TEST(ResourceRegistry, OutOfRangeIndexPanics) {
  struct Case {
    size_t len, idx;
    const char* message;
  } cases[] = {
      {0, 0, "resource idx out of range: idx=0, len=0"},
      {0, 5, "resource idx out of range: idx=5, len=0"},
      {3, 3, "resource idx out of range: idx=3, len=3"},
  };
  for (const auto& c : cases) {
    ResourceRegistry registry(c.len);
    EXPECT_EQ(panic_of([&] { registry.mark_ready(c.idx); }), c.message);
  }
}

}  // namespace
}  // namespace varnok_framework
