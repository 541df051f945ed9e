#include "vorq/lifetime.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sanitizers.hpp"
#include "vorq/backend.hpp"
#include "vorq/errors.hpp"

namespace kov::proglibs::vorq {
namespace {

using namespace std::chrono_literals;

// Serves nothing; says when it was told to stop serving.
class StopCountingBackend final : public Backend {
 public:
  void Attach(Connector&) override {}
  void Detach(Connector&) override {}
  std::shared_ptr<ConnectionHandler> Connect(Connector&, std::string, std::string,
                                             std::vector<std::string>) override {
    throw ConnectionError("serves nothing");
  }
  void SetProtocolChecksum(Connector&, const std::string&) override {}
  void RegisterServer(Connector&, std::string, bool, std::string, void*, StubFactory,
                      std::vector<std::string>) override {}
  void UnregisterServer(Connector&) override {}
  void StopServing() override { ++stops; }

  std::atomic<int> stops{0};
};

// The future of a ServeUntilStopped on another thread, which a failed test does not leave
// waiting: it is asked to stop before the future goes.
class Served {
 public:
  explicit Served(std::future<StopRequest> future) : future_(std::move(future)) {}
  ~Served() {
    if (future_.valid() && future_.wait_for(0s) != std::future_status::ready) {
      RequestStop();
      future_.wait();
    }
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  std::future_status wait_for(std::chrono::milliseconds timeout) const {
    return future_.wait_for(timeout);
  }
  StopRequest get() { return future_.get(); }

 private:
  std::future<StopRequest> future_;
};

class LifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = SetBackend(backend_); }
  void TearDown() override { SetBackend(previous_); }

  // ServeUntilStopped on a thread of its own; the future is ready once it has returned, and
  // `ready` once stop requests are caught. `stopsSeen` gets what the backend had been told
  // when the stopping hook ran.
  std::unique_ptr<Served> ServeOnAThread(std::promise<void>& ready, int& stopsSeen) {
    return std::make_unique<Served>(std::async(std::launch::async, [this, &ready, &stopsSeen] {
      ServeHooks hooks;
      hooks.ready = [&ready] { ready.set_value(); };
      hooks.stopping = [this, &stopsSeen](const StopRequest&) { stopsSeen = backend_->stops; };
      return ServeUntilStopped(hooks);
    }));
  }

  const std::shared_ptr<StopCountingBackend> backend_ = std::make_shared<StopCountingBackend>();
  std::shared_ptr<Backend> previous_;
};

TEST_F(LifetimeTest, AnotherThreadsRequestEndsTheWaitAndThenServingStops) {
  std::promise<void> ready;
  int stopsSeen = -1;
  auto served = ServeOnAThread(ready, stopsSeen);
  ASSERT_EQ(ready.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(served->wait_for(50ms), std::future_status::timeout) << "returned unasked";
  RequestStop();
  ASSERT_EQ(served->wait_for(20s), std::future_status::ready);
  const StopRequest request = served->get();
  EXPECT_EQ(request.source, StopRequest::Source::Thread);
  EXPECT_EQ(request.signal, 0);
  EXPECT_EQ(request.what, "RequestStop");
  EXPECT_EQ(stopsSeen, 0) << "the hook runs while everything still serves";
  EXPECT_EQ(backend_->stops, 1);
}

TEST_F(LifetimeTest, ARequestMadeBeforeTheWaitIsKeptForIt) {
  RequestStop();
  RequestStop();  // two requests are one stop
  EXPECT_EQ(ServeUntilStopped().what, "RequestStop");
  EXPECT_EQ(backend_->stops, 1);
  // Nothing is left over for the next wait.
  std::promise<void> ready;
  int stopsSeen = -1;
  auto served = ServeOnAThread(ready, stopsSeen);
  ASSERT_EQ(ready.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(served->wait_for(50ms), std::future_status::timeout) << "an old request ended it";
  RequestStop();
  ASSERT_EQ(served->wait_for(20s), std::future_status::ready);
}

TEST_F(LifetimeTest, OneThreadWaitsAtATime) {
  std::promise<void> ready;
  int stopsSeen = -1;
  auto served = ServeOnAThread(ready, stopsSeen);
  ASSERT_EQ(ready.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_THROW(ServeUntilStopped(), Error);
  RequestStop();
  ASSERT_EQ(served->wait_for(20s), std::future_status::ready);
  EXPECT_EQ(backend_->stops, 1);
}

#ifndef _WIN32
std::atomic<int> gFormerHandlerCalls{0};
extern "C" void FormerHandler(int) {
  ++gFormerHandlerCalls;
}

// SIGINT and SIGTERM end the wait, whichever thread they reach, even where every other thread
// blocks them; the handling they had before is theirs again once the wait is over.

TEST_F(LifetimeTest, SignalsEndTheWaitAndGetTheirFormerHandlingBack) {
  for (const int signal : {SIGINT, SIGTERM}) {
    for (const bool blockedElsewhere : {false, true}) {
      SCOPED_TRACE(std::to_string(signal) + (blockedElsewhere ? " blocked elsewhere" : ""));
      // The thread sanitizer's runtime has threads of its own that block no signal: the kernel may
      // hand them a signal that every thread of ours but the waiting one blocks, and the
      // sanitizer then keeps it for a thread that never runs our code.
      if (blockedElsewhere && kUnderThreadSanitizer) continue;
      struct sigaction former {};
      former.sa_handler = FormerHandler;
      sigemptyset(&former.sa_mask);
      struct sigaction saved {};
      ASSERT_EQ(sigaction(signal, &former, &saved), 0);
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, signal);
      sigset_t savedMask;
      // The waiting thread inherits the mask it is started with.
      if (blockedElsewhere) pthread_sigmask(SIG_BLOCK, &set, &savedMask);

      std::promise<void> ready;
      int stopsSeen = -1;
      auto served = ServeOnAThread(ready, stopsSeen);
      ASSERT_EQ(ready.get_future().wait_for(20s), std::future_status::ready);
      ::kill(::getpid(), signal);
      ASSERT_EQ(served->wait_for(20s), std::future_status::ready);
      const StopRequest request = served->get();
      EXPECT_EQ(request.source, StopRequest::Source::Signal);
      EXPECT_EQ(request.signal, signal);
      EXPECT_EQ(request.what, signal == SIGINT ? "SIGINT" : "SIGTERM");
      EXPECT_EQ(gFormerHandlerCalls, 0);

      struct sigaction now {};
      sigaction(signal, nullptr, &now);
      EXPECT_EQ(now.sa_handler, &FormerHandler);
      if (blockedElsewhere) pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
      sigaction(signal, &saved, nullptr);
    }
  }
  EXPECT_EQ(backend_->stops, kUnderThreadSanitizer ? 2 : 4);
}
#endif

}  // namespace
}  // namespace kov::proglibs::vorq
