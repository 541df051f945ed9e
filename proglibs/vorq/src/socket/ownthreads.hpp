#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/threadsafety.hpp"

namespace kov::proglibs::vorq::detail {

// Threads that each serve one busy connection at a time, blocking in its socket's read: made as
// they are needed, up to a cap, and kept for the next busy connection once a connection goes
// back to its loop or ends.
class OwnThreads {
 public:
  explicit OwnThreads(std::size_t cap) : state_(std::make_shared<State>(cap)) {}
  ~OwnThreads() { Stop(); }
  OwnThreads(const OwnThreads&) = delete;
  OwnThreads& operator=(const OwnThreads&) = delete;

  // Whether TryRun may find a thread, without its lock: with every thread busy, the busy
  // connections past them ask on each of their requests, from every loop at once.
  bool MayRun() const { return state_->free.load(std::memory_order_relaxed); }

  // Runs `work` on a free thread; false when every thread is busy and there are as many as
  // allowed, or after Stop.
  bool TryRun(std::function<void()> work);

  // Ends the threads once their work is done and waits for them (all but the calling one, which
  // ends by itself when its work returns).
  void Stop();

 private:
  // Shared with the threads, which may outlive this object by the end of their last work.
  struct State {
    explicit State(std::size_t c) : cap(c) {}
    std::size_t cap GUARDED_BY(mutex);
    mutable common::Mutex mutex;
    std::condition_variable wake;
    std::size_t idle GUARDED_BY(mutex) = 0;
    std::deque<std::function<void()>> queue GUARDED_BY(mutex);
    std::vector<std::thread> threads GUARDED_BY(mutex);
    bool stopped GUARDED_BY(mutex) = false;
    // Whether a thread is idle or may still be made; a hint, exact under the mutex.
    std::atomic<bool> free{true};

    void Count() REQUIRES(mutex) {
      free.store(!stopped && (idle > queue.size() || threads.size() < cap),
                 std::memory_order_relaxed);
    }
  };

  static void Serve(const std::shared_ptr<State>& state, std::function<void()> work);

  const std::shared_ptr<State> state_;
};

}  // namespace kov::proglibs::vorq::detail
