#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

// The floor a remote call is measured against: the bytes of one dummyMethod call and its reply,
// as the socket link frames them, sent back and forth over a bare socket with blocking reads and
// writes. The server runs one thread per connection: the design the runtime's server, with its
// bounded set of threads, is measured against.
namespace bench {

// One call on the wire: a 9-byte frame header (payload length, request id, kind) in front of the
// 9-byte request (object id, module id, method id); the reply is a header with no payload.
inline constexpr std::array<std::uint8_t, 18> kRequestFrame = {
    9, 0, 0, 0, 1, 0, 0, 0, 1,  // header: 9 bytes of payload, request 1, kind request
    1, 0, 0, 0, 1, 2, 0, 0, 0,  // object 1, module 1, method 2
};
inline constexpr std::array<std::uint8_t, 9> kReplyFrame = {0, 0, 0, 0, 1, 0, 0, 0, 2};

// A listening socket for "unix:PATH" or "tcp:HOST:PORT" (port 0 picks one); every accepted
// connection gets a thread that answers each request frame with the reply frame.
class RawServer {
 public:
  // Throws std::runtime_error saying why it cannot listen.
  explicit RawServer(const std::string& endpoint);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // Where it listens, with the real port.
  std::string Endpoint() const { return endpoint_; }
  // Requests answered so far, over all connections.
  std::uint64_t Calls() const { return calls_->load(std::memory_order_relaxed); }

 private:
  void Accept();
  static void Serve(int fd, const std::shared_ptr<std::atomic<std::uint64_t>>& calls);

  std::string endpoint_;
  std::string path_;  // the socket file to remove, for Unix sockets
  int listenFd_ = -1;
  std::atomic<bool> stop_{false};
  // Shared with the connection threads, which are detached and may outlive this object.
  std::shared_ptr<std::atomic<std::uint64_t>> calls_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::thread acceptor_;
};

// One connection to a RawServer, or, greeted as the runtime's clients greet, to the runtime's own
// server of the DATETIME service over a Unix socket. The second gives the same client against
// both servers, so that what is measured between them is the server alone.
class RawClient {
 public:
  enum class Greeting {
    None,     // a RawServer: request frames from the first byte
    Runtime,  // the runtime's server: its hello and the service's connect request first
  };

  // Throws std::runtime_error saying why it cannot connect (or what the server refused).
  explicit RawClient(const std::string& endpoint, Greeting greeting = Greeting::None);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // One request frame out, one reply frame back. Throws std::runtime_error when the server is
  // gone or answers with anything but an empty reply.
  void Call();

 private:
  void Greet();

  int fd_ = -1;
  // kRequestFrame with the object id the runtime's server gave, for Greeting::Runtime.
  std::array<std::uint8_t, kRequestFrame.size()> request_ = kRequestFrame;
};

}  // namespace bench
