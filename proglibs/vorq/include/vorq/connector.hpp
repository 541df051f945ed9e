#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorq/bytestream.hpp"
#include "vorq/connectionhandler.hpp"
#include "vorq/export.hpp"
#include "vorq/objects.hpp"

namespace kov::proglibs::vorq {

class Backend;

// What a connection's owner hears about it. Slot order matters: modules derive from Connector.
class VORQ_API IReceiver {
 public:
  IReceiver();
  virtual ~IReceiver();
  virtual bool LogCall(std::uint32_t call) = 0;
  virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                              std::shared_ptr<ConnectionHandler> handler) = 0;
  // A connection of this owner has closed (either end). `handler` is empty when the connection
  // closed because its last holder let it go: it is being destroyed and can no longer be shared.
  virtual void Disconnected(std::shared_ptr<ConnectionHandler> handler) = 0;
};

namespace Ipc {

// What a server hears about its clients.
class VORQ_API IServerListener {
 public:
  IServerListener();
  virtual ~IServerListener();
  // A client connection was accepted; its object-id-0 stub exists already.
  virtual void ClientConnected(std::shared_ptr<ConnectionHandler> handler) = 0;
  // The server stopped offering its service.
  virtual void Disconnected() = 0;
};

}  // namespace Ipc

// The base of every module's connector: it opens client connections and offers a module's
// service through the process's runtime backend (see backend.hpp).
class VORQ_API Connector : public std::enable_shared_from_this<Connector>,
                           public IReceiver,
                           public Ipc::IServerListener {
 public:
  // The runtime's default reactions: accept every call for logging, answer nothing addressed to
  // the connector itself, and pass connection events on to the process's event sink.
  bool LogCall(std::uint32_t call) override;
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                      std::shared_ptr<ConnectionHandler> handler) override;
  void Disconnected(std::shared_ptr<ConnectionHandler> handler) override;
  void ClientConnected(std::shared_ptr<ConnectionHandler> handler) override;
  void Disconnected() override;

 protected:
  Connector();
  // Withdraws whatever this connector still offers, so that no backend keeps a factory of a
  // module that is being unloaded.
  ~Connector() override;

  // A live connection to the server of `service`, or throws ConnectionError. `selector` is
  // passed to the backend unchanged (the socket backend reads an endpoint from it when it is not
  // empty). `modules` are the module names whose ids the two ends agree on.
  std::shared_ptr<ConnectionHandler> ConnectImpl(std::string service, std::string selector,
                                                 std::vector<std::string> modules);
  void SetProtocolChecksum(const std::string& checksum);
  // Offers `service`. For each accepted client connection the backend calls `factory` once, with
  // `instance` and object id 0, and answers object id 0 with the stub it returns.
  void RegisterServerImpl(std::string service, bool exclusive, std::string interfaceName,
                          void* instance, StubFactory factory, std::vector<std::string> modules);
  // Stops offering this connector's service; connections already made keep working.
  void UnregisterServerImpl();
  // Makes every backend forget this connector: its service is withdrawn (no factory call runs or
  // starts after this returns) and its connections are closed. The destructor does this anyway;
  // a derived connector whose factories read its own members calls it first thing in its own
  // destructor, because by the time the base destructor runs those members are gone. Never
  // throws; later calls do nothing.
  void DetachFromBackends() noexcept;

 private:
  // What changes after construction, with the lock that guards it; see connector.cpp. Kept out
  // of this header so that modules see neither the lock nor the build's lock annotations.
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kov::proglibs::vorq
