# The async substrate: runtime, channels, synchronisation primitives, Bytes, Panic.
varnok_component(varnok_framework
  SOURCES asio_impl.cpp panic.cpp bytes.cpp wait_list.cpp runtime.cpp sync.cpp text.cpp
          prefix_scan.cpp
  DEPS Boost::headers fmt::fmt Threads::Threads)

varnok_gtest(substrate_tests
  SOURCES tests/bytes_test.cpp tests/runtime_test.cpp tests/channel_test.cpp tests/sync_test.cpp
          tests/text_test.cpp
  DEPS varnok_framework)
