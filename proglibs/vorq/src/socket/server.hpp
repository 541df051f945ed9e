#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection.hpp"
#include "registration.hpp"
#include "socket/framereader.hpp"
#include "socket/socket.hpp"
#include "vorq/connector.hpp"
#include "vorq/objects.hpp"
#include "vorq/socketbackend.hpp"

namespace kov::proglibs::vorq::detail {

// Connections accepted whose handshake has not been completed yet, at most; further ones are
// closed at once. Each gets a few seconds to finish its handshake.
inline constexpr std::size_t kMaxHandshakingConnections = 64;

// The connections a server accepted, one thread each: the thread reads a request, runs it and
// writes the reply, so the requests of one connection run one at a time in arrival order while
// connections run in parallel.
class ServerConnections {
 public:
  explicit ServerConnections(const Settings& settings);
  ~ServerConnections();
  ServerConnections(const ServerConnections&) = delete;
  ServerConnections& operator=(const ServerConnections&) = delete;

  // Serves `socket` on a thread of its own, or closes it at once when the limit of open
  // connections is reached.
  void Adopt(std::unique_ptr<Socket> socket, std::shared_ptr<Registration> registration);
  // Closes every connection and waits for their threads; their stubs are gone on return.
  void CloseAll();

 private:
  // Shared with its thread, which may outlive this object when it had to be detached.
  struct Worker {
    std::thread thread;
    std::shared_ptr<Socket> socket;
    std::atomic<bool> finished{false};
    // Set once the peer's handshake has been accepted; until then the connection counts against
    // kMaxHandshakingConnections only, so peers that never complete a handshake cannot take
    // the places of real clients.
    std::atomic<bool> established{false};
  };

  // Touches nothing of this object, for the same reason.
  static void Serve(std::shared_ptr<Worker> worker, std::shared_ptr<Socket> socket,
                    std::shared_ptr<Registration> registration, std::uint32_t maxFrameBytes);
  void ReapLocked(std::vector<std::thread>& done);

  const Settings settings_;
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Worker>> workers_;  // guarded by mutex_
  bool closing_ = false;                        // guarded by mutex_
};

// Accepts connections for one registration on a thread of its own.
class ServiceListener {
 public:
  ServiceListener(std::unique_ptr<Listener> listener, std::shared_ptr<Registration> registration,
                  std::shared_ptr<ServerConnections> connections);
  ~ServiceListener();
  ServiceListener(const ServiceListener&) = delete;
  ServiceListener& operator=(const ServiceListener&) = delete;

  // Withdraws the registration, stops accepting and removes the socket file. Connections already
  // made go on.
  void Stop();
  Endpoint Bound() const { return bound_; }

 private:
  void Run();

  std::unique_ptr<Listener> listener_;
  const Endpoint bound_;
  std::shared_ptr<Registration> registration_;
  std::shared_ptr<ServerConnections> connections_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kov::proglibs::vorq::detail
