#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vorq/connectionhandler.hpp"
#include "vorq/connector.hpp"

namespace kov::proglibs::vorq::detail {

// The most module names one connection can agree on, whatever the backend. Module ids travel in
// one byte and 0 is never given out (it is the id a request carries when it names no module, as
// the connect request does), which would leave room for 255. The limit is one lower because
// socket peers of protocol version 1 refuse a hello that names more than 254, and a client must
// not offer what its server refuses; in-process connections keep the same limit, so that a
// program that works in one process also works across processes.
inline constexpr std::size_t kMaxModules = 254;

// What each end of a connection holds of its transport: it can be closed, and named in logs. A
// server end is only this: its replies go back the way the requests came, and it sends none.
class Link {
 public:
  virtual ~Link();
  // Closes the link. Calls waiting and calls made later throw ConnectionError. Idempotent.
  virtual void Close() = 0;
  // A short text for logs: the peer, the endpoint.
  virtual std::string Describe() const = 0;
};

// The client end's link: frames a request, carries it to the other end and brings its reply back.
class ClientLink : public Link {
 public:
  // Sends `request` (read from its first byte) and returns the reply, positioned at its first
  // byte. Several threads may call at once; each gets its own reply. Throws ConnectionError when
  // the link is closed or breaks, RemoteError when the server answered with an error.
  virtual std::shared_ptr<ByteStream> Call(const std::shared_ptr<ByteStream>& request) = 0;
};

// The one implementation of ConnectionHandler: the stub and proxy tables of one end of one
// connection, the module ids agreed when it was made, and the link that carries its frames.
class Connection final : public ConnectionHandler, public std::enable_shared_from_this<Connection> {
 public:
  enum class Role { Client, Server };

  // `modules` are the agreed module names; module name i gets id i + 1.
  Connection(Role role, std::vector<std::string> modules, std::weak_ptr<Connector> owner);
  ~Connection() override;

  // The link that carries this end's requests (a client end's). Throws Error when the connection
  // has a link already.
  void SetLink(std::unique_ptr<ClientLink> link);
  // The handle of a server end's transport, which sends no requests: Send throws ConnectionError.
  // Throws Error when the connection has a link already.
  void SetServerEnd(std::unique_ptr<Link> end);

  // Server end: reads the object id from `request` (positioned at its first byte), hands the rest
  // to that stub's Receive while holding a reference to it, and returns its reply. Throws
  // RemoteError for an unknown object id or a null reply; whatever Receive throws passes on. The
  // caller runs the requests of one connection one at a time.
  std::shared_ptr<ByteStream> Dispatch(std::shared_ptr<ByteStream> request);

  // Keeps `stub` under `objectId` (the object-id-0 stub of a freshly accepted connection).
  void AddStub(int objectId, std::shared_ptr<IStub> stub, const std::string& interfaceName);

  // Closes the link, drops every stub (released with no lock held) and tells the owner
  // (Disconnected) once. Idempotent; called when the peer goes away and from the destructor.
  void Close();
  bool IsClosed() const;

  // How many entries the tables hold now, read together (for status reports).
  struct TableSizes {
    std::size_t stubs = 0;
    std::size_t proxies = 0;
  };
  TableSizes Sizes() const;
  // How many entries the tables hold, for tests that check what a connection keeps.
  std::size_t StubCountForTesting() const;
  std::size_t ProxyCountForTesting() const;

  // Where object id allocation goes on; lets tests reach the wrap-around without making two
  // billion stubs.
  void SetNextObjectIdForTesting(int objectId);

  // The service this connection was made for, for the owner's logs and events.
  void SetServiceName(std::string service);
  std::string ServiceName() const;

  // ConnectionHandler
  std::shared_ptr<ByteStream> Allocate(int size) override;
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply) override;
  void Free(std::shared_ptr<ByteStream> stream) override;
  std::uint8_t GetModuleId(std::string moduleName) override;
  bool IsServer() const override;
  std::shared_ptr<IStub> GetStub(int objectId) override;
  std::shared_ptr<IStub> GetOrCreateStub(void* instance, std::string interfaceName,
                                         StubFactory factory) override;
  std::shared_ptr<IProxy> GetOrCreateProxy(int objectId, ProxyFactory factory) override;
  void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                  std::string interfaceName) override;
  void RemoveProxy(int objectId) override;
  // The link's description (taken when the link is set); empty before.
  std::string Describe() const override;

 private:
  void Attach(const std::shared_ptr<Link>& link, ClientLink* sender);

  // Implementation-defined members follow; see connection.cpp.
  struct State;
  std::unique_ptr<State> state_;
  const Role role_;
};

}  // namespace kov::proglibs::vorq::detail
