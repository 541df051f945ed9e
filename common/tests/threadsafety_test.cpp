#include "common/threadsafety.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

namespace common {
namespace {

// Shared state of the kind the libraries keep: values behind a mutex, a condition to wait for.
struct Shared {
  Mutex mutex;
  std::condition_variable changed;
  bool ready GUARDED_BY(mutex) = false;
  int value GUARDED_BY(mutex) = 0;
};

TEST(ThreadSafetyLocksTest, WaitLetsGoOfTheMutexUntilAnotherThreadNotifies) {
  Shared shared;
  UniqueMutexLock lock(shared.mutex);
  // The other thread can only set the flag if Wait really lets go of the mutex.
  std::thread other([&shared] {
    MutexLock otherLock(shared.mutex);
    shared.ready = true;
    shared.value = 7;
    shared.changed.notify_one();
  });
  while (!shared.ready) {
    lock.Wait(shared.changed);
  }
  EXPECT_EQ(shared.value, 7);
  lock.Unlock();
  other.join();
}

TEST(ThreadSafetyLocksTest, UnlockLetsOtherThreadsInAndTheScopeEndLetsGoAfterLock) {
  Shared shared;
  {
    UniqueMutexLock lock(shared.mutex);
    lock.Unlock();
    std::thread([&shared] {
      MutexLock otherLock(shared.mutex);
      shared.value = 1;
    }).join();
    lock.Lock();
    EXPECT_EQ(shared.value, 1);
    shared.value = 2;
  }
  // Taken again after the scope's end: the lock let go of the mutex it had taken back.
  std::thread([&shared] {
    MutexLock otherLock(shared.mutex);
    EXPECT_EQ(shared.value, 2);
  }).join();
}

TEST(ThreadSafetyLocksTest, TimedWaitsReportTheTimeout) {
  Shared shared;
  UniqueMutexLock lock(shared.mutex);
  EXPECT_EQ(lock.WaitUntil(shared.changed, std::chrono::steady_clock::now()),
            std::cv_status::timeout);
  // Nobody notifies, so the wait ends in a timeout; a spurious wake-up only makes it wait again.
  while (lock.WaitFor(shared.changed, std::chrono::milliseconds(1)) != std::cv_status::timeout) {
  }
}

class Nested {
 public:
  void Outer() {
    RecursiveMutexLock lock(mutex_);
    ++depth_;
    Inner();
  }
  int Depth() {
    RecursiveMutexLock lock(mutex_);
    return depth_;
  }

 private:
  // Called with mutex_ held, and takes it again.
  void Inner() {
    RecursiveMutexLock lock(mutex_);
    ++depth_;
  }

  RecursiveMutex mutex_;
  int depth_ GUARDED_BY(mutex_) = 0;
};

TEST(ThreadSafetyLocksTest, RecursiveMutexIsTakenAgainByItsHolderAndFreedByTheLastUnlock) {
  Nested nested;
  nested.Outer();
  // Another thread gets in only if both locks of Outer were given back.
  std::thread([&nested] { nested.Outer(); }).join();
  EXPECT_EQ(nested.Depth(), 4);
}

struct SpunCounter {
  SpinMutex mutex;
  long count GUARDED_BY(mutex) = 0;
  int inside GUARDED_BY(mutex) = 0;
  int mostInside GUARDED_BY(mutex) = 0;
};

TEST(ThreadSafetyLocksTest, SpinMutexLetsOneThreadInAtATimeAndLosesNoUpdate) {
  // More threads than most machines have cores, so that holders are also preempted while others
  // wait; a plain counter, so that a lock that lets two in at once loses increments (and the
  // thread sanitizer reports the race).
  constexpr int kThreads = 16;
  constexpr int kRounds = 20000;
  SpunCounter shared;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < kRounds; ++i) {
        SpinLock lock(shared.mutex);
        shared.mostInside = std::max(shared.mostInside, ++shared.inside);
        ++shared.count;
        --shared.inside;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  SpinLock lock(shared.mutex);
  EXPECT_EQ(shared.count, long{kThreads} * kRounds);
  EXPECT_EQ(shared.mostInside, 1);
}

}  // namespace
}  // namespace common
