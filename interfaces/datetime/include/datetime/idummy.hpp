#pragma once

#include <memory>

#include "datetime/export.hpp"

namespace kov::iface::datetime {

struct InterfaceBrokers;

// The module's remote interface. A client holds the server's object through a proxy that it gets
// from Connect; a server program derives its implementation from IDummy and registers it.
struct IDummy {
  virtual void dummyMethod() = 0;
  virtual ~IDummy() = default;

  // Connects to the module's service with a fresh default brokers record.
  DATETIME_API static std::shared_ptr<IDummy> Connect();
  // Connects with the caller's brokers record; its broker makes every proxy of the connection.
  DATETIME_API static std::shared_ptr<IDummy> ConnectUsingBrokers(
      std::shared_ptr<InterfaceBrokers> brokers);

 protected:
  // Protected, so that only an implementation (a class derived from IDummy) can offer itself
  // as the service or withdraw it.
  DATETIME_API static void RegisterServer(std::shared_ptr<IDummy> instance);
  DATETIME_API static void RegisterServerUsingBrokers(std::shared_ptr<IDummy> instance,
                                                      std::shared_ptr<InterfaceBrokers> brokers);
  DATETIME_API static void UnregisterServer();
};

}  // namespace kov::iface::datetime
