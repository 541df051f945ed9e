#include "socket/serverconnections.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include <asio.hpp>

#include "log.hpp"
#include "socket/serverloop.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

constexpr std::size_t kMaxServerThreads = 64;
// Threads of their own for busy connections, for each loop. On a machine whose cores the clients'
// threads share, the scheduler gives every runnable thread the same part of a core, so a few loops
// that serve many busy connections get less of the machine than a thread for each would. Measured
// after the first second, on 15 cores against a thread per connection: as many own threads as
// loops did 0.65x with 128 callers and 512; four for each loop 0.9x and 0.8x; eight 0.9x and 0.9x.
constexpr std::size_t kOwnThreadsPerLoop = 8;

}  // namespace

std::size_t ServerThreadCount() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(kMaxServerThreads, std::max<std::size_t>(4, 2 * cores));
}

std::size_t OwnThreadCount() {
  return kOwnThreadsPerLoop * ServerThreadCount();
}
ServerConnections::ServerConnections(const Settings& settings, std::size_t pendingAllowance)
    : loop_(std::make_shared<Loop>(settings, pendingAllowance)) {
  common::MutexLock lock(threadsMutex_);
  threads_.reserve(loop_->ios.size());
  for (std::size_t i = 0; i < loop_->ios.size(); ++i) {
    threads_.emplace_back([loop = loop_, i] {
      MarkLoopThread(loop->ios[i]->Get());
      asio::io_context& io = loop->ios[i]->Get();
      for (;;) {
        try {
          loop->pollers[i]->Run(io);
          // Stopped: what completed meanwhile (the reads of connections closed on the way out)
          // still runs, so that no handler is left queued holding its connection, which holds
          // the loop.
          io.restart();
          io.poll();
          return;
        } catch (const std::exception& e) {
          VORQ_WARNING(std::string("server thread: ") + e.what());
        }
      }
    });
  }
}

ServerConnections::~ServerConnections() {
  Stop();
}

void ServerConnections::Stop() {
  std::vector<std::thread> threads;
  {
    common::MutexLock lock(threadsMutex_);
    threads.swap(threads_);
  }
  CloseAll();
  loop_->own.Stop();
  loop_->work.clear();
  for (const auto& io : loop_->ios) io->Get().stop();
  for (auto& thread : threads) {
    // Torn down from inside one of its own requests: that thread cannot wait for itself; it
    // leaves the loop, which it keeps alive, as soon as its request returns.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

std::shared_ptr<IoContext> ServerConnections::NextContext() {
  return loop_->NextContext();
}

std::shared_ptr<IoContext> ServerConnections::Context() const {
  return loop_->ios.front();
}

void ServerConnections::Adopt(std::unique_ptr<AcceptedStream> accepted,
                              std::shared_ptr<Registration> registration) {
  loop_->Adopt(std::move(accepted), std::move(registration));
}

void ServerConnections::CloseAll() {
  loop_->CloseAll();
}

void ServerConnections::EndHungUp() {
  loop_->EndHungUp();
}

std::size_t ServerConnections::PendingCountForTesting() const {
  common::MutexLock lock(loop_->mutex);
  return loop_->pending.size();
}

std::size_t ServerConnections::OpenCountForTesting() const {
  common::MutexLock lock(loop_->mutex);
  return loop_->open.size();
}

}  // namespace kov::proglibs::vorq::detail
