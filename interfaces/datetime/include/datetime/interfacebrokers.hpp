#pragma once

#include <memory>

#include "datetime/export.hpp"
#include "datetime/idummy.hpp"
#include "vorq/connectionhandler.hpp"
#include "vorq/objects.hpp"

namespace kov::iface::datetime {

// The factory of the module's proxies, stubs and decoded instances. A program may derive from it
// and override any of the three operations; every connection that uses a record holding such a
// broker then gets its objects from the overrides. The default keeps no state.
class DATETIME_API InterfaceBroker {
 public:
  InterfaceBroker();
  virtual ~InterfaceBroker();
  InterfaceBroker(const InterfaceBroker&) = delete;
  InterfaceBroker& operator=(const InterfaceBroker&) = delete;

  // A new client-side proxy for `objectId` on `handler`.
  virtual std::shared_ptr<::kov::proglibs::vorq::IProxy> makeDummyProxy(
      int objectId, std::shared_ptr<::kov::proglibs::vorq::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers);
  // A new server-side stub serving `instance` under `objectId` on `handler`.
  virtual std::shared_ptr<::kov::proglibs::vorq::IStub> makeDummyStub(
      void* instancePointer, int objectId,
      std::shared_ptr<::kov::proglibs::vorq::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IDummy> instance);
  // The implementation behind `stub`; empty when `stub` is empty or not one of the module's.
  virtual std::shared_ptr<IDummy> getDummyInstance(
      std::shared_ptr<::kov::proglibs::vorq::IStub> stub);
};

// Carries the broker to everything that makes proxies and stubs. Always held by shared pointer;
// the broker is looked up at each use, so it must be set before the record is handed on.
struct InterfaceBrokers {
  std::unique_ptr<InterfaceBroker> broker;
};

// A new record holding a new default broker.
DATETIME_API std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers();

}  // namespace kov::iface::datetime
