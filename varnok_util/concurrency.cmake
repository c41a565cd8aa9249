# Sharded map, auto-clean map, semaphore map and per-key lock, scoped future set, sync-to-async bridge.
target_sources(varnok_util PRIVATE bridge_allow.cpp run_async_from_sync.cpp)

varnok_gtest(concurrency_tests
  SOURCES
    tests/concurrency_key_sync_test.cpp
    tests/concurrency_scoped_future_set_test.cpp
    tests/concurrency_bridge_test.cpp
    tests/sharded_map_test.cpp
  DEPS varnok_util)
