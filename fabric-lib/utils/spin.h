// The processor's spin-wait hint, executed once per pass by the busy-polling threads.
#pragma once

namespace fabric_lib {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace fabric_lib
