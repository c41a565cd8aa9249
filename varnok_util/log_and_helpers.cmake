# Logging, daily log files, range allocator, file/mount/key-range/rate helpers, panel proxy
# descriptor, long-running Python calls.
target_sources(varnok_util PRIVATE util_anchor.cpp)
