#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vorq/bytestream.hpp"
#include "vorq/export.hpp"
#include "vorq/objects.hpp"

namespace kov::proglibs::vorq {

// One end of a connection, as the modules see it. Everything a module does on a connection goes
// through this interface; it is virtual so that a module's tests can put a recording double in
// its place.
class VORQ_API ConnectionHandler {
 public:
  ConnectionHandler();
  virtual ~ConnectionHandler();
  ConnectionHandler(const ConnectionHandler&) = delete;
  ConnectionHandler& operator=(const ConnectionHandler&) = delete;

  // A stream of `size` bytes' capacity, empty, to be written from its start. The runtime's
  // streams come from a pool of the connection, and go back to it when their last holder lets go.
  virtual std::shared_ptr<ByteStream> Allocate(int size) = 0;
  // Sends a request and waits for its reply, which is returned positioned at its first byte. The
  // runtime keeps the request: the caller does not Free it. Throws ConnectionError when the peer
  // is gone, RemoteError when the peer answered with an error.
  virtual std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request,
                                           bool waitForReply) = 0;
  // Takes a stream back once its holder is done with it: the early release, which gives the stream
  // back at once when it is handed the last reference. A stream is handed out again only when
  // nobody holds it any more, so a holder may still read a stream it has freed (a stub reads the
  // texts of a request it gave back, StringMarshaller::DecodeInStream, while the implementation
  // runs), and one that is dropped without Free comes back all the same.
  virtual void Free(std::shared_ptr<ByteStream> stream) = 0;
  // The id both ends agreed for a module name when the connection was made.
  virtual std::uint8_t GetModuleId(std::string moduleName) = 0;
  virtual bool IsServer() const = 0;
  // The stub kept under `objectId`, or empty.
  virtual std::shared_ptr<IStub> GetStub(int objectId) = 0;
  // The stub kept for `instance` and `interfaceName`, made through `factory` under a new object
  // id if there is none; an existing stub has its reference count raised. Never empty.
  virtual std::shared_ptr<IStub> GetOrCreateStub(void* instance, std::string interfaceName,
                                                 StubFactory factory) = 0;
  // The live proxy for `objectId`, made through `factory` if there is none; an existing proxy has
  // its reference count raised. The table never keeps a proxy alive.
  virtual std::shared_ptr<IProxy> GetOrCreateProxy(int objectId, ProxyFactory factory) = 0;
  // Applies a client's release to `stub`; drops the stub when its count reaches 0 or less.
  virtual void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                          std::string interfaceName) = 0;
  // Forgets the proxy entry of `objectId` (called by a proxy that is going away).
  virtual void RemoveProxy(int objectId) = 0;
  // A short text for logs naming the peer of this connection; empty when there is nothing to say.
  // Not pure, so that test doubles need not care.
  virtual std::string Describe() const;
};

}  // namespace kov::proglibs::vorq
