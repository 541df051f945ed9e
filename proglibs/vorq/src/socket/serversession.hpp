#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/threadsafety.hpp"
#include "connection.hpp"
#include "log.hpp"
#include "registration.hpp"
#include "socket/handshake.hpp"
#include "socket/serverloop.hpp"
#include "vorq/connector.hpp"
#include "vorq/status.hpp"
#include "wire/frame.hpp"
#include "wire/framereader.hpp"
#include "wire/outcome.hpp"
#include "wire/servercarrier.hpp"

namespace kov::proglibs::vorq::detail {

class ServerConnection;

// The protocol of one server connection: the handshake, then each request dispatched to the
// connection's stubs and its reply written, whichever carrier brings the frames. Every entry is
// made by the carrier that holds it (SessionHolder), one at a time; what it keeps is guarded by
// that. What only the socket can do (the ack that passes the shared memory's descriptors, the
// handshake's whole frames) it asks of its connection.
class ServerSession final : public FrameSink {
 public:
  using Loop = ServerConnections::Loop;

  ServerSession(ServerConnection& host, SessionHolder& holder, std::shared_ptr<Loop> loop,
                std::shared_ptr<Registration> registration, std::string peer);

  // Before the first frame: the handshake of a peer that came over TCP or not, and may be
  // granted `links` beyond the socket.
  void BeginHandshake(bool tcp, std::uint32_t links);

  // The largest payload the next frame may have: a handshake frame's until the connection is
  // established.
  std::uint32_t MaxPayload(const ServerCarrier& carrier) const;
  // Whether the handshake is done and requests are served.
  bool Serving(const ServerCarrier& carrier) const;

  Next OnFrame(ServerCarrier& carrier, FrameReader::Frame& frame) override;
  Next OnRefused(ServerCarrier& carrier, const FrameHeader& request,
                 const std::string& why) override;
  void OnBroken(ServerCarrier& carrier, const std::string& reason) override;

  // The ways the peer's stream can end under the carrier, each logged as such, and the
  // connection ended: the system lost it (`why`: its words); the peer closed in the middle of a
  // frame (`why`: where); the peer closed between frames.
  void OnLost(ServerCarrier& carrier, const std::string& why);
  void OnCutShort(ServerCarrier& carrier, const std::string& why);
  void OnPeerClosed(ServerCarrier& carrier);

  // Logs the refusal of the peer (`why`) and ends the connection.
  void Refuse(ServerCarrier& carrier, LogLimiter& limiter, const std::string& why);

  // Where the payloads of requests come from: the connection's stream pool.
  FrameReader::StreamSource StreamSource(const ServerCarrier& carrier) const;
  // The connection has ended: its stubs go, and its owner hears of it if it heard of its start.
  // Returns that owner, for the caller to let go of only once the loop has let go of the
  // connection: this may be the owner's last reference, and its end closes every connection of
  // its server and waits for them to finish, this one too.
  std::shared_ptr<Connector> End(const ServerCarrier& carrier);

  // Any thread: the connection as a status report shows it, or nothing before it is
  // established.
  std::optional<ClientStatus> Report(Clock::time_point now) const EXCLUDES(reportMutex_);
  // Any thread: whether the calling thread is running a request of this connection.
  bool RunsOnThisThread() const {
    return runningOn_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  const std::string& Peer() const { return peer_; }
  const std::string& Service() const { return registration_->service; }

 private:
  Next OnHandshakeFrame(const FrameReader::Frame& frame) REQUIRES(holder_);
  Next Admit(ServerHandshake::Step step) REQUIRES(holder_);
  // Makes the connection of an admitted client, and its stub; `link` names its link in status
  // reports.
  Result<> Establish(bool overSharedMemory, const char* link) REQUIRES(holder_);
  Next Answer(ServerCarrier& carrier, FrameReader::Frame& request) REQUIRES(holder_);
  // Writes one reply through `carrier`, and ends the connection when it cannot.
  Next Reply(ServerCarrier& carrier, const FrameHeader& header, const std::uint8_t* payload)
      REQUIRES(holder_);
  // Runs one request: its reply, or why it failed (cut to a length any client takes).
  Result<std::shared_ptr<ByteStream>> Run(FrameReader::Frame& request) REQUIRES(holder_);

  ServerConnection& host_;
  SessionHolder& holder_;
  const std::shared_ptr<Loop> loop_;
  const std::shared_ptr<Registration> registration_;
  const std::string peer_;
  const bool trace_;
  const std::uint32_t maxFrameBytes_;

  std::optional<ServerHandshake> handshake_ GUARDED_BY(holder_);
  std::shared_ptr<Connection> connection_ GUARDED_BY(holder_);
  // The owner that was told of the connection (ClientConnected), and only it, hears of its end.
  std::weak_ptr<Connector> announcedTo_ GUARDED_BY(holder_);
  // A status request was answered: the peer is expected to close.
  bool statusAnswered_ GUARDED_BY(holder_) = false;
  // The thread running a request of this connection, none between requests. Kept here rather
  // than in a thread_local, which a shared library reaches through a call into the dynamic linker
  // on every request.
  std::atomic<std::thread::id> runningOn_{};
  // Requests run, for status reports.
  std::atomic<std::uint64_t> answered_{0};
  // What status reports read from other threads, set once the connection is established.
  mutable common::Mutex reportMutex_;
  std::shared_ptr<Connection> reported_ GUARDED_BY(reportMutex_);
  const char* reportedLink_ GUARDED_BY(reportMutex_) = "";
  Clock::time_point established_ GUARDED_BY(reportMutex_){};
};

}  // namespace kov::proglibs::vorq::detail
