#include "datetimeconnector.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "constants.hpp"
#include "datetime/dummymarshaller.hpp"
#include "datetimebrokers.hpp"
#include "diagnostics.hpp"
#include "messages.hpp"
#include "moduleversions.hpp"
#include "vorq/errors.hpp"
#include "vorq/marshallers.hpp"

namespace kov::iface::datetime {

namespace vorq = ::kov::proglibs::vorq;

// The MD5 digest, in uppercase hexadecimal, of this canonical description of the interface,
// each line ended by a line feed (computed with md5sum):
//
//   module datetime 1.0.0
//   interface Dummy
//   method 0 connect() -> (Dummy, string)
//   method 1 release(int) -> ()
//   method 2 dummyMethod() -> ()
//
// Change the description and recompute the digest whenever a message of the interface changes.
const char kProtocolChecksum[] = "C2D212D14097F63980A1F3EF1FF5D245";

// The module-level objects. They are defined here, together and in this order, because objects
// of one translation unit are made in the order of their definitions and destroyed in reverse:
// the connector first, then the client's and the server's version texts.
const std::shared_ptr<IDummyConnector> moduleConnector(new IDummyConnector());
const std::string clientVersionText(constants::kModuleVersion);
const std::string serverVersionText(constants::kModuleVersion);

namespace {

std::vector<std::string> ModuleNames() {
  return {constants::kModuleName};
}

}  // namespace

// Entry points

std::shared_ptr<IDummy> IDummy::Connect() {
  DATETIME_TRACE("kov::iface::datetime::IDummy::Connect");
  return moduleConnector->Connect(MakeInterfaceBrokers());
}

std::shared_ptr<IDummy> IDummy::ConnectUsingBrokers(std::shared_ptr<InterfaceBrokers> brokers) {
  DATETIME_TRACE("kov::iface::datetime::IDummy::ConnectUsingBrokers");
  return moduleConnector->Connect(std::move(brokers));
}

void IDummy::RegisterServer(std::shared_ptr<IDummy> instance) {
  moduleConnector->RegisterServer(std::move(instance), false, MakeInterfaceBrokers());
}

void IDummy::RegisterServerUsingBrokers(std::shared_ptr<IDummy> instance,
                                        std::shared_ptr<InterfaceBrokers> brokers) {
  moduleConnector->RegisterServer(std::move(instance), false, std::move(brokers));
}

void IDummy::UnregisterServer() {
  DATETIME_TRACE("kov::iface::datetime::IDummy::UnregisterServer");
  moduleConnector->UnregisterServer();
}

// IDummyConnector

IDummyConnector::IDummyConnector() = default;

IDummyConnector::~IDummyConnector() {
  // The runtime may be making a stub through the registration factory on one of its threads right
  // now, and that factory reads the registered instance: the service is withdrawn before the
  // instance goes, or the stub would be made from a half-destroyed pointer.
  DetachFromBackends();
}

std::shared_ptr<IDummy> IDummyConnector::Connect(std::shared_ptr<InterfaceBrokers> brokers) {
  return Connect(std::string(), std::move(brokers));
}

std::shared_ptr<IDummy> IDummyConnector::Connect(std::string selector,
                                                 std::shared_ptr<InterfaceBrokers> brokers) {
  const auto handler = ConnectImpl(constants::kServiceName, std::move(selector), ModuleNames());
  if (!handler) {
    throw vorq::ConnectionError("datetime: the runtime returned no connection");
  }

  const auto request = handler->Allocate(messages::kConnectRequestSize);
  messages::WriteRequestHeader(request, messages::kConnectObjectId, messages::kConnectModuleId,
                               messages::kConnectMethodId, handler);
  const auto reply = handler->Send(request, true);
  if (!reply) {
    throw vorq::ConnectionError("datetime: no reply to the connect request");
  }

  auto proxy = DummyMarshaller::Decode(reply, handler, std::move(brokers));
  const std::string serverVersion = vorq::StringMarshaller::Decode(reply, handler);
  handler->Free(reply);

  if (serverVersion != clientVersionText) {
    const std::string text = "Server version differs from client version (" + serverVersion +
                             " != " + clientVersionText + ")";
    DATETIME_FATAL("kov::iface::datetime::IDummyConnector::Connect", text.c_str());
  }
  return proxy;
}

void IDummyConnector::RegisterServer(std::shared_ptr<IDummy> instance, bool exclusive,
                                     std::shared_ptr<InterfaceBrokers> brokers) {
  // Served to every client that connects, whose calls would then run on a null pointer.
  if (!instance) {
    throw std::invalid_argument("datetime: RegisterServer needs an implementation");
  }
  registeredInstance_ = std::move(instance);
  SetProtocolChecksum(kProtocolChecksum);
  RegisterServerImpl(constants::kServiceName, exclusive, constants::kInterfaceName,
                     static_cast<void*>(registeredInstance_.get()),
                     RegistrationFactory(this, std::move(brokers)), ModuleNames());
}

void IDummyConnector::UnregisterServer() {
  UnregisterServerImpl();
  registeredInstance_.reset();
}

// RegistrationFactory

RegistrationFactory::RegistrationFactory(IDummyConnector* connector,
                                         std::shared_ptr<InterfaceBrokers> brokers)
    : connector_(connector), brokers_(std::move(brokers)) {}

std::shared_ptr<vorq::IStub> RegistrationFactory::operator()(
    void* instancePointer, int objectId, std::shared_ptr<vorq::ConnectionHandler> handler) const {
  // Both looked up now: a later registration serves its own instance through an older factory.
  return BrokerOf(brokers_).makeDummyStub(instancePointer, objectId, std::move(handler), brokers_,
                                          connector_->RegisteredInstance());
}

}  // namespace kov::iface::datetime
