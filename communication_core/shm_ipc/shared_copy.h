// Copies whose destination is not read from this CPU's cache next, such as the samples and the
// receive block of a message larger than the cache. Non-temporal stores skip reading each
// destination line first and, for a sample, pulling it back out of the reader's cache (that made a
// sender several times slower than its receiver for such messages).
#pragma once

#include <cstddef>

namespace varnok_shm_ipc {

// memcpy(dst, src, n) with non-temporal stores where the CPU has them. The bytes are visible to
// other threads and processes before anything this thread stores afterwards (a send, a hand-over).
void copy_streaming(void* dst, const void* src, std::size_t n);

}  // namespace varnok_shm_ipc
