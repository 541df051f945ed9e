#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vorq/bytestream.hpp"
#include "vorq/export.hpp"

namespace kov::proglibs::vorq {

class ConnectionHandler;

// The server end of one remote object on one connection. The runtime keeps stubs in the
// connection's table, hands each request addressed to the stub's object id to Receive, and sends
// back the reply it returns. Slot order matters: modules built against this header rely on it.
class VORQ_API IStub {
 public:
  IStub();
  virtual ~IStub();
  virtual int GetObjectId() = 0;
  virtual void* GetInstancePointer() = 0;
  // The request is positioned right behind its object id. A null reply means "not answered"; the
  // runtime turns it into an error reply for the caller.
  virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                              std::shared_ptr<ConnectionHandler> handler) = 0;
  virtual void IncreaseReferenceCount() = 0;
  virtual int DecreaseReferenceCount(int count) = 0;
  virtual bool LogCall(std::uint32_t call) = 0;
};

// The client end of one remote object on one connection.
class VORQ_API IProxy {
 public:
  IProxy();
  virtual ~IProxy();
  virtual int GetObjectId() = 0;
  virtual void IncreaseReferenceCount() = 0;
};

// Makes the stub for an instance: (instance pointer, new object id, connection).
using StubFactory =
    std::function<std::shared_ptr<IStub>(void*, int, std::shared_ptr<ConnectionHandler>)>;
// Makes the proxy for an object id: (object id, connection).
using ProxyFactory =
    std::function<std::shared_ptr<IProxy>(int, std::shared_ptr<ConnectionHandler>)>;

}  // namespace kov::proglibs::vorq
