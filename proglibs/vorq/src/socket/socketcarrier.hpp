#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio.hpp>

#include "common/threadsafety.hpp"
#include "os/socket_platform.hpp"
#include "wire/framebudget.hpp"
#include "wire/framereader.hpp"
#include "wire/servercarrier.hpp"

namespace kov::proglibs::vorq::detail {

class ServerConnection;
class ServerSession;

// The socket of one server connection, which its two socket carriers share: registered with its
// loop's context while the loop carries the connection, taken out of every context while a thread
// of its own does. Shutdown, PeerHungUp and Close may come from any thread; the rest is for the
// carrier that holds the session.
class ServerSocket {
 public:
  // `holder` says which carrier may use what it reads and what waits to be written.
  ServerSocket(std::unique_ptr<AcceptedStream> accepted, SessionHolder& holder,
               FrameBudget* budget);
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  bool IsUnix() const { return stream_->isUnix; }
  const std::string& Description() const { return stream_->description; }
  Generic::socket& Socket() { return stream_->socket; }
  // Its loop, where its handlers run (its socket is registered elsewhere while a thread of its
  // own serves it).
  const Generic::socket::executor_type& Home() const { return home_; }
  asio::io_context& HomeContext() const { return homeContext_; }

  // Shuts the socket down, so that a pending read sees the end; false when it is closed already.
  bool Shutdown() EXCLUDES(mutex_);
  // Cancels the loop's pending read, on the loop's thread (not every system ends it on shutdown).
  void CancelRead() EXCLUDES(mutex_);
  bool PeerHungUp() EXCLUDES(mutex_);
  void Close() EXCLUDES(mutex_);

  // Takes the socket out of its loop's context, for a thread of its own, and makes it blocking.
  // Held by no asio object meanwhile: a socket registered with a context's wait for events, even
  // one that no thread runs, costs every request's wake-up a visit of that wait. Empty when the
  // socket is closed or could not be taken out (it is still held, by the context or as detached,
  // and Reattach puts it back).
  std::optional<NativeHandle> Detach(asio::error_code& ec) EXCLUDES(mutex_);
  // Back into its loop's context. False when the socket is closed or could not be put back (then
  // it is closed).
  bool Reattach(asio::error_code& ec) EXCLUDES(mutex_);

  SessionHolder& holder;
  // Frames out of the bytes read, and what of a reply the socket did not take yet.
  FrameReader reader GUARDED_BY(holder);
  std::vector<std::uint8_t> backlog GUARDED_BY(holder);

 private:
  NativeHandle HandleNow() REQUIRES(mutex_);

  std::unique_ptr<AcceptedStream> stream_;
  const Generic::socket::executor_type home_ = stream_->socket.get_executor();
  asio::io_context& homeContext_ =
      static_cast<asio::io_context&>(asio::query(home_, asio::execution::context));
  common::Mutex mutex_;
  bool open_ GUARDED_BY(mutex_) = true;
  // The socket while a thread of its own serves it, taken out of every asio context; what it was
  // made with, to put it back.
  std::optional<NativeHandle> detached_ GUARDED_BY(mutex_);
  Generic::socket::protocol_type protocol_{AF_UNIX, 0};
};

// What both socket carriers do: frames out of the socket's bytes, delivered to the session.
class SocketCarrier : public ServerCarrier {
 public:
  void Close() override { socket_.Close(); }
  bool PeerThere() override { return !socket_.PeerHungUp(); }

 protected:
  SocketCarrier(ServerConnection& host, ServerSocket& socket, ServerSession& session)
      : host_(host), socket_(socket), session_(session) {}
  ~SocketCarrier() = default;

  // Delivers the frames that have arrived: More when the next needs more bytes; Wait when a reply
  // waits for room (what writes it goes on from there); End when the connection ended.
  FrameSink::Next DeliverArrived() REQUIRES(socket_.holder);
  // A read brought `got` bytes (none: the peer closed) or failed with `ec`: the bytes are
  // committed (true), or the connection ends by what the end was (false).
  bool TookBytes(const asio::error_code& ec, std::size_t got) REQUIRES(socket_.holder);
  // Sends one frame without blocking; what the socket does not take now is kept (KeepRest).
  Outcome<Sent> SendFrame(const FrameHeader& header, const std::uint8_t* payload)
      REQUIRES(socket_.holder);
  // A request is about to be delivered (to tell a busy connection).
  virtual void CountRequest() = 0;
  // What the socket takes of `count` buffers (one or two) now, without blocking.
  virtual std::size_t SendNow(const asio::const_buffer* buffers, std::size_t count,
                              asio::error_code& ec) = 0;
  // What SendFrame's socket did not take; no frame is taken until it is out.
  virtual void KeepRest(std::vector<std::uint8_t> rest) REQUIRES(socket_.holder) = 0;

  ServerConnection& host_;
  ServerSocket& socket_;
  ServerSession& session_;
};

}  // namespace kov::proglibs::vorq::detail
