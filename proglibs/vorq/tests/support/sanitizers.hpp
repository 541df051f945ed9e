#pragma once

// Whether the test runs under the thread sanitizer, which makes memory accesses many times slower
// and handles signals its own way: tests that wait for a peer, or for a signal, allow for it.
namespace kov::proglibs::vorq {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

}  // namespace kov::proglibs::vorq
