# Runtime framework: logical modules, shutdown poller/gate/barrier, task registry, async panic.
target_sources(varnok_framework PRIVATE
  framework_log.cpp
  resource_registry.cpp
  shutdown.cpp
  shutdown_gate.cpp
  pre_shutdown.cpp
  task_registry.cpp
  async_panic.cpp)

varnok_gtest(framework_tests
  SOURCES
    tests/framework_shutdown_test.cpp
    tests/framework_barrier_test.cpp
    tests/framework_registry_test.cpp
    tests/framework_module_test.cpp
    tests/auto_clean_map_test.cpp
  DEPS varnok_framework)
