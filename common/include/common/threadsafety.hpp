// Locks whose rules the compiler checks. Clang's -Wthread-safety reports, at compile time, a
// member marked GUARDED_BY(m) that is touched without m held, a function marked REQUIRES(m) that
// is called without it, and a lock taken twice or never given back. Compilers without the
// analysis (GCC, MinGW) see thin wrappers of the standard mutexes and empty macros.
//
// Used by the libraries' own sources and tests only; no public header includes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__has_attribute)
#if __has_attribute(capability)
#define THREAD_ANNOTATION_ATTRIBUTE_(x) __attribute__((x))
#endif
#endif
#ifndef THREAD_ANNOTATION_ATTRIBUTE_
#define THREAD_ANNOTATION_ATTRIBUTE_(x)
#endif

// A type that is a lock (Mutex, RecursiveMutex, SpinMutex).
#define CAPABILITY(name) THREAD_ANNOTATION_ATTRIBUTE_(capability(name))
// A type whose objects hold a lock for their lifetime (MutexLock, UniqueMutexLock, SpinLock).
#define SCOPED_CAPABILITY THREAD_ANNOTATION_ATTRIBUTE_(scoped_lockable)
// The member may be read or written only with the lock held.
#define GUARDED_BY(lock) THREAD_ANNOTATION_ATTRIBUTE_(guarded_by(lock))
// What the member points to may be read or written only with the lock held.
#define PT_GUARDED_BY(lock) THREAD_ANNOTATION_ATTRIBUTE_(pt_guarded_by(lock))
// The function must be called with the locks held; it does not let go of them.
#define REQUIRES(...) THREAD_ANNOTATION_ATTRIBUTE_(requires_capability(__VA_ARGS__))
// The function must be called without the locks held, because it takes them itself.
#define EXCLUDES(...) THREAD_ANNOTATION_ATTRIBUTE_(locks_excluded(__VA_ARGS__))
// The function takes the locks and returns with them held.
#define ACQUIRE(...) THREAD_ANNOTATION_ATTRIBUTE_(acquire_capability(__VA_ARGS__))
// The function lets go of locks that the caller held.
#define RELEASE(...) THREAD_ANNOTATION_ATTRIBUTE_(release_capability(__VA_ARGS__))
// The function is not checked; say next to it why its accesses are safe.
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION_ATTRIBUTE_(no_thread_safety_analysis)

namespace common {

class UniqueMutexLock;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  // UniqueMutexLock holds the std::mutex through a std::unique_lock, which is what
  // std::condition_variable waits with.
  friend class UniqueMutexLock;
  std::mutex mutex_;
};

// Holds `mutex` from construction to the end of the scope, like std::lock_guard.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex.Lock(); }
  ~MutexLock() RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Holds `mutex` like MutexLock, but may let go of it and take it again within the scope, and
// waits on a std::condition_variable. A wait lets go of the mutex while it blocks and holds it
// again when it returns, so to the analysis the mutex stays held across it. Test the condition in
// a loop around the wait (`while (!ready_) lock.Wait(changed_);`), not in a predicate lambda: the
// analysis checks a lambda as a function of its own, which holds no lock.
class SCOPED_CAPABILITY UniqueMutexLock {
 public:
  explicit UniqueMutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  // Lets go of the mutex if it is held.
  ~UniqueMutexLock() RELEASE() {}
  UniqueMutexLock(const UniqueMutexLock&) = delete;
  UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

  void Lock() ACQUIRE() { lock_.lock(); }
  void Unlock() RELEASE() { lock_.unlock(); }

  // Each needs the mutex held; each may also return without a notification (a spurious wake-up).
  void Wait(std::condition_variable& condition) { condition.wait(lock_); }
  template <class Clock, class Duration>
  std::cv_status WaitUntil(std::condition_variable& condition,
                           const std::chrono::time_point<Clock, Duration>& deadline) {
    return condition.wait_until(lock_, deadline);
  }
  template <class Rep, class Period>
  std::cv_status WaitFor(std::condition_variable& condition,
                         const std::chrono::duration<Rep, Period>& timeout) {
    return condition.wait_for(lock_, timeout);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A mutex that the thread holding it may take again; each Lock needs its Unlock. The analysis
// does not follow a lock taken again further down the call chain, so only nested calls may take
// it again, never the function that already holds it.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

class SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) {
    mutex.Lock();
  }
  ~RecursiveMutexLock() RELEASE() { mutex_.Unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& mutex_;
};

// A lock for a few instructions' worth of work that many calls take and seldom two threads at
// once (a connection's stream pool): taking and giving it back is one atomic exchange and one
// store, where a mutex costs two atomic operations and a call into the C library. A thread that
// finds it taken looks at it a while (the holder is a few instructions from letting go, unless it
// was preempted), then gives up its time slice until it is free, so a holder that was preempted
// is not spun against for long. Never hold it across anything that can block.
class CAPABILITY("mutex") SpinMutex {
 public:
  SpinMutex() = default;
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  void Lock() ACQUIRE() {
    while (taken_.exchange(true, std::memory_order_acquire)) {
      // Four callers on one connection take its stream pool's lock a few times a call each: a
      // yield at the first look made three in five of their system calls (sched_yield, most of
      // them with nobody else to run), where the holder let go within a few dozen cycles.
      for (int looks = 0; taken_.load(std::memory_order_relaxed); ++looks) {
        if (looks < kLooks) {
          Relax();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void Unlock() RELEASE() { taken_.store(false, std::memory_order_release); }

 private:
  // Looks before the first yield: a few microseconds at most.
  static constexpr int kLooks = 128;
  static void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::atomic<bool> taken_{false};
};

class SCOPED_CAPABILITY SpinLock {
 public:
  explicit SpinLock(SpinMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex.Lock(); }
  ~SpinLock() RELEASE() { mutex_.Unlock(); }
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

 private:
  SpinMutex& mutex_;
};

}  // namespace common
