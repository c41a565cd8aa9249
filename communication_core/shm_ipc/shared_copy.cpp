#include "communication_core/shm_ipc/shared_copy.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace varnok_shm_ipc {
namespace {

#if defined(__x86_64__)

// `dst` is 32-byte aligned, `n` a multiple of 64.
__attribute__((target("avx2"))) void stream_avx2(std::byte* dst, const std::byte* src, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i), a);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i + 32), b);
  }
}

// `dst` is 16-byte aligned, `n` a multiple of 64.
void stream_sse2(std::byte* dst, const std::byte* src, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 64) {
    for (std::size_t k = 0; k < 64; k += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + k));
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + k), v);
    }
  }
}

bool has_avx2() {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}

#endif

}  // namespace

void copy_streaming(void* dst, const void* src, std::size_t n) {
#if defined(__x86_64__)
  if (n >= 256) {
    auto* d = static_cast<std::byte*>(dst);
    const auto* s = static_cast<const std::byte*>(src);
    // Ordinary stores up to a 64-byte boundary of `dst`, streaming stores for the whole lines after
    // it, ordinary stores for the rest.
    const std::size_t head = (64 - reinterpret_cast<std::uintptr_t>(d) % 64) % 64;
    std::memcpy(d, s, head);
    const std::size_t body = (n - head) / 64 * 64;
    if (has_avx2()) {
      stream_avx2(d + head, s + head, body);
    } else {
      stream_sse2(d + head, s + head, body);
    }
    std::memcpy(d + head + body, s + head + body, n - head - body);
    // Streaming stores are not ordered with later stores; the fence puts them first.
    _mm_sfence();
    return;
  }
#endif
  std::memcpy(dst, src, n);
}

}  // namespace varnok_shm_ipc
