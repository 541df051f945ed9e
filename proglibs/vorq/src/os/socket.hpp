#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/bytesource.hpp"
#include "os/descriptor.hpp"
#include "os/endpoint.hpp"

// Blocking stream sockets over asio: the one place that knows about asio and the operating
// system's socket calls. Everything above works with Socket and Listener only.
namespace kov::proglibs::vorq::detail {

// The process's asio context, made on first use rather than when the library is loaded (on
// Windows making it starts Winsock, which must not happen while a DLL is being loaded).
class IoContext;
std::shared_ptr<IoContext> SharedIoContext();
// A context of its own, for a server whose threads run it (socket_platform.hpp shows it).
// `oneThread`: only one thread will ever run it.
std::shared_ptr<IoContext> MakeIoContext(bool oneThread = false);
struct AcceptedStream;

class Socket : public ByteSource {
 public:
  // A run of bytes to write.
  struct Piece {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
  };

  ~Socket() override;

  // Connects to `endpoint` (TCP: with Nagle's delay off). Throws ConnectionError saying why.
  static std::unique_ptr<Socket> Connect(const Endpoint& endpoint);

  // Writes all of `first`, then all of `second` (which may be empty), as one gather write, or
  // throws ConnectionError.
  virtual void WriteAll(Piece first, Piece second) = 0;
  // Wakes a thread blocked in ReadSome (it sees End or a failure) and makes later writes fail.
  // Safe to call from any thread, more than once.
  virtual void Shutdown() = 0;

  virtual bool IsUnix() const = 0;
  // The user id of the process at the other end of a Unix socket, as the kernel recorded it when
  // that process connected; empty where the system cannot tell.
  virtual std::optional<std::uint32_t> PeerUserId() const = 0;
  // The peer for logs: "unix peer pid 123", "tcp 127.0.0.1:45678".
  virtual std::string Describe() const = 0;

  // Whether the peer has hung up, seen without reading (false where the system cannot tell).
  virtual bool PeerHungUp() { return false; }
  // Unix sockets: from now on, descriptors the peer passes with the bytes read are kept until
  // TakePassedDescriptors (without this they are discarded as they arrive).
  virtual void KeepPassedDescriptors() {}
  virtual Descriptors TakePassedDescriptors() { return {}; }
};

class Listener {
 public:
  virtual ~Listener();

  // Binds and listens on `endpoint`. For a Unix socket a leftover file of a dead server is
  // replaced, a live server makes it throw vorq::Error "service S is already served at E", and the
  // socket file is made readable by its owner only. TCP port 0 picks a free port.
  // Its sockets belong to `io` (empty: the shared context).
  static std::unique_ptr<Listener> Listen(const Endpoint& endpoint, const std::string& service,
                                          std::shared_ptr<IoContext> io = nullptr);

  // Called once per AcceptAsync with the next connection, or with null and why accepting failed
  // (null and no reason: the listener was closed; `noDescriptor`: the process or the system has no
  // descriptor left for it). The connection is the handler's to move from during the call; it has
  // no description yet (DescribeAccepted), and nothing of it is on the heap, so that the handler
  // chooses the thread whose memory it is taken into.
  using AcceptHandler =
      std::function<void(AcceptedStream* accepted, const std::string& why, bool noDescriptor)>;
  // Event-loop accepting: `onAccepted` runs on a thread that runs the listener's context. The
  // accepted socket belongs to `into` (empty: the listener's context), whose threads then do its
  // I/O.
  virtual void AcceptAsync(AcceptHandler onAccepted, std::shared_ptr<IoContext> into = nullptr) = 0;

  // After accepting failed for want of a descriptor: takes the next waiting connection into the
  // descriptor the listener keeps spare for this, writes `refusal` to it (what the socket takes at
  // once), closes it and takes its spare again, so that the client is told at once instead of
  // waiting in the queue until it gives up. False when nothing was taken: none was waiting, the
  // spare is gone (another thread took the descriptor it gave up), or the system keeps none.
  virtual bool RefuseWaiting(const std::vector<std::uint8_t>& refusal) = 0;

  // The next connection, or empty when none arrived before `timeout` or the listener is closed.
  virtual std::unique_ptr<Socket> Accept(std::chrono::milliseconds timeout) = 0;
  // Where it listens, with the real port.
  virtual Endpoint Bound() const = 0;
  // Stops listening and removes the socket file (if it is still ours).
  virtual void Close() = 0;
};

}  // namespace kov::proglibs::vorq::detail
