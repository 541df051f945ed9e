#include "vorq/lifetime.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/threadsafety.hpp"
#include "vorq/backend.hpp"
#include "vorq/errors.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace kov::proglibs::vorq {
namespace {

// One waiter at a time, for the whole process.
struct Waiting {
  common::Mutex mutex;
  bool taken GUARDED_BY(mutex) = false;
};

Waiting& TheWaiting() {
  static Waiting waiting;
  return waiting;
}

// Holds the one place of a waiter for as long as it waits and stops.
class WaiterSlot {
 public:
  WaiterSlot() {
    Waiting& waiting = TheWaiting();
    common::MutexLock lock(waiting.mutex);
    if (waiting.taken) throw Error("ServeUntilStopped: another thread waits for the stop already");
    waiting.taken = true;
  }
  ~WaiterSlot() {
    Waiting& waiting = TheWaiting();
    common::MutexLock lock(waiting.mutex);
    waiting.taken = false;
  }
  WaiterSlot(const WaiterSlot&) = delete;
  WaiterSlot& operator=(const WaiterSlot&) = delete;
};

#ifdef _WIN32

// The console's handler runs on a thread the system makes for it; it tells the waiter through an
// event. For the console closing, logoff and shutdown the process ends as soon as the handler
// returns, so there it waits (as long as the system allows) for the stop to be done.
constexpr int kRequested = -1;
constexpr DWORD kCloseWaitMs = 4500;

struct Events {
  HANDLE stop = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);    // auto-reset: one stop a wait
  HANDLE stopped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);  // manual-reset
  std::atomic<int> cause{kRequested};
  std::atomic<bool> catching{false};
};

Events& TheEvents() {
  static Events events;
  if (events.stop == nullptr || events.stopped == nullptr) {
    throw Error("cannot make the events that tell of a stop");
  }
  return events;
}

BOOL WINAPI OnConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  Events& events = TheEvents();
  // Once: a second Ctrl-C goes on to the handler that was there before (by default the end).
  if (!events.catching.exchange(false)) return FALSE;
  events.cause.store(static_cast<int>(type));
  ::SetEvent(events.stop);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    ::WaitForSingleObject(events.stopped, kCloseWaitMs);
  }
  return TRUE;
}

StopRequest Describe(int cause) {
  StopRequest request;
  if (cause == kRequested) {
    request.what = "RequestStop";
    return request;
  }
  request.source = StopRequest::Source::Signal;
  request.signal = cause;
  switch (cause) {
    case CTRL_C_EVENT:
      request.what = "Ctrl-C";
      break;
    case CTRL_BREAK_EVENT:
      request.what = "Ctrl-Break";
      break;
    case CTRL_CLOSE_EVENT:
      request.what = "the console closing";
      break;
    case CTRL_LOGOFF_EVENT:
      request.what = "logoff";
      break;
    default:
      request.what = "shutdown";
      break;
  }
  return request;
}

// Catches the console's events from construction on; Done lets a closing console end the process.
class StopCatcher {
 public:
  StopCatcher() : events_(TheEvents()) {
    ::ResetEvent(events_.stopped);
    events_.catching.store(true);
    if (::SetConsoleCtrlHandler(OnConsoleEvent, TRUE) == 0) {
      events_.catching.store(false);
      throw Error("cannot catch the console's control events");
    }
  }
  ~StopCatcher() {
    events_.catching.store(false);
    ::SetEvent(events_.stopped);
    ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  }
  StopCatcher(const StopCatcher&) = delete;
  StopCatcher& operator=(const StopCatcher&) = delete;

  StopRequest Wait() {
    ::WaitForSingleObject(events_.stop, INFINITE);
    events_.catching.store(false);
    return Describe(events_.cause.exchange(kRequested));
  }
  // The console's events keep their handler until the stop is done.
  void Release() {}

 private:
  Events& events_;
};

void Request() {
  Events& events = TheEvents();
  events.cause.store(kRequested);
  ::SetEvent(events.stop);
}

#else

// The signal handler's end of the pipe: all it does is write one byte, which a handler may.
std::atomic<int> gWriteEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read by a signal handler");
constexpr unsigned char kRequested = 0;

extern "C" void OnStopSignal(int signal) {
  const int saved = errno;
  const auto cause = static_cast<unsigned char>(signal);
  const int fd = gWriteEnd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const ssize_t written = ::write(fd, &cause, 1);
    (void)written;  // full: a stop is on its way already
  }
  errno = saved;
}

// The pipe that carries stops to the waiter, made once and kept for the life of the process.
struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe MakePipe() {
  int fds[2];
  if (::pipe(fds) != 0) {
    throw Error(std::string("cannot make the pipe that tells of a stop: ") + std::strerror(errno));
  }
  for (const int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  gWriteEnd.store(fds[1]);
  return Pipe{fds[0], fds[1]};
}

const Pipe& ThePipe() {
  static const Pipe pipe = MakePipe();
  return pipe;
}

StopRequest Describe(unsigned char cause) {
  StopRequest request;
  if (cause == kRequested) {
    request.what = "RequestStop";
    return request;
  }
  request.source = StopRequest::Source::Signal;
  request.signal = cause;
  request.what = cause == SIGINT ? "SIGINT" : "SIGTERM";
  return request;
}

// Catches SIGINT and SIGTERM from construction until Release (or destruction), with them
// unblocked in this thread meanwhile, so that one that every other thread blocks still arrives.
class StopCatcher {
 public:
  StopCatcher() : pipe_(ThePipe()) {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &formerInt_);
    sigaction(SIGTERM, &action, &formerTerm_);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &stops, &formerMask_);
  }
  ~StopCatcher() { Release(); }
  StopCatcher(const StopCatcher&) = delete;
  StopCatcher& operator=(const StopCatcher&) = delete;

  StopRequest Wait() {
    unsigned char cause = kRequested;
    for (;;) {
      const ssize_t n = ::read(pipe_.read, &cause, 1);
      if (n == 1) break;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        throw Error(std::string("waiting for a stop failed: ") + std::strerror(errno));
      }
      pollfd readable{pipe_.read, POLLIN, 0};
      ::poll(&readable, 1, -1);
    }
    // Whatever else asked meanwhile is answered by this one stop.
    unsigned char more[64];
    while (::read(pipe_.read, more, sizeof more) > 0) {
    }
    return Describe(cause);
  }

  void Release() {
    if (released_) return;
    released_ = true;
    pthread_sigmask(SIG_SETMASK, &formerMask_, nullptr);
    sigaction(SIGINT, &formerInt_, nullptr);
    sigaction(SIGTERM, &formerTerm_, nullptr);
  }

 private:
  const Pipe& pipe_;
  struct sigaction formerInt_ {};
  struct sigaction formerTerm_ {};
  sigset_t formerMask_{};
  bool released_ = false;
};

void Request() {
  const unsigned char cause = kRequested;
  const ssize_t written = ::write(ThePipe().write, &cause, 1);
  (void)written;  // full: a stop is on its way already
}

#endif

}  // namespace

StopRequest ServeUntilStopped(const ServeHooks& hooks) {
  const WaiterSlot slot;
  StopCatcher catcher;
  if (hooks.ready) hooks.ready();
  StopRequest request = catcher.Wait();
  catcher.Release();
  if (hooks.stopping) hooks.stopping(request);
  if (const std::shared_ptr<Backend> backend = CurrentBackend()) backend->StopServing();
  return request;
}

void RequestStop() {
  Request();
}

}  // namespace kov::proglibs::vorq
