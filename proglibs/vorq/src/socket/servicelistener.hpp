#pragma once

#include <memory>

#include "os/socket.hpp"
#include "registration.hpp"
#include "socket/serverconnections.hpp"

namespace kov::proglibs::vorq::detail {

// Accepts connections for one registration on its server's event loop.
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
  struct State;
  static void AcceptNext(const std::shared_ptr<State>& state);

  const Endpoint bound_;
  std::shared_ptr<State> state_;
};

}  // namespace kov::proglibs::vorq::detail
