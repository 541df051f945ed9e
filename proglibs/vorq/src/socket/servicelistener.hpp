#pragma once

#include <memory>
#include <string>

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
  // Accepting failed (`why`): the client is refused at once where it can be, and the next accept
  // follows now or after a pause.
  static void AcceptFailed(const std::shared_ptr<State>& state, const std::string& why,
                           bool noDescriptor);
  // Carries an accepted socket to the thread that is to serve it.
  static void HandOver(const std::shared_ptr<State>& state, AcceptedStream& accepted);

  const Endpoint bound_;
  std::shared_ptr<State> state_;
};

}  // namespace kov::proglibs::vorq::detail
