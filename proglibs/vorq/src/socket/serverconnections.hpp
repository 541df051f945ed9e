#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "common/threadsafety.hpp"
#include "os/socket.hpp"
#include "registration.hpp"
#include "vorq/socketbackend.hpp"

namespace kov::proglibs::vorq::detail {

// Connections accepted whose handshake has not been completed yet, at most. When a new one comes
// and the allowance is full, the oldest of them is closed to make room: a peer that floods the
// server with connections that never say hello keeps pushing its own connections out, while a
// real client, which says hello in its first packet, is through its handshake long before a flood
// of this size reaches it. Each costs a descriptor and a few hundred bytes.
inline constexpr std::size_t kMaxPendingHandshakes = 1024;

// The threads that serve one server's connections (beside the one that accepts them): a small
// multiple of the cores, and capped, so that a server on a big machine does not start hundreds of
// threads that mostly sleep. Each runs a loop of its own over the connections dealt to it; a
// request that takes long holds up the other connections of its thread (about one in this many),
// not the rest of the server.
std::size_t ServerThreadCount();
// How many threads of their own busy connections may have at once, beside the loops.
std::size_t OwnThreadCount();

// The connections of one server, served on asio event loops: ServerThreadCount() threads, each
// running a context of its own, and the connections dealt out over them in turn; one more thread
// accepts them and times their handshakes. A connection
// costs no thread: its socket waits in its thread's loop, and that thread runs its frames as they
// arrive. A connection re-arms its read only after its request is answered, so its requests run
// one at a time in arrival order while connections run in parallel. A busy connection moves to a
// thread of its own while one is free (OwnThreads, ownthreads.hpp) and back once it falls quiet.
class ServerConnections {
 public:
  // `pendingAllowance`: how many connections may wait for their handshake at once (tests make
  // it small to see who is shed).
  explicit ServerConnections(const Settings& settings,
                             std::size_t pendingAllowance = kMaxPendingHandshakes);
  ~ServerConnections();
  ServerConnections(const ServerConnections&) = delete;
  ServerConnections& operator=(const ServerConnections&) = delete;

  // The context the listeners of this server accept on (Listener::Listen).
  std::shared_ptr<IoContext> Context() const;
  // The context the next accepted connection is to belong to.
  std::shared_ptr<IoContext> NextContext();

  // Takes `accepted` in: it joins the pending handshakes (the oldest of them closed if the
  // allowance is full), or is closed at once while the server closes.
  void Adopt(std::unique_ptr<AcceptedStream> accepted, std::shared_ptr<Registration> registration);
  // Closes every connection and waits for their running requests; their stubs are gone on
  // return. Called from inside a request of one of them, it waits for all but that one, which
  // ends once its request returns.
  void CloseAll();
  // Ends the connections whose peers have already hung up, waiting a moment for them.
  void EndHungUp();
  // Closes every connection (CloseAll), ends the threads and waits for them: nothing of this
  // server runs any more on return, whoever holds it still. Called from one of its own threads
  // (inside a request), it waits for the others; that one ends once its handler returns. The
  // destructor stops too, but the last reference may go on one of these threads (a handler that
  // held it), which cannot wait for itself: an owner that stops explicitly knows they are gone.
  void Stop();

  std::size_t PendingCountForTesting() const;
  std::size_t OpenCountForTesting() const;
  std::size_t ThreadCountForTesting() const {
    common::MutexLock lock(threadsMutex_);
    return threads_.size();
  }

  // What its connections, listeners and threads share (serverloop.hpp).
  struct Loop;

 private:
  std::shared_ptr<Loop> loop_;
  mutable common::Mutex threadsMutex_;
  std::vector<std::thread> threads_ GUARDED_BY(threadsMutex_);
};

}  // namespace kov::proglibs::vorq::detail
