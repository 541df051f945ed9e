#pragma once

#include <memory>
#include <string>

#include "datetime/idummy.hpp"
#include "datetime/interfacebrokers.hpp"
#include "vorq/connectionhandler.hpp"
#include "vorq/connector.hpp"
#include "vorq/objects.hpp"

namespace kov::iface::datetime {

// The module's one connector: it connects clients to the service "DATETIME" and offers a
// server's implementation as that service. The runtime's Connector does the connecting,
// listening and dispatching; this class adds the module's names, the connect handshake with
// its version check, and the registered implementation.
//
// Must be owned by a shared pointer (the runtime takes references to it through its
// enable_shared_from_this base).
class IDummyConnector : public ::kov::proglibs::vorq::Connector {
 public:
  IDummyConnector();
  // Releases the registered implementation; sends nothing and unregisters nothing.
  ~IDummyConnector() override;
  IDummyConnector(const IDummyConnector&) = delete;
  IDummyConnector& operator=(const IDummyConnector&) = delete;

  std::shared_ptr<IDummy> Connect(std::shared_ptr<InterfaceBrokers> brokers);
  // `selector` goes to the runtime unchanged (which server end to reach). Returns the proxy of
  // the server's registered implementation; empty, after a fatal diagnostic, when the reply
  // named nothing this end can use. A version mismatch is reported and the proxy returned.
  std::shared_ptr<IDummy> Connect(std::string selector, std::shared_ptr<InterfaceBrokers> brokers);

  // Replaces the registered implementation (the previous one is released) and offers it. The
  // new instance stays registered here even if the runtime throws.
  void RegisterServer(std::shared_ptr<IDummy> instance, bool exclusive,
                      std::shared_ptr<InterfaceBrokers> brokers);
  // Tells the runtime first, so that it stops making stubs before the implementation goes.
  void UnregisterServer();

  // What the registration factory serves: the implementation registered last.
  std::shared_ptr<IDummy> RegisteredInstance() const { return registeredInstance_; }

 private:
  // Written by RegisterServer/UnregisterServer and read by the registration factory without a
  // lock: a program registers from one thread at a time, and the runtime calls the factory
  // only while a registration is in force.
  std::shared_ptr<IDummy> registeredInstance_;
};

// Makes the stub that answers object id 0 on each client connection. It holds a plain pointer
// to the connector, which outlives every registration: the connector's base withdraws the
// service before the connector is gone.
class RegistrationFactory {
 public:
  RegistrationFactory(IDummyConnector* connector, std::shared_ptr<InterfaceBrokers> brokers);

  std::shared_ptr<::kov::proglibs::vorq::IStub> operator()(
      void* instancePointer, int objectId,
      std::shared_ptr<::kov::proglibs::vorq::ConnectionHandler> handler) const;

 private:
  IDummyConnector* connector_;
  std::shared_ptr<InterfaceBrokers> brokers_;
};

// The text of 32 uppercase hexadecimal digits that the server hands to the runtime at every
// registration.
extern const char kProtocolChecksum[];

// The module-level connector, made when the library is loaded (before the version texts) and
// destroyed when it is unloaded (after them). Every entry point works on it.
extern const std::shared_ptr<IDummyConnector> moduleConnector;

}  // namespace kov::iface::datetime
