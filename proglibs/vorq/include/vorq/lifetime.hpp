#pragma once

#include <functional>
#include <string>

#include "vorq/export.hpp"

// A server's lifetime: serve until the process is asked to stop, then stop serving in order.
//
//   RegisterServer(...);                                 // or a module's IDummy::RegisterServer
//   vorq::ServeUntilStopped();                           // Ctrl-C, SIGTERM, or RequestStop()
//   // every service withdrawn, every connection closed
namespace kov::proglibs::vorq {

// What asked a server to stop.
struct VORQ_API StopRequest {
  enum class Source {
    Signal,  // SIGINT or SIGTERM; on Windows a console control event
    Thread,  // RequestStop
  };
  Source source = Source::Thread;
  // The signal's number, or on Windows the console control event's (CTRL_C_EVENT, ...); 0 for
  // RequestStop.
  int signal = 0;
  // For a log line: "SIGINT", "SIGTERM", "Ctrl-C", "Ctrl-Break", "the console closing",
  // "logoff", "shutdown", or "RequestStop".
  std::string what;
};

// What a server does at the two moments of ServeUntilStopped, on its thread.
struct VORQ_API ServeHooks {
  // Stop requests are caught from now on: the moment to say that the server is up (a signal
  // that came before had its former handling).
  std::function<void()> ready;
  // Asked to stop, while everything still runs: the moment to say what is left to close.
  std::function<void(const StopRequest&)> stopping;
};

// Blocks until the process is asked to stop, then stops serving and returns what asked.
//
// Asked to stop: SIGINT or SIGTERM (on Windows Ctrl-C, Ctrl-Break, the console closing, logoff or
// shutdown), or RequestStop from another thread, made while this waits or before. The signals are
// caught only while this waits (by a handler that writes to a pipe, which is all a signal handler
// may safely do, whichever thread the signal reaches; they are unblocked in this thread for the
// wait) and have their former handling back before it stops serving: a second Ctrl-C during a
// slow stop ends the process as it would have. On Windows the console's handler stays until the
// end, so that a closing console waits for the stop.
//
// Once asked, hooks.stopping runs; then the current backend's StopServing withdraws every service
// and closes the connections left once their running requests are done. Throws vorq::Error when
// another thread waits here already. Not to be called from inside a request.
VORQ_API StopRequest ServeUntilStopped(const ServeHooks& hooks = {});

// Makes ServeUntilStopped return: the call that waits now, or else the next one, at once. From
// any thread; not from a signal handler.
VORQ_API void RequestStop();

}  // namespace kov::proglibs::vorq
