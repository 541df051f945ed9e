#pragma once

namespace kov::proglibs::vorq::detail {

// A pause in a spin loop: eases the core for its sibling thread and the memory bus while the
// spinner looks at a word another thread or process is about to write.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace kov::proglibs::vorq::detail
