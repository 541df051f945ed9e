#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

#include "common/threadsafety.hpp"
#include "log.hpp"
#include "os/socket_platform.hpp"
#include "registration.hpp"
#include "shm/poller.hpp"
#include "shm/spin.hpp"
#include "socket/ownthreads.hpp"
#include "socket/serverconnections.hpp"
#include "vorq/status.hpp"
#include "wire/framebudget.hpp"
#include "wire/outcome.hpp"

namespace kov::proglibs::vorq::detail {

// What an open connection holds: its socket; over shared memory also its doorbell, and while the
// rings are set up the mapping's descriptor as well, until the client has it.
inline constexpr std::size_t kSocketDescriptors = 1;
inline constexpr std::size_t kShmDescriptors = 2;
inline constexpr std::size_t kShmSetUpDescriptors = 3;

// How a server shares out the descriptors its process may open. What the process holds when the
// server starts and a margin are kept back; of the rest, up to half goes to the connections that
// wait for their handshake, and the others to what open connections hold. An open connection that
// would take more is refused, or kept off shared memory when its socket still fits: so the
// process never runs out of descriptors because of its clients, and a client past the limit
// hears why instead of waiting for an accept that cannot happen.
struct DescriptorShares {
  std::size_t limit = 0;    // of the process
  std::size_t pending = 0;  // connections that may wait for their handshake at once
  std::size_t open = 0;     // descriptors the open connections may hold at once
};

// The calling thread runs `context` as one of a server's loops, from now on.
void MarkLoopThread(const asio::execution_context& context);
// Whether the calling thread is the loop thread of `context`.
bool IsLoopThreadOf(const asio::execution_context& context);

class ServerConnection;

// What the connections, the listeners and the threads of one server share.
struct ServerConnections::Loop : std::enable_shared_from_this<ServerConnections::Loop> {
  Loop(const Settings& s, std::size_t pendingAllowance);

  static std::vector<std::shared_ptr<IoContext>> MakeContexts(std::size_t count) {
    std::vector<std::shared_ptr<IoContext>> contexts;
    for (std::size_t i = 0; i < count; ++i) {
      contexts.push_back(MakeIoContext(true));
      // A context makes its wait for events (descriptors of its own) with its first timer or
      // socket: made now, they are among what the process holds before any connection.
      const asio::steady_timer first(contexts.back()->Get());
    }
    return contexts;
  }
  // Where the next connection goes: the serving contexts in turn. The accepting one serves none:
  // asio keeps a record of every descriptor it has accepted (reused, never freed) in that
  // thread's memory, and anything a connection kept there would stay pinned between those records
  // after the connection closed.
  const std::shared_ptr<IoContext>& NextContext() {
    return ios[1 + next.fetch_add(1, std::memory_order_relaxed) % (ios.size() - 1)];
  }

  void Adopt(std::unique_ptr<AcceptedStream> accepted, std::shared_ptr<Registration> registration)
      EXCLUDES(mutex);
  // What a connection whose handshake was accepted gets.
  enum class Admission {
    Refused,       // the limit of open connections or their descriptors is reached, or the
                   // server closes (the reason says which)
    Socket,        // open, over the socket (the reason says why not over shared memory, if asked)
    SharedMemory,  // open, with the descriptors to set up the rings
  };
  // A pending connection's handshake was accepted: it moves to the open ones, over shared memory
  // if it asked for that and the descriptors are there, unless it is refused.
  Outcome<Admission> Open(ServerConnection& connection, bool sharedMemory) EXCLUDES(mutex);
  // The connection holds `count` descriptors fewer than it was admitted with.
  void GaveBack(ServerConnection& connection, std::size_t count) EXCLUDES(mutex);
  // The connection has ended and given back what it held.
  void Finished(ServerConnection& connection) EXCLUDES(mutex);
  void CloseAll() EXCLUDES(mutex);
  void EndHungUp() EXCLUDES(mutex);
  void ArmHandshakeTimer() REQUIRES(mutex);
  void OnHandshakeTimer() EXCLUDES(mutex);
  // What a status request about `registration`'s service is told: the service and its open
  // connections as they are now.
  ServerStatus Status(const Registration& registration) EXCLUDES(mutex);

  const Settings settings;
  // One context a thread, each with its own wait for events: what a wait brings runs on the
  // thread that waited, with no hand-over to another thread and no lock shared by all of them.
  // The first only accepts and times the handshakes; the others serve the connections.
  const std::vector<std::shared_ptr<IoContext>> ios;
  // Shared out once the contexts hold their own descriptors.
  const DescriptorShares shares;
  const std::size_t maxPending;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<std::size_t> next{0};
  // The busy connections' threads, eight for each loop at most.
  OwnThreads own{OwnThreadCount()};
  // The loop threads that spin on their busy shared-memory connections' rings at once, at most;
  // and each context's hot set of such connections (poller.hpp), which its thread runs.
  ShmSpinSeats seats;
  const std::vector<std::unique_ptr<ShmPoller>> pollers;
  ShmPoller& PollerOf(const asio::io_context& io) const;
  // What the frames still arriving on all connections may hold (over the socket and the rings);
  // its own limiter warns of the frames refused.
  FrameBudget partialFrames{settings.maxPartialFrameBytes};

  // One limiter per kind of refusal: a flood of one kind does not silence the others.
  LogLimiter shedLog;
  LogLimiter timeoutLog;
  LogLimiter limitLog;
  LogLimiter refusedLog;
  LogLimiter brokenLog;
  LogLimiter acceptLog;
  LogLimiter shmLog;

  mutable common::Mutex mutex;
  std::condition_variable changed;  // a connection finished
  // Oldest first.
  std::list<std::shared_ptr<ServerConnection>> pending GUARDED_BY(mutex);
  std::list<std::shared_ptr<ServerConnection>> open GUARDED_BY(mutex);
  // What the open connections hold, at most shares.open.
  std::size_t openDescriptors GUARDED_BY(mutex) = 0;
  bool closing GUARDED_BY(mutex) = false;
  asio::steady_timer handshakeTimer GUARDED_BY(mutex);
  bool timerArmed GUARDED_BY(mutex) = false;
  // The most connections (pending and open) since memory was last given back.
  std::size_t peak GUARDED_BY(mutex) = 0;
};

}  // namespace kov::proglibs::vorq::detail
