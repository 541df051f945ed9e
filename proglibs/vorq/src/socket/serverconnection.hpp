#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection.hpp"
#include "registration.hpp"
#include "shm/link.hpp"
#include "socket/loopcarrier.hpp"
#include "socket/ownthreadcarrier.hpp"
#include "socket/serverloop.hpp"
#include "socket/serversession.hpp"
#include "socket/socketcarrier.hpp"
#include "wire/servercarrier.hpp"

namespace kov::proglibs::vorq::detail {

class ServerConnection;

// The server end's link: the server never sends requests, and closing it shuts the socket, which
// ends the connection on its loop.
class ServerLink final : public Link {
 public:
  ServerLink(std::weak_ptr<ServerConnection> connection, std::string description)
      : connection_(std::move(connection)), description_(std::move(description)) {}

  void Close() override;
  std::string Describe() const override { return description_; }

 private:
  std::weak_ptr<ServerConnection> connection_;
  const std::string description_;
};

// One accepted socket, from its handshake to its end: its session and the carriers that take
// turns at carrying it (the loop's; a thread of its own while it is busy; the rings beside the
// socket once the client took them), and its place among its server's connections. The session
// changes hands between the loop and a thread of its own here only (TakeOwnThread, ReturnToLoop).
class ServerConnection final : public std::enable_shared_from_this<ServerConnection> {
 public:
  using Loop = ServerConnections::Loop;

  ServerConnection(std::shared_ptr<Loop> loop, std::unique_ptr<AcceptedStream> accepted,
                   std::shared_ptr<Registration> registration);

  // Checks who the peer is, before a byte of theirs is read, and starts reading.
  void Start();
  // Any thread: makes the connection end on its loop (its pending read sees the end).
  void Shutdown();
  // Whether the calling thread is the one that runs this connection's handlers.
  bool OnThisThread() const;
  // Whether the calling thread is running a request of this connection, so that CloseAll called
  // from inside one does not wait for it.
  bool RunsOnThisThread() const { return session_.RunsOnThisThread(); }
  // On its own thread, between its handlers: ends it at once.
  void FinishHere() { Finish(loopCarrier_); }
  // Any thread: whether the peer has hung up, without reading (false where the system cannot
  // tell).
  bool PeerHungUp() { return socket_.PeerHungUp(); }
  // Any thread: the connection as a status report shows it, or nothing before it is established.
  std::optional<ClientStatus> Report(Clock::time_point now) const { return session_.Report(now); }

  Clock::time_point Deadline() const { return deadline_; }
  const std::string& Peer() const { return session_.Peer(); }
  const std::string& Service() const { return session_.Service(); }

  // What the carriers and the session ask of it. Finish gives everything back: the stubs (which
  // releases what they hold), the owner's news of it, the socket, and this object once the loop
  // lets go of it; `by` holds the session.
  void Finish(const ServerCarrier& by);
  // Busy on the loop: hands the session to a thread of its own, if one is free. False when it
  // stays on the loop.
  bool TakeOwnThread();
  // On its own thread: hands the session back to its loop, which writes the rest of a reply or
  // reads on. The calling thread touches it no more.
  void ReturnToLoop(bool idle);
  // The handshake runs on the loop, and takes steps that only the socket can.
  ServerCarrier& HandshakeCarrier() { return loopCarrier_; }
  bool IsUnix() const { return socket_.IsUnix(); }
  FrameSink::Next SendHandshake(std::vector<std::vector<std::uint8_t>> frames) {
    return loopCarrier_.SendWhole(std::move(frames));
  }
  void TrySend(const std::vector<std::vector<std::uint8_t>>& frames) {
    loopCarrier_.TrySend(frames);
  }
  // The session established the connection: the socket's requests arrive in streams of its pool.
  void Established() {
    socket_.holder.AssertHeldBy(loopCarrier_);
    socket_.reader.SetStreamSource(session_.StreamSource(loopCarrier_));
  }
  // The rings and the doorbell of a client that asked for shared memory; false when the system
  // refuses them.
  bool MakeSharedMemory();
  // The ack that grants shared memory carries the mapping and the doorbell, or is followed by a
  // frame that names them; the requests come through the rings from then on (and any that come
  // over the socket are served too).
  FrameSink::Next AckWithSharedMemory(std::vector<std::uint8_t> ack);

  // Where the loop keeps it, and the descriptors it holds while open; touched under the loop's
  // mutex only.
  std::list<std::shared_ptr<ServerConnection>>::iterator place;
  enum class Where { Nowhere, Pending, Open } where = Where::Nowhere;
  std::size_t descriptors = 0;

 private:
  // Starts taking requests from the rings (the ack may still be on its way: the client writes
  // none before it has it).
  void StartSharedMemory();

  const std::shared_ptr<Loop> loop_;
  const Clock::time_point deadline_;
  SessionHolder holder_;
  ServerSocket socket_;
  ServerSession session_;
  LoopCarrier loopCarrier_;
  OwnThreadCarrier ownCarrier_;
  std::unique_ptr<ShmServerEnd> shm_;  // once the client took the shared-memory link
  bool finished_ = false;
};

inline void ServerLink::Close() {
  if (std::shared_ptr<ServerConnection> connection = connection_.lock()) connection->Shutdown();
}

}  // namespace kov::proglibs::vorq::detail
