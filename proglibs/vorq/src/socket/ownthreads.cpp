#include "socket/ownthreads.hpp"

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "log.hpp"

namespace kov::proglibs::vorq::detail {

bool OwnThreads::TryRun(std::function<void()> work) {
  common::MutexLock lock(state_->mutex);
  if (state_->stopped) return false;
  if (state_->idle > state_->queue.size()) {
    state_->queue.push_back(std::move(work));
    state_->wake.notify_one();
    state_->Count();
    return true;
  }
  if (state_->threads.size() >= state_->cap) return false;
  try {
    state_->threads.emplace_back(&OwnThreads::Serve, state_, std::move(work));
  } catch (const std::system_error&) {
    // The system makes no more threads for the process (a limit of the user or of its
    // container): the threads there are are all there will be, and the rest stay on the loops.
    state_->cap = state_->threads.size();
    state_->Count();
    return false;
  }
  state_->Count();
  return true;
}

void OwnThreads::Stop() {
  std::vector<std::thread> threads;
  {
    common::MutexLock lock(state_->mutex);
    state_->stopped = true;
    threads.swap(state_->threads);
    state_->free.store(false, std::memory_order_relaxed);
  }
  state_->wake.notify_all();
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void OwnThreads::Serve(const std::shared_ptr<State>& state, std::function<void()> work) {
  for (;;) {
    try {
      work();
    } catch (const std::exception& e) {
      VORQ_WARNING(std::string("server thread: ") + e.what());
    }
    work = nullptr;  // what it held goes before the wait
    common::UniqueMutexLock lock(state->mutex);
    ++state->idle;
    state->Count();
    while (state->queue.empty() && !state->stopped) lock.Wait(state->wake);
    --state->idle;
    if (state->queue.empty()) return;  // stopped
    work = std::move(state->queue.front());
    state->queue.pop_front();
  }
}

}  // namespace kov::proglibs::vorq::detail
