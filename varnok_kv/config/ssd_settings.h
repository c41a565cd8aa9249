// The SSD tier's switches of the test section: the io_uring engine's write mode and the storage
// backend. Kept apart from the rest of the configuration so that the SSD store can name them
// without the configuration's headers.
#pragma once

#include <cstdint>

#include <boost/describe/enum.hpp>

namespace varnok_kv::config {

// How reads and writes are handed to the kernel: one buffer per request, or a one-element vector
// (readv/writev). "single_buffer" or "iovec".
enum class KvSsdUringMode : std::uint32_t { SingleBuffer, Iovec };
BOOST_DESCRIBE_ENUM(KvSsdUringMode, SingleBuffer, Iovec)

// "native": the sharded SSD store; "hybrid": a test-only hybrid memory/disk cache.
enum class KvSsdStorageBackend : std::uint32_t { Native, Hybrid };
BOOST_DESCRIBE_ENUM(KvSsdStorageBackend, Native, Hybrid)

}  // namespace varnok_kv::config
