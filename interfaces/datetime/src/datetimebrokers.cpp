/*
 * Makes the module's default proxies and stubs and finds the broker in charge: codecs and the
 * registration factory call BrokerOf on the shared record, then a virtual method on the result, so
 * a derived broker's overrides take effect.
 */
#include "datetimebrokers.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

#include "datetime/interfacebrokers.hpp"
#include "datetimeproxy.hpp"
#include "datetimestub.hpp"

namespace kov::iface::datetime {

namespace vorq = ::kov::proglibs::vorq;

InterfaceBroker::InterfaceBroker() = default;
InterfaceBroker::~InterfaceBroker() = default;

std::shared_ptr<vorq::IProxy> InterfaceBroker::makeDummyProxy(
    int objectId, std::shared_ptr<vorq::ConnectionHandler> handler,
    std::shared_ptr<InterfaceBrokers> brokers) {
  // The proxy's constructor asks the handler for the module id at once, so `handler` must not be
  // empty.
  return std::make_shared<DummyProxy>(objectId, std::move(handler), std::move(brokers));
}

std::shared_ptr<vorq::IStub> InterfaceBroker::makeDummyStub(
    void* instancePointer, int objectId, std::shared_ptr<vorq::ConnectionHandler> handler,
    std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IDummy> instance) {
  // make_shared also sets the stub's weak self-reference, which its release step needs.
  return std::make_shared<DummyStub>(instancePointer, objectId, std::move(handler),
                                     std::move(brokers), std::move(instance));
}

// The by-value stub is the broker's interface.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
std::shared_ptr<IDummy> InterfaceBroker::getDummyInstance(std::shared_ptr<vorq::IStub> stub) {
  // A broker whose makeDummyStub returns a class not derived from DummyStub must override this
  // method too: the cast gives null, which DummyMarshaller::Decode reports as fatal.
  const auto dummyStub = std::dynamic_pointer_cast<DummyStub>(stub);
  if (!dummyStub) {
    return nullptr;
  }
  return dummyStub->getInstance();
}

std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers() {
  auto brokers = std::make_shared<InterfaceBrokers>();
  brokers->broker = std::make_unique<InterfaceBroker>();
  return brokers;
}

// The record keeps ownership, so the reference is valid only until its broker is replaced or the
// record dies.
InterfaceBroker& BrokerOf(const std::shared_ptr<InterfaceBrokers>& brokers) {
  if (!brokers || !brokers->broker) {
    throw std::invalid_argument("datetime: the brokers record or its broker is empty");
  }
  return *brokers->broker;
}

}  // namespace kov::iface::datetime
