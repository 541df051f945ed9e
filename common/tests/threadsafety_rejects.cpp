// Code that breaks a locking rule, one rule per REJECT_ macro, for the tests that make sure clang
// rejects it (common/CMakeLists.txt). Without any REJECT_ macro the file is correct and compiles:
// that shows that the rejections come from the rules, not from anything else in here.
#include "common/threadsafety.hpp"

namespace {

class Counter {
 public:
  void Bump() REQUIRES(mutex) { ++value; }
  void TakesTheLock() EXCLUDES(mutex) {
    common::MutexLock lock(mutex);
    ++value;
  }

  void Correct() {
    {
      common::MutexLock lock(mutex);
      Bump();
      *pointee = value;
    }
    TakesTheLock();
    common::UniqueMutexLock lock(mutex);
    lock.Unlock();
    lock.Lock();
    ++value;
  }

#if defined(REJECT_WRITE)
  void Broken() {
    value = 1;
  }
#elif defined(REJECT_READ)
  int Broken() {
    return value;
  }
#elif defined(REJECT_POINTEE)
  void Broken() {
    *pointee = 1;
  }
#elif defined(REJECT_CALL)
  void Broken() {
    Bump();
  }
#elif defined(REJECT_EXCLUDED)
  void Broken() {
    common::MutexLock lock(mutex);
    TakesTheLock();
  }
#elif defined(REJECT_AFTER_UNLOCK)
  void Broken() {
    common::UniqueMutexLock lock(mutex);
    lock.Unlock();
    value = 1;
  }
#elif defined(REJECT_TWICE)
  void Broken() {
    common::MutexLock first(mutex);
    common::MutexLock second(mutex);
  }
#elif defined(REJECT_KEPT)
  void Broken() {
    mutex.Lock();
  }
#endif

 private:
  common::Mutex mutex;
  int value GUARDED_BY(mutex) = 0;
  int storage = 0;
  int* pointee PT_GUARDED_BY(mutex) = &storage;
};

}  // namespace

int main() {
  Counter counter;
  counter.Correct();
  return 0;
}
